// The fake tunnel client that the unit, process, packaging and browser tests
// and the demo run, against the stand-in service's nodes and against plain
// listeners of the test. It must keep the real client's habits (its lines,
// the retry inside the same process, connections left open, two
// connections with pings), or every test built on it would be kinder than a
// NAS.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/test_server.h"
#include "spawn_group.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "demo-vkey-0001";  // the key the stand-in's nodes accept
// What every failure line starts its text with.
constexpr char kFailed[] =
    "[client.go:63]  The connection server failed and will be reconnected in five seconds, error ";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The next connection of the listener, or -1 when none came in time.
int acceptWithin(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The first line a peer sends, within the time given; empty when none.
std::string firstLine(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

class FakeNpc : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string out = dir_.file("standin.out");
    start({"/bin/sh", "-c", "exec '" + std::string(QUORVELAN_STANDIN) + "' --port 0 --node-ports 0,0 > '" + out + "'"});
    ASSERT_TRUE(waitFor([&] { return count(testutil::readFile(out), "\n") >= 2; }, 60s)) << "the stand-in did not start";
    const std::string text = testutil::readFile(out);
    port_ = std::stoi(text);
    const std::size_t from = text.find("nodes ") + 6;
    const std::string list = text.substr(from, text.find('\n', from) + 1 - from);
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t end = list.find_first_of(",\n", at);
      nodes_.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(nodes_.size(), 2u) << text;
  }

  void TearDown() override {
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    for (pid_t group : groups_) ::waitpid(group, nullptr, 0);
  }

  pid_t start(const std::vector<std::string>& argv) {
    const pid_t pid = testutil::spawnInOwnGroup(argv);
    EXPECT_GT(pid, 0) << argv[0];
    if (pid > 0) groups_.push_back(pid);
    return pid;
  }

  // A fake client of the node, its standard output and error in files of
  // its own; `env` holds NAME=value settings of the fake.
  pid_t startClient(const std::string& node, const std::string& key, const std::vector<std::string>& env = {}) {
    const std::string name = "client" + std::to_string(++clients_);
    std::string command = "exec env";
    for (const std::string& setting : env) command += " '" + setting + "'";
    command += " '" + std::string(QUORVELAN_FAKE_NPC) + "' '-server=" + node + "' '-vkey=" + key + "' -type=tcp > '" +
               dir_.file(name + ".out") + "' 2> '" + dir_.file(name + ".err") + "'";
    const pid_t pid = start({"/bin/sh", "-c", command});
    names_.emplace_back(pid, name);
    return pid;
  }

  std::string out(pid_t pid) const { return testutil::readFile(dir_.file(nameOf(pid) + ".out")); }
  std::string err(pid_t pid) const { return testutil::readFile(dir_.file(nameOf(pid) + ".err")); }

  std::string nameOf(pid_t pid) const {
    for (const auto& [p, name] : names_) {
      if (p == pid) return name;
    }
    return "none";
  }

  static bool waitFor(auto done, std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  bool control(int node, const std::string& what) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Result r = c.Post("/control/nodes/" + std::to_string(node) + "/" + what, "", "text/plain");
    return r && r->body == R"({"status":1,"msg":"ok"})";
  }

  static int portOf(const std::string& node) { return std::stoi(node.substr(node.rfind(':') + 1)); }

  // The process's ESTABLISHED TCP connections to the port, as the kernel's
  // table shows them.
  static int establishedTo(pid_t pid, int port) {
    std::vector<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fdDir.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<std::size_t>(n));
        if (link.starts_with("socket:[")) inodes.push_back(link.substr(8, link.size() - 9));
      }
      ::closedir(d);
    }
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", port);
    int found = 0;
    std::istringstream table(testutil::readFile("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "01" && peer.ends_with(remote) && std::ranges::find(inodes, inode) != inodes.end()) ++found;
    }
    return found;
  }

  static bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // Ends the client with SIGTERM and answers its wait status.
  int terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = -1;
    ::waitpid(pid, &status, 0);
    std::erase(groups_, pid);
    return status;
  }

  testutil::TempDir dir_;
  int port_ = 0;
  std::vector<std::string> nodes_;
  std::vector<pid_t> groups_;
  std::vector<std::pair<pid_t, std::string>> names_;
  int clients_ = 0;
};

// Fast enough for a test; the defaults are the real client's 5 s.
const std::vector<std::string> kQuick = {"QUORVELAN_FAKE_NPC_RETRY_MS=200", "QUORVELAN_FAKE_NPC_PING_MS=100"};

