// The account switch from outside: account A logs in at the stand-in
// service, its clients connect and a supervisor samples their links; then
// the owner switches to account B. Whatever the subsystems kept of A (its
// nodes, their history bars, its sub-client's public addresses, its
// clients' output, its key) must be gone from B's page, its status view and
// its log view, and from the data directory, whichever subsystem wrote it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

class AccountSwitchProcess : public testutil::CgiProcessTest {
 protected:
  void SetUp() override {
    if (testutil::underEmulation()) GTEST_SKIP() << "qemu-user refuses PR_SET_CHILD_SUBREAPER";
    // The clients the requests launch come back to us, to be ended at the end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(installDir() + "/bin");
    fs::copy_file(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc");
    // A copy: the build directory may be out of the application user's reach.
    fs::copy_file(QUORVELAN_SUPERVISOR, installDir() + "/bin/quorvelan-supervisor");
    setEnv("NO_PROXY", "*");
  }

  void TearDown() override {
    for (pid_t pid : processesOf(installDir() + "/bin/npc")) ::kill(pid, SIGKILL);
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

  // The stand-in with both accounts; fills nodesA_ and nodeB_.
  void startStandin() {
    const std::string out = dir().file("standin.out");
    startGroup({"/bin/sh", "-c", "exec '" + std::string(QUORVELAN_STANDIN) + "' --port 0 --node-ports 0,0 > '" + out + "'"});
    ASSERT_TRUE(waitFor([&] { return readFile(out).find("\nnodes2 ") != std::string::npos &&
                                     readFile(out).ends_with("\n"); }))
        << "the stand-in did not report its port";
    const std::string text = readFile(out);
    auto lineAfter = [&](const std::string& key) {
      const std::size_t at = text.find("\n" + key) + 1 + key.size();
      return text.substr(at, text.find('\n', at) - at);
    };
    const std::string nodes = lineAfter("nodes ");
    nodesA_ = {nodes.substr(0, nodes.find(',')), nodes.substr(nodes.find(',') + 1)};
    nodeB_ = lineAfter("nodes2 ");
    setEnv("QUORVELAN_API_BASES", "http://127.0.0.1:" + std::to_string(std::stoi(text)));
  }

  static std::string readFile(const std::string& path) { return testutil::readFile(path); }

  bool waitFor(auto done, std::chrono::milliseconds limit = 60s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::vector<pid_t> groups_;
  std::vector<std::string> nodesA_;
  std::string nodeB_;
};

TEST_F(AccountSwitchProcess, NothingOfThePreviousAccountReachesTheNextOne) {
  startStandin();
  ASSERT_EQ(nodesA_.size(), 2u);

  testutil::CgiAnswer a = postForm("action=login&username=demo&password=demo123&remember_password=1&auto_start=1");
  ASSERT_EQ(a.status, 200);
  ASSERT_NE(a.body.find("登录成功"), std::string::npos) << a.body;

  const std::string historyFile = varDir() + "/link_history";
  handTreeToAppUser();
  // The supervisor's environment: the test's own, with the install named.
  ::setenv("QUORVELAN_INSTALL_DIR", installDir().c_str(), 1);
  ::setenv("QUORVELAN_SAMPLE_INTERVAL", "0.2", 1);
  startGroup({installDir() + "/bin/quorvelan-supervisor", "supervise", "watch"});
  ::unsetenv("QUORVELAN_INSTALL_DIR");
  ::unsetenv("QUORVELAN_SAMPLE_INTERVAL");
  // A's links sampled up, and A's clients' own output kept.
  ASSERT_TRUE(waitFor([&] {
    const std::string text = readFile(historyFile);
    return text.find("\tup\t" + nodesA_[0] + "\n") != std::string::npos &&
           text.find("\tup\t" + nodesA_[1] + "\n") != std::string::npos;
  })) << readFile(historyFile);
  // Bars only cover whole seconds of the clock.
  ASSERT_TRUE(waitFor([&] {
    a = get("view=status");
    return a.body.find("seg up") != std::string::npos && a.body.find(nodesA_[1]) != std::string::npos;
  })) << a.body;
  a = get("view=logs");
  ASSERT_NE(a.body.find("Successful connection with server " + nodesA_[0]), std::string::npos) << a.body;

  a = postForm("action=switch_account");
  ASSERT_NE(a.body.find("当前账号已退出，请登录新的账号"), std::string::npos) << a.body;
  a = postForm("action=login&username=demo2&password=demo456&remember_password=1&auto_start=1");
  ASSERT_NE(a.body.find("登录成功"), std::string::npos) << a.body;

  // What would give A away: its nodes (rows, bars, client output), its
  // sub-client's public addresses and its key.
  const std::vector<std::string> traces = {nodesA_[0], nodesA_[1], "demo101.localhost", "demo102.localhost",
                                           "demo-vkey-0001"};
  struct Answer {
    const char* what;
    testutil::CgiAnswer answer;
    std::string ofB;  // proof that it is B's answer
    // Where the traces must not be: the log view's activity part says which
    // clients this NAS started, whoever was signed in.
    std::string_view from;
  };
  Answer answers[] = {
      {"page", get(), "demo201.localhost", "<"},
      {"status view", get("view=status"), nodeB_, "{"},
      {"log view", {}, "Successful connection with server " + nodeB_, "\"nodes\":"},
  };
  // B's client may take a moment to write its first lines.
  waitFor([&] {
    answers[2].answer = get("view=logs");
    return answers[2].answer.body.find(answers[2].ofB) != std::string::npos;
  });
  for (const Answer& ans : answers) {
    SCOPED_TRACE(ans.what);
    EXPECT_EQ(ans.answer.status, 200);
    EXPECT_NE(ans.answer.body.find(ans.ofB), std::string::npos) << ans.answer.body;
    const std::size_t at = ans.answer.body.find(ans.from);
    ASSERT_NE(at, std::string::npos) << ans.answer.body;
    const std::string part = ans.answer.body.substr(at);
    for (const std::string& t : traces) EXPECT_EQ(part.find(t), std::string::npos) << t << " in " << part;
    EXPECT_EQ(ans.answer.body.find("demo-vkey-0001"), std::string::npos) << ans.answer.body;
  }

  // Nor does any file keep them, but the activity log, which tells the
  // owner what happened on this NAS whoever was signed in.
  for (const std::string& top : {varDir(), installDir() + "/conf"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file() || it->path() == logFile()) continue;
      const std::string text = readFile(it->path().string());
      for (const std::string& t : traces) EXPECT_EQ(text.find(t), std::string::npos) << t << " in " << it->path();
    }
  }
}

}  // namespace
