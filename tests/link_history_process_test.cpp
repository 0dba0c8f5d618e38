// The link history and the status view from outside: a supervisor with a
// short sampling interval records what the stand-in service's node control
// does to a node, and the read-only status view shows it without running,
// asking or writing anything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "supervised_site.h"
#include "service/test_server.h"
#include "spawn_group.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names, sizes and modification times of everything below a directory.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

class LinkHistoryProcess : public testutil::SupervisedSiteTest {
 protected:
  std::string history() const { return testutil::readFile(varDir() + "/link_history"); }
};

TEST_F(LinkHistoryProcess, SupervisorRecordsANodeDroppedThroughTheStandinsControl) {
  const int port = startStandin();
  ASSERT_GT(port, 0);
  // No password stored: the supervisor asks no service, and with the
  // clients alive it has nothing to reconnect.
  testutil::writeFile(configFile(), R"({"username":"demo","password":"","client_id":"101","server":")" + nodes_[0] +
                                        R"(","verify_key":"demo-vkey-0001","auto_daemon":true})");
  for (const std::string& node : nodes_) startClient(node);
  // A copy: the build directory may be out of the application user's reach.
  std::error_code ec;
  fs::copy_file(QUORVELAN_SUPERVISOR, installDir() + "/bin/quorvelan-supervisor", ec);
  ASSERT_FALSE(ec);
  handTreeToAppUser();
  setEnv("QUORVELAN_SAMPLE_INTERVAL", "0.2");
  // The supervisor's environment: the test's own, with the install named.
  ::setenv("QUORVELAN_INSTALL_DIR", installDir().c_str(), 1);
  ::setenv("QUORVELAN_SAMPLE_INTERVAL", "0.2", 1);
  const pid_t supervisor = startGroup({installDir() + "/bin/quorvelan-supervisor", "supervise", "watch"});
  ::unsetenv("QUORVELAN_INSTALL_DIR");
  ::unsetenv("QUORVELAN_SAMPLE_INTERVAL");

  const std::string up0 = "\tup\t" + nodes_[0] + "\n";
  const std::string connecting0 = "\tconnecting\t" + nodes_[0] + "\n";
  // Up in the history, however the clients' first connect went.
  std::size_t upAt = std::string::npos;
  ASSERT_TRUE(waitFor([&] {
    const std::string text = history();
    upAt = text.rfind(up0);
    const std::size_t connectingAt = text.rfind(connecting0);
    return upAt != std::string::npos && (connectingAt == std::string::npos || upAt > connectingAt);
  })) << history();
  EXPECT_NE(history().find("\tsampling\t1\n"), std::string::npos) << history();

  control(port, 0, "down");
  ASSERT_TRUE(waitFor([&] {
    const std::size_t at = history().rfind(connecting0);
    return at != std::string::npos && at > upAt;
  })) << history();
  // Only changes: since it was up, one line about the node.
  const std::string since = history().substr(upAt + up0.size());
  EXPECT_EQ(since.find(nodes_[0]), since.rfind(nodes_[0])) << since;

  // The view's bar shows the drop once it has lasted a second of the clock.
  testutil::CgiAnswer a;
  EXPECT_TRUE(waitFor([&] {
    a = get("view=status");
    return a.body.find("seg connecting") != std::string::npos;
  })) << a.body;
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("{\"node\":\"" + nodes_[0] + "\",\"link\":\"connecting\",\"label\":\"连接中\","),
            std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("\"linkSummary\":\"1/2 个节点在线\""), std::string::npos) << a.body;

  // Back once the client's next attempt, 5 s after its last, finds it up.
  control(port, 0, "up");
  ASSERT_TRUE(waitFor([&] { return history().rfind(up0) > history().rfind(connecting0); }, 30s)) << history();
  EXPECT_GT(supervisor, 0);
}

TEST_F(LinkHistoryProcess, StatusViewRunsNothingAsksNothingWritesNothing) {
  testutil::CgiAnswer a = get("view=status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"view":"status","loggedIn":false})");

  // A listener standing in for the service: a page view with a stored
  // password would ask it for the account; the view must not.
  int servicePort = 0;
  const int service = ::service::testing::bindLoopback(servicePort, 8, SOCK_NONBLOCK);
  ASSERT_GE(service, 0);
  setEnv("QUORVELAN_API_BASES", "http://127.0.0.1:" + std::to_string(servicePort));
  testutil::writeFile(configFile(), R"({"username":"demo","password":"demo123","client_id":"101","server":"",)"
                                    R"("verify_key":"demo-vkey-0001","auto_daemon":true})");
  const pid_t client = startClient("127.0.0.1:9");
  testutil::writeFile(varDir() + "/link_history", "1\tsampling\t5\n");
  testutil::writeFile(varDir() + "/npc_node_names", "127.0.0.1:9\t华东 1\n");
  const std::map<std::string, std::string> before = snapshot(installDir());

  // Whatever else the form says, the view runs no action.
  a = get("view=status&action=stop");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "");
  for (const char* field : {R"("view":"status")", R"("loggedIn":true)", R"("status":"已连接")", R"("connected":true)",
                            R"("note":"")", R"("connectStart":0)", R"("linksTotal":1)", R"("history":")",
                            R"("reason":"","name":"华东 1"})"}) {
    EXPECT_NE(a.body.find(field), std::string::npos) << field << " in " << a.body;
  }
  EXPECT_EQ(::kill(client, 0), 0) << "the client still runs";
  EXPECT_EQ(snapshot(installDir()), before) << "nothing written";
  EXPECT_LT(::accept(service, nullptr, nullptr), 0) << "the service was asked";
  ::close(service);
}

