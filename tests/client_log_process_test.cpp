// The clients' own output from outside: the built program, run as CGI,
// starts the fake client through a login at the stand-in service, and the
// client writes as fast as it can; its log keeps its bound at every moment,
// with a supervisor or without one. And every view answers while something
// other than a regular file (a FIFO) stands where it reads.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cgi_process.h"
#include "spawn_group.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::processesOf;
using testutil::realPathOf;

// What the README promises for one node: about 512 KiB with the older part.
constexpr off_t kNodeBound = 512 * 1024;

class ClientLogProcess : public testutil::CgiProcessTest {
 protected:
  void SetUp() override {
    if (testutil::underEmulation()) {
      GTEST_SKIP() << "qemu-user refuses PR_SET_CHILD_SUBREAPER and cannot start the arm64 drainer from an emulated "
                      "process";
    }
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // clients and drainers of the requests come back to us
    fs::create_directories(installDir() + "/bin");
    fs::copy_file(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc");
    // A copy: the build directory may be out of the application user's reach.
    fs::copy_file(QUORVELAN_SUPERVISOR, installDir() + "/bin/quorvelan-supervisor");
    setEnv("NO_PROXY", "*");
  }

  void TearDown() override {
    for (pid_t pid : processesOf(installDir() + "/bin/npc")) ::kill(pid, SIGKILL);
    // Supervisors and drainers each lead a group of their own.
    for (pid_t pid : processesOf(installDir() + "/bin/quorvelan-supervisor")) ::kill(-pid, SIGKILL);
    for (pid_t pid : groups_) ::kill(-pid, SIGKILL);
    for (int i = 0; i < 400 && ::waitpid(-1, nullptr, WNOHANG) >= 0; ++i) std::this_thread::sleep_for(5ms);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }


  pid_t startGroup(const std::vector<std::string>& argv) {
    const pid_t pid = testutil::spawnInOwnGroup(argv, testutil::As::caller);
    if (pid <= 0) ADD_FAILURE() << "cannot start " << argv[0];
    if (pid > 0) groups_.push_back(pid);
    return pid;
  }

  // The stand-in service; answers its two nodes.
  std::vector<std::string> startStandin() {
    const std::string out = dir().file("standin.out");
    startGroup({"/bin/sh", "-c", "exec '" + std::string(QUORVELAN_STANDIN) + "' --port 0 --node-ports 0,0 > '" + out + "'"});
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      const std::string text = testutil::readFile(out);
      if (text.find("\nnodes2 ") != std::string::npos && text.ends_with("\n")) {
        const std::size_t at = text.find("\nnodes ") + 7;
        const std::string nodes = text.substr(at, text.find('\n', at) - at);
        setEnv("QUORVELAN_API_BASES", "http://127.0.0.1:" + std::to_string(std::stoi(text)));
        return {nodes.substr(0, nodes.find(',')), nodes.substr(nodes.find(',') + 1)};
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the stand-in did not report its port";
    return {};
  }

  std::string logOf(const std::string& node) const {
    std::string token;
    for (char c : node) token += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return varDir() + "/npc_logs/npc_" + token + ".log";
  }

  static off_t sizeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  }

  // What the node's log holds now, its older part and a half-made copy included.
  static off_t held(const std::string& log) { return sizeOf(log) + sizeOf(log + ".1") + sizeOf(log + ".1.tmp"); }

  // How much the chattering client had written before its latest line in
  // the log (its file, or the older part just after a cut); -1 for none.
  static long long chattered(const std::string& log) {
    for (const std::string& path : {log, log + ".1"}) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      std::string tail(8192, '\0');
      const off_t size = sizeOf(path);
      const ssize_t n = ::pread(fd, tail.data(), tail.size(), size > 8192 ? size - 8192 : 0);
      ::close(fd);
      tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      const std::size_t at = tail.rfind("chatter after ");
      if (at != std::string::npos) return std::atoll(tail.c_str() + at + 14);
    }
    return -1;
  }

  std::vector<pid_t> groups_;
};