TEST_F(FakeNpc, HoldsTwoConnectionsWritesTheRealLinesAndRetriesInTheSameProcess) {
  const std::string& node = nodes_[0];
  const pid_t pid = startClient(node, kKey, kQuick);
  const std::string success = "[client.go:72]  Successful connection with server " + node + "\n";
  ASSERT_TRUE(waitFor([&] { return out(pid).find(success) != std::string::npos; })) << out(pid);
  EXPECT_TRUE(waitFor([&] { return establishedTo(pid, portOf(node)) == 2; })) << establishedTo(pid, portOf(node));
  const std::string text = out(pid);
  const std::string banner = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_match(banner, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[1;34m\[I\]\x1b\[0m )"
                                                     R"(\[npc\.go:231\]  the version of client is 0\.26\.10, )"
                                                     R"(the core version of client is 0\.26\.0)")))
      << banner;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[1;34m\[I\]\x1b\[0m )"
                                                 R"(\[client\.go:72\]  Successful connection with server )")))
      << text;

  // The node drops it and refuses it: the session's end, then a refused
  // dial at every retry, the same process all along.
  ASSERT_TRUE(control(0, "down"));
  const std::string refused = std::string(kFailed) + "dial tcp " + node + ": connect: connection refused\n";
  EXPECT_TRUE(waitFor([&] { return count(out(pid), refused) >= 3; })) << out(pid);
  const std::string afterDrop = out(pid);
  EXPECT_NE(afterDrop.find("\x1b[1;33m[W]\x1b[0m [client.go:165]  accpet error,the conn has closed\n"),
            std::string::npos);
  EXPECT_NE(afterDrop.find("\x1b[1;34m[I]\x1b[0m [npc.go:236]  Client closed! It will be reconnected in five seconds\n"),
            std::string::npos);
  EXPECT_NE(afterDrop.find("\x1b[1;31m[E]\x1b[0m " + std::string(kFailed)), std::string::npos);
  EXPECT_NE(err(pid).find(" mux: read session unpack from connection err EOF\n"), std::string::npos) << err(pid);
  EXPECT_EQ(establishedTo(pid, portOf(node)), 0);

  ASSERT_TRUE(control(0, "up"));
  EXPECT_TRUE(waitFor([&] { return count(out(pid), success) == 2; })) << out(pid);
  EXPECT_TRUE(waitFor([&] { return establishedTo(pid, portOf(node)) == 2; }));
  EXPECT_TRUE(running(pid));
  const int status = terminate(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM ends it with status 0, not " << status;
}

TEST_F(FakeNpc, ARefusedKeyIsSaidAtEveryAttemptAndItsConnectionsStayOpen) {
  struct Case {
    const char* name;
    const char* control;  // applied to node 1 first, when not null
    std::string key;
    std::vector<std::string> env;
    int leftOpen;  // ESTABLISHED connections once three attempts were refused: at least, or exactly 0
  };
  const Case cases[] = {
      {"a wrong key", nullptr, "k-wrong", {}, 3},
      {"a node that refuses every key", "refuse-key", kKey, {}, 3},
      {"the fake's own switch", nullptr, kKey, {"QUORVELAN_FAKE_NPC_KEY_REFUSED=1"}, 3},
      {"the switch that closes them", nullptr, kKey,
       {"QUORVELAN_FAKE_NPC_KEY_REFUSED=1", "QUORVELAN_FAKE_NPC_CLOSE_REFUSED=1"}, 0},
  };
  const std::string& node = nodes_[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.control != nullptr) {
      ASSERT_TRUE(control(1, c.control));
    }
    std::vector<std::string> env = kQuick;
    env.insert(env.end(), c.env.begin(), c.env.end());
    const pid_t pid = startClient(node, c.key, env);
    const std::string line = "\x1b[1;31m[E]\x1b[0m " + std::string(kFailed) + "Validation key " + c.key + " incorrect\n";
    EXPECT_TRUE(waitFor([&] { return count(out(pid), line) >= 3; })) << out(pid);
    if (c.leftOpen > 0) {
      EXPECT_GE(establishedTo(pid, portOf(node)), c.leftOpen);
    } else {
      EXPECT_TRUE(waitFor([&] { return establishedTo(pid, portOf(node)) == 0; }));
    }
    EXPECT_EQ(out(pid).find("Successful connection"), std::string::npos) << out(pid);
    EXPECT_TRUE(running(pid)) << "a refused key never ends the client";
    terminate(pid);
    ASSERT_TRUE(control(1, "up"));
  }
}

