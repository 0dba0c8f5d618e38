// The tunnel's state as whole requests leave it: the built executable run as
// CGI processes (killed half-way where a case needs it) against a loopback
// stand-in of the service, with a copy of the fake tunnel client as bin/npc.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/test_server.h"
#include "cgi_process.h"

namespace {

using testutil::readFile;
using testutil::writeFile;

std::string realPathOf(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? std::string() : p.string();
}

bool liveNotZombie(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class TunnelProcessTest : public testutil::CgiProcessTest {
 protected:
  void SetUp() override {
    if (testutil::underEmulation()) GTEST_SKIP() << "qemu-user refuses PR_SET_CHILD_SUBREAPER";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // clients of killed requests come back to us
    std::filesystem::create_directories(installDir() + "/bin");
    std::filesystem::copy_file(QUORVELAN_FAKE_NPC, npc());
    std::filesystem::permissions(npc(), std::filesystem::perms::owner_all);
    service::testing::bypassProxies();
    setEnv("NO_PROXY", "*");
    setEnv("QUORVELAN_API_BASES", server_.base());
    setEnv("QUORVELAN_SERVICE_SCRIPT", installDir() + "/scripts/service");
  }

  void TearDown() override {
    for (pid_t pid : clients()) ::kill(pid, SIGKILL);
    for (pid_t pgid : groups_) ::kill(-pgid, SIGKILL);
    for (int i = 0; i < 400 && ::waitpid(-1, nullptr, WNOHANG) >= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  std::string npc() const { return installDir() + "/bin/npc"; }

  // Live processes of this install's bin/npc.
  std::vector<pid_t> clients() const {
    std::vector<pid_t> found;
    std::string want = realPathOf(npc());
    // Without the file (a set-up that stopped early) the empty path would
    // match every process whose executable link cannot be resolved.
    if (want.empty()) return found;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return found;
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 1 || *end != '\0') continue;
      if (realPathOf("/proc/" + std::string(e->d_name) + "/exe") != want) continue;
      if (liveNotZombie(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return found;
  }

  // Clients that were signalled take a moment to go: the live ones once no
  // more than `wanted` are left (or after a generous while).
  std::vector<pid_t> clientsAfterSettling(std::size_t wanted = 0) const {
    std::vector<pid_t> live = clients();
    for (int i = 0; i < 12000 && live.size() > wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      live = clients();
    }
    return live;
  }

  // A POST request started and left running: the process id, for a kill.
  // extraEnv adds "NAME=value" entries to the request's environment.
  pid_t startPost(const std::string& body, const std::vector<std::string>& extraEnv = {}) {
    std::string in = dir().file("body-" + std::to_string(groups_.size()));
    writeFile(in, body);
    handTreeToAppUser();
    std::vector<std::string> envText;
    for (const char* e : {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST",
                          "CONTENT_TYPE=application/x-www-form-urlencoded", "SERVER_PROTOCOL=HTTP/1.1",
                          "SERVER_NAME=127.0.0.1", "SERVER_PORT=8080", "REMOTE_ADDR=127.0.0.1",
                          "SCRIPT_NAME=/cgi/ThirdParty/quorvelan/index.cgi",
                          "REQUEST_URI=/cgi/ThirdParty/quorvelan/index.cgi", "HTTP_COOKIE=desktop-session"}) {
      envText.emplace_back(e);
    }
    envText.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    envText.push_back("QUORVELAN_INSTALL_DIR=" + installDir());
    envText.push_back("QUORVELAN_SKIP_PUBLIC_IP=1");
    envText.push_back("QUORVELAN_API_BASES=" + server_.base());
    envText.push_back("QUORVELAN_SERVICE_SCRIPT=" + installDir() + "/scripts/service");
    envText.push_back("NO_PROXY=*");
    envText.push_back("PATH=/usr/bin:/bin");
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = testutil::targetCommand({QUORVELAN_BINARY});
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, command[0].c_str(), &actions, &attr, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    groups_.push_back(pid);
    return pid;
  }

  static void waitFor(const std::string& path) {
    for (int i = 0; i < 12000 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  service::testing::TestServer server_{[](httplib::Server& s) {
    s.Get("/api/smartdnsclientservers", [](const httplib::Request& req, httplib::Response& res) {
      std::string user = req.get_param_value("username");
      res.set_content(R"({"status":1,"client_id":7,"verify_key":"key-)" + user +
                          R"(","primary":"127.0.0.1:5","servers":[{"addr":"127.0.0.1:6"}],)"
                          R"("clients":[{"id":7,"remark":"NAS"}]})",
                      "application/json");
    });
  }};
  std::vector<pid_t> groups_;
};

// A login that must not keep the password, killed while the service script
// connects: the next request of any kind removes the password.
TEST_F(TunnelProcessTest, KilledLoginLeavesNoPasswordBehind) {
  std::string started = dir().file("script-started");
  writeFile(installDir() + "/scripts/service",
            "[ \"$1\" = connect ] || exit 1\necho $$ > '" + started + ".tmp'\nmv '" + started + ".tmp' '" + started +
                "'\nexec sleep 30\n");
  pid_t login = startPost("action=login&username=olduser&password=Tr0ub4dor%263&auto_start=on");
  waitFor(started);
  ASSERT_TRUE(std::filesystem::exists(started));
  groups_.push_back(std::stoi(readFile(started)));  // the script leads a group of its own
  EXPECT_THAT(readFile(configFile()), testing::HasSubstr("\"password\": \"Tr0ub4dor\\u00263\""))
      << "the script finds the login while it connects";
  ::kill(login, SIGKILL);
  ::waitpid(login, nullptr, 0);
  ::kill(-groups_.back(), SIGKILL);

  testutil::CgiAnswer page = get();
  EXPECT_EQ(page.status, 200);
  std::string stored = readFile(configFile());
  EXPECT_THAT(stored, testing::HasSubstr("\"username\": \"olduser\""));
  EXPECT_THAT(stored, testing::HasSubstr("\"password\": \"\""));
  EXPECT_THAT(stored, testing::HasSubstr("\"remember_password\": false"));
  EXPECT_FALSE(std::filesystem::exists(configFile() + ".forget"));
}

// A client whose request was killed between launch and pid file runs
// unrecorded: a stop ends it, and a start does not add a second one.
TEST_F(TunnelProcessTest, UnrecordedClientEndsOnStopAndIsNotDuplicatedByStart) {
  testutil::CgiAnswer login = postForm("action=login&username=user&password=pw&remember_password=on");
  ASSERT_THAT(login.body, testing::HasSubstr("登录成功，节点连接已同步"));
  ASSERT_EQ(clients().size(), 2u);
  for (const auto& e : std::filesystem::directory_iterator(varDir() + "/npc_pids")) std::filesystem::remove(e.path());

  testutil::CgiAnswer start = postForm("action=start");
  EXPECT_THAT(start.body, testing::HasSubstr("连接已启动并同步"));
  EXPECT_EQ(clientsAfterSettling(2).size(), 2u) << "one client per node, the unrecorded ones replaced";

  for (const auto& e : std::filesystem::directory_iterator(varDir() + "/npc_pids")) std::filesystem::remove(e.path());
  testutil::CgiAnswer stop = postForm("action=stop");
  EXPECT_THAT(stop.body, testing::HasSubstr("客户端已停止"));
  EXPECT_TRUE(clientsAfterSettling().empty());
}

// start, then switch_account 0.3 s later, then another start while the
// switch runs: whichever order the lock gives them, the account is gone and
// so is every client, in each round.
TEST_F(TunnelProcessTest, StartsRacingAnAccountSwitchLeaveNoClient) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    testutil::CgiAnswer login = postForm("action=login&username=user&password=pw&remember_password=on");
    ASSERT_THAT(login.body, testing::HasSubstr("登录成功"));
    for (pid_t pid : clients()) ::kill(pid, SIGTERM);  // so that the starts have something to launch
    clientsAfterSettling();
    pid_t first = startPost("action=start");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pid_t logout = startPost("action=switch_account");
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    pid_t second = startPost("action=start");
    for (pid_t pid : {first, logout, second}) ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(clientsAfterSettling().empty());
    EXPECT_FALSE(std::filesystem::exists(configFile()));
    testutil::CgiAnswer again = postForm("action=start");
    EXPECT_THAT(again.body, testing::HasSubstr("登录信息已失效，请重新登录"));
  }
}

// The clients live for days; the owner's desktop cookie must not live on in
// their environment, nor root's home when root started the request: theirs
// is the application user's own.
TEST_F(TunnelProcessTest, ClientsCarryNoCgiVariables) {
  const std::string callersHome = "/root";
  pid_t login = startPost("action=login&username=user&password=pw&remember_password=on", {"HOME=" + callersHome});
  ::waitpid(login, nullptr, 0);
  std::string home = callersHome;
  if (testutil::runAsRoot()) {
    const passwd* pw = ::getpwnam(QUORVELAN_APP_USER);
    ASSERT_NE(pw, nullptr) << "configure the test build with -DQUORVELAN_APP_USER=nobody";
    home = pw->pw_dir;
    ASSERT_NE(home, callersHome);
  }
  std::vector<pid_t> live = clients();
  ASSERT_FALSE(live.empty());
  for (pid_t pid : live) {
    std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_EQ(env.find("HTTP_COOKIE="), std::string::npos);
    EXPECT_EQ(env.find("REQUEST_METHOD="), std::string::npos);
    EXPECT_NE(env.find("QUORVELAN_INSTALL_DIR="), std::string::npos);
    std::vector<std::string> homes;
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, 5, "HOME=") == 0) homes.push_back(env.substr(at + 5, end - at - 5));
      at = end + 1;
    }
    EXPECT_EQ(homes, std::vector<std::string>{home});
  }
}

}  // namespace