// The client writes as fast as its output takes it; the bound holds at each
// look, first with no supervisor (nothing of ours trims it now and then),
// then with one that tidies the logs five times a second.
TEST_F(ClientLogProcess, AChatteringClientsLogKeepsItsBoundAtEveryMoment) {
  setEnv("QUORVELAN_FAKE_NPC_CHATTER", "1");
  const std::vector<std::string> nodes = startStandin();
  ASSERT_EQ(nodes.size(), 2u);
  testutil::CgiAnswer a = postForm("action=login&username=demo&password=demo123&remember_password=1&auto_start=1");
  ASSERT_EQ(a.status, 200);
  ASSERT_NE(a.body.find("登录成功"), std::string::npos) << a.body;

  const std::string log = logOf(nodes[0]);
  // Until the client has written `bytes` more, and for at least `least`,
  // each node's log is looked at as often as this process gets to.
  auto chatterOn = [&](const char* phase, long long bytes, std::chrono::milliseconds least) {
    SCOPED_TRACE(phase);
    const long long from = std::max(0LL, chattered(log));
    off_t most = 0;
    long long now = from;
    const auto start = std::chrono::steady_clock::now();
    for (auto end = start + 50s; std::chrono::steady_clock::now() < end;) {
      for (const std::string& node : nodes) most = std::max(most, held(logOf(node)));
      if (most > kNodeBound) break;
      now = chattered(log);
      if (now >= from + bytes && std::chrono::steady_clock::now() - start >= least) break;
    }
    EXPECT_LE(most, kNodeBound) << "a log reached " << most << " bytes after the client wrote " << now - from;
    EXPECT_GE(now, from + bytes) << "the client wrote " << now - from << " bytes, its latest line says";
    return now;
  };
  const long long unsupervised = chatterOn("no supervisor", 16LL << 20, 0ms);
  if (HasFailure()) return;

  handTreeToAppUser();
  ::setenv("QUORVELAN_INSTALL_DIR", installDir().c_str(), 1);
  ::setenv("QUORVELAN_SUPERVISE_INTERVAL", "0.2", 1);
  startGroup({installDir() + "/bin/quorvelan-supervisor", "supervise", "watch"});
  ::unsetenv("QUORVELAN_INSTALL_DIR");
  ::unsetenv("QUORVELAN_SUPERVISE_INTERVAL");
  for (auto end = std::chrono::steady_clock::now() + 60s;
       readLog().find("进程守护：已启动") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(readLog().find("进程守护：已启动"), std::string::npos) << readLog();
  // A few of its rounds, each of which tidies the logs.
  const long long supervised = chatterOn("a supervisor", 16LL << 20, 1500ms);

  // The view reads the newest lines, not ones left behind.
  a = get("view=logs");
  ASSERT_EQ(a.status, 200);
  const std::size_t section = a.body.find("{\"node\":\"" + nodes[0] + "\"");
  ASSERT_NE(section, std::string::npos) << a.body.substr(0, 2000);
  const std::string lines = a.body.substr(section, a.body.find("{\"node\":", section + 1) - section);
  // The client may be half-way through its latest line as the view reads
  // it: the newest whole line counts.
  std::size_t at = lines.rfind(" bytes: ");
  ASSERT_NE(at, std::string::npos) << lines.substr(0, 2000);
  at = lines.rfind("chatter after ", at);
  ASSERT_NE(at, std::string::npos) << lines.substr(0, 2000);
  EXPECT_GE(std::atoll(lines.c_str() + at + 14), supervised);
  EXPECT_GT(supervised, unsupervised);
  // Only the clients run bin/npc: the drainers are not taken for clients.
  EXPECT_EQ(processesOf(installDir() + "/bin/npc").size(), 2u);
}

// A FIFO where a view reads or writes would block its open() until someone
// opened the other end: one at each place, and every view still answers
// (the guard is a bound on a hang, not a speed).
class FifoInPlaceProcess : public testutil::CgiProcessTest {};

TEST_F(FifoInPlaceProcess, EveryViewAnswersWithAFifoInPlaceOfAFileItOpens) {
  const std::string node = "10.0.0.5:8024";
  const std::string token = "10_0_0_5_8024";
  // Logged in without a stored password: no view asks the service.
  testutil::writeFile(configFile(), R"({"username":"demo","password":"","client_id":"101","server":")" + node +
                                        R"(","verify_key":"test-key","auto_daemon":true})");
  const std::vector<std::string> places = {
      "npc_logs/npc_" + token + ".log", "npc_logs/npc_" + token + ".log.1", "link_history", "npc_nodes",
      "npc_pids/npc_" + token + ".pid", "npc.log", "npc.log.1", "connect_time", "disconnect_time",
      "supervisor.lock", "npc_keys", "app_enabled", "app_halted", "npc.lock", "auto_start_disabled",
      "npc_node_names"};
  const std::vector<std::string> views = {"", "view=status", "view=logs", "view=logs&download=1"};
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    std::error_code ec;
    fs::remove_all(varDir(), ec);
    // Everything else as a running tunnel of that node leaves it (its
    // client gone: a dead pid, so that its row looks for a reason).
    testutil::writeFile(varDir() + "/npc_nodes", "demo\n" + node + "\n");
    testutil::writeFile(varDir() + "/npc_node_names", node + "\t华东 1\n");
    testutil::writeFile(varDir() + "/npc_pids/npc_" + token + ".pid", "999999999\n");
    testutil::writeFile(varDir() + "/npc_logs/npc_" + token + ".log", "[E] dial tcp 10.0.0.5:8024: i/o timeout\n");
    testutil::writeFile(varDir() + "/link_history", "1700000000\tup\t" + node + "\n");
    testutil::writeFile(varDir() + "/connect_time", "1700000000\n");
    testutil::writeFile(logFile(), "[2024-03-05 07:00:00] started\n");
    const std::string path = varDir() + "/" + place;
    fs::remove(path, ec);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0640), 0) << path;
    for (const std::string& view : views) {
      SCOPED_TRACE(view);
      testutil::CgiCall call;
      call.query = view;
      call.limit = 60s;
      const testutil::CgiAnswer a = run(call);
      EXPECT_FALSE(a.timedOut) << "blocked";
      EXPECT_EQ(a.status, 200) << a.err;
    }
  }
}

}  // namespace