// An open page polls every 5 s: a poll that finds nothing changed costs
// headers only, and any change is a whole answer again.
TEST_F(LinkHistoryProcess, APollHoldingTheLatestTagIsAnsweredWithoutABody) {
  testutil::writeFile(configFile(), R"({"username":"demo","password":"","client_id":"101","server":"127.0.0.1:9",)"
                                    R"("verify_key":"demo-vkey-0001","auto_daemon":false})");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  testutil::writeFile(varDir() + "/link_history", std::to_string(now - 3600) + "\tsampling\t5\n" +
                                                      std::to_string(now - 3600) + "\tup\t127.0.0.1:9\n");
  // Two answers may straddle a minute, when the bars move: then the newer
  // tag must hold for the next poll.
  testutil::CgiAnswer full = get("view=status");
  ASSERT_EQ(full.status, 200);
  testutil::CgiAnswer again;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(full.header("ETag").size(), 18u) << full.out;
    setEnv("HTTP_IF_NONE_MATCH", full.header("ETag"));
    again = get("view=status");
    if (again.status != 200) break;
    full = again;
  }
  EXPECT_EQ(again.statusLine, "304 Not Modified") << again.out;
  EXPECT_EQ(again.body, "");
  for (const char* name : {"ETag", "Cache-Control", "X-Content-Type-Options"}) {
    EXPECT_EQ(again.header(name), full.header(name)) << name;
  }
  EXPECT_EQ(again.header("Cache-Control"), "no-store");

  // The node drops: the next poll gets the whole answer and a new tag.
  testutil::writeFile(varDir() + "/link_history", testutil::readFile(varDir() + "/link_history") +
                                                      std::to_string(now - 60) + "\tconnecting\t127.0.0.1:9\n");
  const testutil::CgiAnswer changed = get("view=status");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.body.find("seg connecting"), std::string::npos) << changed.body;
  EXPECT_NE(changed.header("ETag"), full.header("ETag"));
  // A tag among others, weak or not, as browsers may send it.
  setEnv("HTTP_IF_NONE_MATCH", "\"0\", W/" + changed.header("ETag"));
  const testutil::CgiAnswer held = get("view=status");
  EXPECT_TRUE(held.status == 304 || held.header("ETag") != changed.header("ETag")) << held.out;
  unsetEnv("HTTP_IF_NONE_MATCH");
}

TEST_F(LinkHistoryProcess, AHugeDayOfHistoryCostsTheViewBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory bound measured without the sanitizer";
#endif
  testutil::writeFile(configFile(), R"({"username":"demo","password":"","client_id":"101","server":"127.0.0.1:18024",)"
                                    R"("verify_key":"demo-vkey-0001","auto_daemon":true})");
  // 20 MiB within the last day: a node flapping many times a second.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::string text = std::to_string(now - 86000) + "\tsampling\t5\n";
  for (std::int64_t i = 0; text.size() < (20u << 20); ++i) {
    text += std::to_string(now - 86000 + i / 8) + (i % 2 == 0 ? "\tup\t" : "\tdown\t") + "127.0.0.1:18024\n";
  }
  testutil::writeFile(varDir() + "/link_history", text);
  const std::string peakFile = dir().file("peak");
  testutil::CgiCall call;
  call.query = "view=status";
  call.launcher = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
  const testutil::CgiAnswer a = run(call);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("hist-node"), std::string::npos) << a.body.substr(0, 2000);
  EXPECT_LT(a.body.size(), 256u * 1024);
  const long peakKiB = std::atol(testutil::readFile(peakFile).c_str());
  EXPECT_GT(peakKiB, 0);
  // Under user-mode emulation the peak is the emulator's.
  if (!testutil::underEmulation()) {
    EXPECT_LT(peakKiB, 24 * 1024) << "peak " << peakKiB << " KiB";
  }
}

}  // namespace
