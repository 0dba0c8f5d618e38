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

#include "supervised_site.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceViewProcess : public testutil::SupervisedSiteTest {
 protected:
  void SetUp() override {
    SupervisedSiteTest::SetUp();
    fs::create_directories(dir().file("run"));
    installSupervisor();
    port_ = startStandin();
    ASSERT_GT(port_, 0);
    setEnv("QUORVELAN_API_BASES", apiBase());
    // Every page view asks the service, as the first one in a minute does.
    setEnv("QUORVELAN_ACCOUNT_VIEW_SECONDS", "0");
  }

  std::string apiBase() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void serviceSays(const std::string& isConnect) const { post(port_, "/control/is-connect", isConnect); }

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

  int port_ = 0;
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
  // The history's line first, the activity log's after it.
  ASSERT_TRUE(waitFor([&] {
    return var("link_history").find("\tservice-mismatch\tnas-up ") != std::string::npos &&
           readLog().find("服务端显示未连接，但本机节点在线，已持续") != std::string::npos;
  })) << var("link_history") << readLog();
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
