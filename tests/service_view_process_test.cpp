// What the service says of the sub-client's connection, from outside: the
// page and the status view follow the stand-in's flag, and a supervisor with
// short test settings tells a lasting disagreement with the nodes on the
// page and in the event list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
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

class ServiceViewProcess : public testutil::CgiProcessTest {
 protected:
  void SetUp() override {
    fs::create_directories(installDir() + "/bin");
    fs::create_directories(varDir() + "/npc_pids");
    fs::create_directories(dir().file("run"));
    std::error_code ec;
    fs::create_hard_link(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc", ec);
    if (ec) fs::copy_file(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc");
    // A copy: the build directory may be out of the application user's reach.
    fs::copy_file(QUORVELAN_SUPERVISOR, installDir() + "/bin/quorvelan-supervisor", ec);
    ASSERT_FALSE(ec);
    port_ = startStandin();
    ASSERT_GT(port_, 0);
    setEnv("QUORVELAN_API_BASES", apiBase());
    // Every page view asks the service, as the first one in a minute does.
    setEnv("QUORVELAN_ACCOUNT_VIEW_SECONDS", "0");
  }

  void TearDown() override {
    for (pid_t pid : groups_) ::kill(-pid, SIGKILL);
    for (pid_t pid : groups_) ::waitpid(pid, nullptr, 0);
    // Whatever a supervisor started in groups of their own: clients, drainers.
    for (const char* exe : {"/bin/npc", "/bin/quorvelan-supervisor"}) {
      for (pid_t pid : testutil::processesOf(installDir() + exe)) ::kill(pid, SIGKILL);
    }
  }

  std::string apiBase() const { return "http://127.0.0.1:" + std::to_string(port_); }

  pid_t startGroup(const std::vector<std::string>& argv, testutil::As as = testutil::As::caller) {
    const pid_t pid = testutil::spawnInOwnGroup(argv, as);
    if (pid <= 0) ADD_FAILURE() << "cannot start " << argv[0];
    if (pid > 0) groups_.push_back(pid);
    return pid;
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

  // POST <path> on the stand-in with a body, over loopback.
  void control(const std::string& path, const std::string& body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buf[512];
    std::string answer;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_NE(answer.find("\"status\":1"), std::string::npos) << answer;
  }
  void serviceSays(const std::string& isConnect) const { control("/control/is-connect", isConnect); }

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

  // The supervisor with short times: samples 5 a second, asks the service
  // every second, tells a disagreement of two seconds, never restarts a
  // client on its own.
  pid_t startSupervisor() {
    handTreeToAppUser();
    const std::pair<const char*, std::string> env[] = {
        {"QUORVELAN_INSTALL_DIR", installDir()},    {"QUORVELAN_RUN_DIR", dir().file("run")},
        {"QUORVELAN_API_BASES", apiBase()},         {"QUORVELAN_SAMPLE_INTERVAL", "0.2"},
        {"QUORVELAN_SUPERVISE_STUCK", "3600"},      {"QUORVELAN_SERVICE_CHECK_SECONDS", "1"},
        {"QUORVELAN_SERVICE_MISMATCH_SECONDS", "2"}};
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    const pid_t pid = startGroup({installDir() + "/bin/quorvelan-supervisor", "supervise", "watch"});
    for (const auto& [name, value] : env) ::unsetenv(name);
    return pid;
  }

  void storeAccount(const std::string& password) {
    testutil::writeFile(configFile(), R"({"username":"demo","password":")" + password +
                                          R"(","client_id":"101","server":")" + nodes_[0] +
                                          R"(","verify_key":"demo-vkey-0001","auto_daemon":true})");
  }

  bool waitFor(auto done, std::chrono::milliseconds limit = 90s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::string var(const std::string& name) const { return testutil::readFile(varDir() + "/" + name); }

  int port_ = 0;
  std::vector<pid_t> groups_;
  std::vector<std::string> nodes_;
};

constexpr char kNasUpSentence[] = "未连接，但本机节点在线：外网可能无法访问，建议运行自检";

TEST_F(ServiceViewProcess, PageAndStatusViewShowTheStandinsFlag) {
  storeAccount("demo123");
  struct Case {
    const char* isConnect;  // as the stand-in writes it
    const char* text;       // beside the badge; empty: nothing
    const char* flag;
  };
  const Case cases[] = {
      {"1", "服务端：已连接", "connected"},
      {"\"no\"", "服务端：未连接", "not-connected"},
      {"[1]", "", ""},
      {"true", "服务端：已连接", "connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.isConnect);
    serviceSays(c.isConnect);
    const testutil::CgiAnswer page = get();
    ASSERT_EQ(page.status, 200) << page.err;
    EXPECT_NE(page.body.find(std::string("<span id=\"serviceFlag\" class=\"service-flag\" data-flag=\"") + c.flag +
                             "\">" + c.text + "</span>"),
              std::string::npos)
        << page.body.substr(page.body.find("statusSection"), 1500);
    // The status view asks nothing: it shows what the page's view noted.
    const testutil::CgiAnswer status = get("view=status");
    EXPECT_NE(status.body.find(std::string("\"serviceFlag\":\"") + c.flag + "\",\"serviceText\":\"" + c.text +
                               "\",\"serviceMismatch\":\"\""),
              std::string::npos)
        << status.body;
  }
  EXPECT_EQ(testutil::modeOf(varDir() + "/service_view"), 0600);
  // No node is up while the tunnel should run: the service's "connected"
  // disagrees, but is told only once that has lasted minutes.
  EXPECT_EQ(var("link_history").find("service-"), std::string::npos);

  // Without a stored password nothing asks the service, and nothing is shown.
  storeAccount("");
  const std::string before = var("service_view");
  serviceSays("0");
  EXPECT_EQ(get().body.find("服务端："), std::string::npos);
  EXPECT_NE(get("view=status").body.find("\"serviceText\":\"\""), std::string::npos);
  EXPECT_EQ(var("service_view"), before);
}

TEST_F(ServiceViewProcess, ALastingDisagreementIsToldOnThePageAndInTheEventList) {
  storeAccount("demo123");
  for (const std::string& node : nodes_) startClient(node);
  serviceSays("0");
  startSupervisor();
  // The supervisor alone, with no page open, notes and tells it.
  ASSERT_TRUE(waitFor([&] { return var("link_history").find("\tservice-mismatch\tnas-up ") != std::string::npos; }))
      << var("link_history") << readLog();
  EXPECT_NE(readLog().find("服务端显示未连接，但本机节点在线，已持续"), std::string::npos) << readLog();
  EXPECT_EQ(testutil::modeOf(varDir() + "/service_view"), 0600);

  const testutil::CgiAnswer status = get("view=status");
  EXPECT_NE(status.body.find(kNasUpSentence), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("\"serviceMismatchSide\":\"nas-up\""), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("服务端显示未连接，但本机节点在线（已持续 "), std::string::npos) << status.body;
  const testutil::CgiAnswer page = get();
  EXPECT_NE(page.body.find(std::string("<p id=\"serviceMismatch\" class=\"service-warn\" role=\"status\">服务端")),
            std::string::npos)
      << page.body.substr(page.body.find("statusSection"), 1500);
  EXPECT_NE(page.body.find(kNasUpSentence), std::string::npos);
  EXPECT_NE(page.body.find("<li class=\"ev service-mismatch\">"), std::string::npos);

  // The service catches up: the end is told, the sentence goes.
  serviceSays("1");
  ASSERT_TRUE(waitFor([&] { return var("link_history").find("\tservice-agreed\tnas-up ") != std::string::npos; }))
      << var("link_history") << readLog();
  const testutil::CgiAnswer after = get("view=status");
  EXPECT_NE(after.body.find("\"serviceText\":\"服务端：已连接\",\"serviceMismatch\":\"\""), std::string::npos)
      << after.body;
  EXPECT_NE(after.body.find("服务端与本机的连接状态恢复一致（不一致持续 "), std::string::npos) << after.body;
  // One line each way, however many checks saw it.
  const std::string history = var("link_history");
  EXPECT_EQ(history.find("\tservice-mismatch\t"), history.rfind("\tservice-mismatch\t")) << history;
  EXPECT_EQ(history.find("\tservice-agreed\t"), history.rfind("\tservice-agreed\t")) << history;
}

}  // namespace