TEST_F(FakeNpc, AFrozenNodeEndsTheSessionByThePingTimeOutAndEachAttemptByTheReadLimit) {
  const std::string& node = nodes_[0];
  std::vector<std::string> env = kQuick;
  env.push_back("QUORVELAN_FAKE_NPC_PING_TIMEOUT_MS=1000");
  const pid_t pid = startClient(node, kKey, env);
  ASSERT_TRUE(waitFor([&] { return out(pid).find("Successful connection") != std::string::npos; })) << out(pid);

  ASSERT_TRUE(control(0, "freeze"));
  EXPECT_TRUE(waitFor([&] { return err(pid).find(" mux: ping time out, checktime 61 threshold 60\n") != std::string::npos; }))
      << err(pid);
  EXPECT_TRUE(waitFor([&] {
    return std::regex_search(out(pid), std::regex(R"(\[client\.go:92\]  Accept server data error read tcp 127\.0\.0\.1:\d+->)" +
                                                  std::string("127\\.0\\.0\\.1:") + std::to_string(portOf(node)) +
                                                  ": use of closed network connection, end this service\n"));
  })) << out(pid);
  // The next attempt connects, at the kernel, and waits for an answer in vain.
  const std::regex timedOut(std::string(R"(\[client\.go:63\]  The connection server failed and will be reconnected in five )") +
                            R"(seconds, error read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:)" + std::to_string(portOf(node)) +
                            ": i/o timeout\n");
  EXPECT_TRUE(waitFor([&] { return std::regex_search(out(pid), timedOut); }, 60s)) << out(pid);
  EXPECT_GE(establishedTo(pid, portOf(node)), 2) << "the multiplexer and the attempt stay open";

  ASSERT_TRUE(control(0, "up"));
  EXPECT_TRUE(waitFor([&] { return count(out(pid), "Successful connection") == 2; }, 60s)) << out(pid);
}

// A listener of the test that speaks no handshake: one that accepts and says
// nothing counts as accepting, and is pinged; one that hangs up fails each
// attempt the way the real client says it.
TEST_F(FakeNpc, PlainListenersHoldALinkedClientOrFailItsAttempts) {
  int port = 0;
  const int listener = service::testing::bindLoopback(port);
  ASSERT_GE(listener, 0);
  const std::string node = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env = kQuick;
  env.push_back("QUORVELAN_FAKE_NPC_PING_TIMEOUT_MS=1500");
  const pid_t pid = startClient(node, "plain-key", env);
  const int control = acceptWithin(listener, 30s);
  ASSERT_GE(control, 0);
  EXPECT_EQ(firstLine(control, 10s), "QVNPC/1 control plain-key");
  const int mux = acceptWithin(listener, 30s);
  ASSERT_GE(mux, 0);
  EXPECT_EQ(firstLine(mux, 10s), "QVNPC/1 mux plain-key");
  EXPECT_EQ(firstLine(mux, 10s), "PING");
  EXPECT_EQ(firstLine(mux, 10s), "PING");
  EXPECT_NE(out(pid).find("Successful connection with server " + node + "\n"), std::string::npos) << out(pid);
  // Never answered: the session ends by the time-out and a new one begins.
  EXPECT_TRUE(waitFor([&] { return err(pid).find("mux: ping time out") != std::string::npos; })) << err(pid);
  const int again = acceptWithin(listener, 30s);
  ASSERT_GE(again, 0);
  EXPECT_EQ(firstLine(again, 10s), "QVNPC/1 control plain-key");
  for (int fd : {control, mux, again}) ::close(fd);

  // A listener that hangs up on every connection once it has read it.
  std::atomic<bool> stop = false;
  std::thread hangUp([&] {
    while (!stop) {
      const int fd = acceptWithin(listener, 50ms);
      if (fd < 0) continue;
      (void)firstLine(fd, 2s);
      ::close(fd);
    }
  });
  EXPECT_TRUE(waitFor([&] {
    return out(pid).find("\x1b[1;31m[E]\x1b[0m [control.go:231]  EOF\n") != std::string::npos &&
           out(pid).find(std::string(kFailed) + "EOF\n") != std::string::npos;
  })) << out(pid);
  stop = true;
  hangUp.join();
  ::close(listener);
  EXPECT_TRUE(running(pid));
}

TEST_F(FakeNpc, EndsOnlyWhenToldTo) {
  const pid_t idle = startClient("10.0.0.5:8024", kKey);  // never dialled: not loopback
  ASSERT_TRUE(waitFor([&] { return out(idle).find("[npc.go:231]") != std::string::npos; })) << out(idle);
  EXPECT_EQ(out(idle).find("[client.go:"), std::string::npos) << out(idle);
  const int status = terminate(idle);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const pid_t failing = startClient(nodes_[0], kKey, {"QUORVELAN_FAKE_NPC_EXIT_AT_ONCE=1"});
  int failed = -1;
  ASSERT_EQ(::waitpid(failing, &failed, 0), failing);
  std::erase(groups_, failing);
  EXPECT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) == 3) << failed;
}

}  // namespace
