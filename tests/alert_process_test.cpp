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
#include "supervised_site.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kHookSecret[] = "Pq4Secr3tWebh00kZ";

class AlertProcess : public testutil::SupervisedSiteTest {
 protected:
  void SetUp() override {
    SupervisedSiteTest::SetUp();
    fs::create_directories(dir().file("run"));
    installSupervisor();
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
