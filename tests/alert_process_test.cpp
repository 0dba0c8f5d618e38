// The alerts from outside: a supervisor with a short sampling interval and
// a threshold of one second tells a loopback receiver that a node of the
// stand-in dropped, keeps the alert while the receiver refuses it, and a
// supervisor started after the first was killed sends it once. The
// receiver's secret address shows nowhere: not in the files, the views,
// any process's command line or the supervisor's environment.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alert/store.h"
#include "alert/test_receiver.h"
#include "cgi_process.h"
#include "spawn_group.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kHookSecret[] = "Pq4Secr3tWebh00kZ";

class AlertProcess : public testutil::CgiProcessTest {
 protected:
  void SetUp() override {
    fs::create_directories(installDir() + "/bin");
    fs::create_directories(varDir() + "/npc_pids");
    fs::create_directories(dir().file("run"));
    std::error_code ec;
    fs::create_hard_link(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc", ec);
    if (ec) fs::copy_file(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc");
    fs::copy_file(QUORVELAN_SUPERVISOR, installDir() + "/bin/quorvelan-supervisor", ec);
    ASSERT_FALSE(ec);
  }

  void TearDown() override {
    for (pid_t pid : groups_) ::kill(-pid, SIGKILL);
    for (pid_t pid : groups_) ::waitpid(pid, nullptr, 0);
    // Whatever a supervisor started in groups of their own: clients, drainers.
    for (const char* exe : {"/bin/npc", "/bin/quorvelan-supervisor"}) {
      for (pid_t pid : testutil::processesOf(installDir() + exe)) ::kill(pid, SIGKILL);
    }
  }

  pid_t startGroup(const std::vector<std::string>& argv, testutil::As as = testutil::As::caller) {
    const pid_t pid = testutil::spawnInOwnGroup(argv, as);
    if (pid <= 0) ADD_FAILURE() << "cannot start " << argv[0];
    if (pid > 0) groups_.push_back(pid);
    return pid;
  }
  void endGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(groups_, pid);
  }

  int startStandin() {
    const std::string out = dir().file("standin.out");
    const std::string script = "exec '" + std::string(QUORVELAN_STANDIN) + "' --port 0 --node-ports 0,0 --log '" +
                               dir().file("standin.log") + "' > '" + out + "'";
    startGroup({"/bin/sh", "-c", script});
    for (int i = 0; i < 1200; ++i) {
      std::string text = testutil::readFile(out);
      const std::size_t nodesAt = text.find("\nnodes ");
      if (nodesAt != std::string::npos && text.find('\n', nodesAt + 1) != std::string::npos) {
        std::string list = text.substr(nodesAt + 7, text.find('\n', nodesAt + 1) - nodesAt - 7);
        nodes_.push_back(list.substr(0, list.find(',')));
        nodes_.push_back(list.substr(list.find(',') + 1));
        return std::stoi(text);
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the stand-in did not report its port";
    return 0;
  }

  static void control(int port, int node, const std::string& what) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "POST /control/nodes/" + std::to_string(node) + "/" + what +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buf[512];
    std::string answer;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_NE(answer.find("\"status\":1"), std::string::npos) << answer;
  }

  void startClient(const std::string& node) {
    std::string token;
    for (char c : node) token += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    handTreeToAppUser();
    const pid_t pid = startGroup({installDir() + "/bin/npc", "-server=" + node, "-vkey=demo-vkey-0001", "-type=tcp"},
                                 testutil::As::appUser);
    testutil::writeFile(varDir() + "/npc_pids/npc_" + token + ".pid", std::to_string(pid) + "\n");
    const fs::path npc = fs::canonical(installDir() + "/bin/npc");
    EXPECT_TRUE(waitFor([&] {
      std::error_code ec;
      return fs::canonical("/proc/" + std::to_string(pid) + "/exe", ec) == npc &&
             testutil::readFile("/proc/" + std::to_string(pid) + "/cmdline").find("-server=" + node) !=
                 std::string::npos;
    })) << "the client did not start";
  }

  // The supervisor with short times: samples 5 a second, tells an outage
  // after a second, never restarts a client on its own.
  pid_t startSupervisor() {
    handTreeToAppUser();
    const std::pair<const char*, std::string> env[] = {{"QUORVELAN_INSTALL_DIR", installDir()},
                                                       {"QUORVELAN_RUN_DIR", dir().file("run")},
                                                       {"QUORVELAN_SAMPLE_INTERVAL", "0.2"},
                                                       {"QUORVELAN_SUPERVISE_STUCK", "3600"},
                                                       {"QUORVELAN_ALERT_DOWN_SECONDS", "1"}};
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    const pid_t pid = startGroup({installDir() + "/bin/quorvelan-supervisor", "supervise", "watch"});
    for (const auto& [name, value] : env) ::unsetenv(name);
    return pid;
  }

  bool waitFor(auto done, std::chrono::milliseconds limit = 90s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::string var(const std::string& name) const { return testutil::readFile(varDir() + "/" + name); }

  std::vector<pid_t> groups_;
  std::vector<std::string> nodes_;
};

TEST_F(AlertProcess, APendingAlertOutlivesAKilledSupervisorAndGoesOutOnce) {
  std::atomic<bool> answering{false};
  std::mutex mu;
  std::vector<std::string> delivered;  // the events that got through
  alert::testing::Receiver receiver([&](const httplib::Request& req, httplib::Response& res) {
    res.status = answering ? 200 : 503;
    if (!answering) return;
    std::lock_guard lock(mu);
    const std::size_t at = req.body.find("\"event\":\"");
    delivered.push_back(at == std::string::npos ? "?" : req.body.substr(at + 9, req.body.find('"', at + 9) - at - 9));
  });
  auto got = [&] {
    std::lock_guard lock(mu);
    return delivered;
  };
  const std::string hook = receiver.base() + "/hook/" + kHookSecret;
  {
    runtime::Paths p = testutil::pathsUnder(dir());
    p.varDir = varDir();
    p.logFile = logFile();
    testutil::ScopedPaths scoped(p);
    fs::create_directories(varDir());
    alert::Channel c;
    c.kind = alert::Kind::webhook;
    c.url = hook;
    ASSERT_TRUE(alert::addChannel(c));
  }

  const int port = startStandin();
  ASSERT_GT(port, 0);
  testutil::writeFile(configFile(), R"({"username":"demo","password":"","client_id":"101","server":")" + nodes_[0] +
                                        R"(","verify_key":"demo-vkey-0001","auto_daemon":true})");
  for (const std::string& node : nodes_) startClient(node);
  pid_t supervisor = startSupervisor();
  ASSERT_TRUE(waitFor([&] { return var("link_history").find("\tup\t" + nodes_[1] + "\n") != std::string::npos; }))
      << var("link_history");

  control(port, 0, "down");
  ASSERT_TRUE(waitFor([&] { return readLog().find("提醒发送失败（第 1 次，稍后重试）：Webhook") != std::string::npos; }))
      << readLog();
  ASSERT_NE(var("alert_outbox").find("\"event\":\"down\""), std::string::npos) << var("alert_outbox");
  // The history's line follows the log's, written by the same thread.
  EXPECT_TRUE(waitFor([&] { return var("link_history").find("\talert\t未送达：节点断线 " + nodes_[0]) != std::string::npos; }))
      << var("link_history");

  endGroup(supervisor);
  answering = true;
  supervisor = startSupervisor();
  ASSERT_TRUE(waitFor([&] { return !got().empty(); })) << readLog();
  // Back up: the recovery follows, and before it only the one alert.
  control(port, 0, "up");
  ASSERT_TRUE(waitFor([&] { return got().size() >= 2; }, 120s)) << readLog();
  EXPECT_EQ(got(), (std::vector<std::string>{"down", "recovered"}));
  EXPECT_NE(var("link_history").find("\talert\t节点断线 " + nodes_[0] + " → Webhook …00kZ\n"), std::string::npos)
      << var("link_history");

  // The receiver's address is a secret: nowhere but in alerts.json.
  std::vector<std::pair<std::string, std::string>> seen = {
      {"activity log", readLog()},           {"history", var("link_history")},
      {"outbox", var("alert_outbox")},       {"events", var("alert_events")},
      {"page", get().body},                  {"status view", get("view=status").body},
      {"log view", get("view=logs").body},   {"log download", get("view=logs&download=1").body},
      {"supervisor environment", testutil::readFile("/proc/" + std::to_string(supervisor) + "/environ")}};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      seen.emplace_back("cmdline of " + name, testutil::readFile(e.path().string() + "/cmdline"));
    }
  }
  // The log view shows the sends (the channel by its short name only).
  ASSERT_NE(seen[6].second.find("提醒已发送：Webhook …00kZ"), std::string::npos) << seen[6].second;
  for (const auto& [where, text] : seen) {
    EXPECT_EQ(text.find(kHookSecret), std::string::npos) << where;
    EXPECT_EQ(text.find(hook), std::string::npos) << where;
  }
}

}  // namespace
