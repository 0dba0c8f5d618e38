#include "account/actions.h"
#include "account/view_cache.h"
#include "app/registry.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <condition_variable>
#include <mutex>

#include "alert/store.h"
#include "base/file.h"
#include "build_settings.h"
#include "diagnostic/dns.h"
#include "network/network.h"
#include "runtime/paths.h"
#include "service/test_server.h"
#include "state/config.h"
#include "supervisor/owner.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "tunnel/start.h"

namespace account {
namespace {

namespace fs = std::filesystem;
using service::testing::TestServer;

// The login answer the stand-in gives, per test.
std::string g_answer;
// What the connect reference was called with, and what it returns.
std::vector<state::Config> g_connects;
std::string g_connectError;
int g_stops = 0;
// Runs inside the connect, if set.
std::function<void()> g_duringConnect;

[[nodiscard]] base::Result<std::size_t> fakeConnect(const state::Config& cfg) {
  g_connects.push_back(cfg);
  if (g_duringConnect) g_duringConnect();
  // Like the real connect, store a node and key of its own.
  state::Config stored = cfg;
  stored.Server = "connect-node:1";
  stored.VerifyKey = "connect-key";
  (void)state::saveConfig(stored);
  if (!g_connectError.empty()) return base::fail(g_connectError);
  return 2;
}
[[nodiscard]] base::Status fakeStop() {
  ++g_stops;
  return {};
}

std::atomic<int> g_apiCalls = 0;

class AccountActions : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUORVELAN_SKIP_PUBLIC_IP", "1", 1);
    g_apiCalls = 0;
    runtime::setAPIBasesForTest({server_.base()});

    g_answer = R"({"status":1,"primary":"10.0.0.5:8024","verify_key":"vk1",)"
               R"("clients":[{"Id":0,"Remark":"zero"},{"Id":9,"Remark":"nine"},{"Id":4}]})";
    g_connects.clear();
    g_connectError.clear();
    g_stops = 0;
    g_duringConnect = nullptr;
    supervisor::startNpcByConfigFunc = fakeConnect;
    supervisor::stopNpcFunc = fakeStop;
  }
  void TearDown() override {
    supervisor::startNpcByConfigFunc = supervisor::startNpcByConfig;
    supervisor::stopNpcFunc = supervisor::stopNpc;
  }

  page::PageData login(std::vector<std::pair<std::string, std::string>> fields) {
    page::Form form;
    for (auto& [k, v] : fields) form.add(k, v);
    page::PageData page;
    actionLogin(form, state::loadConfig(), page);
    return page;
  }
  std::string configBytes() {
    auto r = base::readFile(runtime::paths().configFile);
    return r ? *r : "<missing>";
  }

  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
  TestServer server_{[](httplib::Server& s) {
    s.Get("/api/smartdnsclientservers", [](const httplib::Request& req, httplib::Response& res) {
      ++g_apiCalls;
      std::string body = g_answer;
      if (req.get_param_value("password") == "wrong") body = R"({"status":0,"msg":"密码错误"})";
      res.set_content(body, "application/json");
    });
    s.Post("/client/network/report", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":1})", "application/json");
    });
  }};
};

TEST_F(AccountActions, RefusedOrUnreachableStoresNothing) {
  state::Config before;
  before.Username = "old";
  ASSERT_TRUE(state::saveConfig(before));
  const std::string stored = configBytes();

  page::PageData page = login({{"username", "u"}, {"password", "wrong"}});
  EXPECT_EQ(page.Message, "账号或密码错误，请重新输入");
  EXPECT_EQ(page.MessageType, "error");

  runtime::setAPIBasesForTest({"http://127.0.0.1:1"});
  page = login({{"username", "u"}, {"password", "p"}});
  EXPECT_EQ(page.Message, "网络连接失败，请检查网络和 DNS 后重试");
  EXPECT_EQ(page.MessageType, "error");
  EXPECT_EQ(configBytes(), stored);
  EXPECT_TRUE(g_connects.empty());
}

TEST_F(AccountActions, SubClientChoiceOrder) {
  struct Case { const char* answer; const char* posted; const char* want; };
  const Case cases[] = {
      // posted id wins, trimmed, even when the answer does not list it
      {R"({"status":1,"client_id":5,"clients":[{"Id":9}]})", " 12 ", "12"},
      // then the answer's suggestion
      {R"({"status":1,"client_id":5,"clients":[{"Id":9}]})", "", "5"},
      {R"({"status":1,"client_id":" 77 ","clients":[{"Id":9}]})", "", "77"},
      // then the first listed entry with an id above 0
      {R"({"status":1,"clients":[{"Id":0},{"Id":9},{"Id":4}]})", "", "9"},
      {R"({"status":1,"info":[{"id":3}]})", "", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    g_answer = c.answer;
    g_connects.clear();
    page::PageData page = login({{"username", "u"}, {"password", "p"}, {"client_id", c.posted}});
    ASSERT_EQ(g_connects.size(), 1u);
    EXPECT_EQ(g_connects[0].ClientID, c.want);
  }
}

TEST_F(AccountActions, NoSubClientAsksForOneAndKeepsThePassword) {
  g_answer = R"({"status":1,"clients":[{"Id":0,"id":-3}]})";
  page::PageData page = login({{"username", " u "}, {"password", " p "}});
  EXPECT_EQ(page.Message, "请选择要使用的客户端");
  EXPECT_EQ(page.MessageType, "");
  EXPECT_TRUE(page.Clients.empty());
  EXPECT_TRUE(g_connects.empty());
  state::Config cfg = state::loadConfig();
  EXPECT_EQ(cfg.Username, "u");
  EXPECT_EQ(cfg.Password, " p ");
  EXPECT_EQ(cfg.ClientID, "");
  EXPECT_FALSE(cfg.RememberPassword);
}

TEST_F(AccountActions, SuccessStoresTheLoginRecord) {
  page::PageData page =
      login({{"username", "u"}, {"password", "p"}, {"remember_password", "on"}, {"auto_start", "on"}});
  EXPECT_EQ(page.Message, "登录成功，节点连接已同步");
  EXPECT_EQ(page.MessageType, "");
  EXPECT_TRUE(page.LoginTransition);
  ASSERT_EQ(g_connects.size(), 1u);
  state::Config sent = g_connects[0];
  EXPECT_EQ(sent.ClientID, "9");
  EXPECT_EQ(sent.Server, "10.0.0.5:8024");
  EXPECT_EQ(sent.VerifyKey, "vk1");
  EXPECT_TRUE(sent.RememberPassword && sent.AutoStart && sent.AutoDaemon);
  // Remembered: what the connect stored stays.
  state::Config cfg = state::loadConfig();
  EXPECT_EQ(cfg.Password, "p");
  EXPECT_EQ(cfg.Server, "connect-node:1");
}

TEST_F(AccountActions, ForgottenPasswordIsEmptiedWhetherOrNotTheConnectWorks) {
  for (const char* err : {"", "boom"}) {
    SCOPED_TRACE(err);
    g_connectError = err;
    page::PageData page = login({{"username", "u"}, {"password", "p"}});
    if (*err) {
      EXPECT_EQ(page.Message, "登录成功，但连接失败：boom");
      EXPECT_EQ(page.MessageType, "error");
      EXPECT_FALSE(page.LoginTransition);
    } else {
      EXPECT_EQ(page.Message, "登录成功，节点连接已同步");
    }
    state::Config cfg = state::loadConfig();
    EXPECT_EQ(cfg.Password, "");
    EXPECT_EQ(cfg.ClientID, "9");
    // The second save only empties the password: node and key stay as the
    // connect stored them.
    EXPECT_EQ(cfg.Server, "connect-node:1");
    EXPECT_EQ(cfg.VerifyKey, "connect-key");
  }
}

// The password is in config.json while the connect runs (the service script
// may read it); when the save that empties it fails, the page says so, and
// the next request empties it.
TEST_F(AccountActions, FailedPasswordClearingIsReportedAndRepairedLater) {
  const std::string blocker = runtime::paths().configFile + ".tmp";
  g_duringConnect = [&] {
    EXPECT_EQ(state::loadConfig().Password, "p") << "the script finds the login while it connects";
    fs::create_directories(blocker + "/x");  // the next save cannot write its temporary file
  };
  page::PageData page = login({{"username", "u"}, {"password", "p"}});
  EXPECT_EQ(page.Message.rfind("登录成功，但未能清除保存的密码：", 0), 0u) << page.Message;
  EXPECT_EQ(page.MessageType, "error");

  fs::remove_all(blocker);
  EXPECT_EQ(state::loadConfig().Password, "");
  EXPECT_FALSE(fs::exists(runtime::paths().configFile + ".forget"));
}

TEST_F(AccountActions, SaveFailureStopsBeforeConnecting) {
  // A file where the configuration directory should be.
  const std::string configDir = base::dirName(runtime::paths().configFile);
  ASSERT_TRUE(base::writeFile(configDir, "x", 0600));
  page::PageData page = login({{"username", "u"}, {"password", "p"}});
  EXPECT_EQ(page.Message.rfind("保存配置失败：", 0), 0u) << page.Message;
  EXPECT_EQ(page.MessageType, "error");
  EXPECT_TRUE(g_connects.empty());

  // A blank user name accepted by the service is refused by the save.
  fs::remove(configDir);
  page = login({{"username", "  "}, {"password", "p"}});
  EXPECT_EQ(page.Message, "保存配置失败：用户名不能为空");
}

TEST_F(AccountActions, SwitchAccountStopsAndForgets) {
  page::PageData page;
  switchAccount(app::accountFileOwners(), page);  // nothing stored: still fine
  EXPECT_EQ(page.Message, "当前账号已退出，请登录新的账号");
  EXPECT_EQ(page.MessageType, "");

  login({{"username", "u"}, {"password", "p"}, {"remember_password", "1"}});
  ASSERT_TRUE(fs::exists(runtime::paths().configFile));
  // The alert settings belong to the NAS, not to the account.
  ASSERT_TRUE(alert::addChannel({"", alert::Kind::ntfy, "https://ntfy.sh/nas-topic", "", ""}));
  ASSERT_TRUE(alert::saveEventSettings({{"expiry", false}}, 9));
  const alert::Settings alerts = alert::loadSettings();
  page::PageData after;
  switchAccount(app::accountFileOwners(), after);
  EXPECT_EQ(after.Message, "当前账号已退出，请登录新的账号");
  EXPECT_FALSE(fs::exists(runtime::paths().configFile));
  EXPECT_EQ(g_stops, 2);
  EXPECT_EQ(state::loadConfig(), state::Config{});
  EXPECT_EQ(alert::loadSettings(), alerts);
}

// Every action of the owner leaves one line in the activity log, in the
// page's words, whatever its outcome, and never the password or the key.
TEST_F(AccountActions, EachOwnerActionLogsOneLineWithoutSecrets) {
  constexpr char kPassword[] = "s3cret-pass";
  g_answer = R"({"status":1,"primary":"10.0.0.5:8024","verify_key":"vk-s3cret",)"
             R"("clients":[{"Id":101},{"Id":102}]})";
  const std::string resolv = dir_.file("resolv.conf");
  const std::string helper = runtime::paths().installDir + "/bin/config_dns.sh";
  diagnostic::setResolvConfPathForTest(resolv);
  setenv("QUORVELAN_RESOLV_CONF", resolv.c_str(), 1);
  auto storeAccount = [&] {
    state::Config cfg;
    cfg.Username = "demo";
    cfg.Password = kPassword;
    cfg.ClientID = "101";
    cfg.VerifyKey = "vk-s3cret";
    ASSERT_TRUE(state::saveConfig(cfg));
  };
  auto resolvConf = [&](const char* text) { ASSERT_TRUE(base::writeFile(resolv, text, 0644)); };
  auto dnsHelper = [&](const char* body) {
    fs::create_directories(base::dirName(helper));
    ASSERT_TRUE(base::writeFile(helper, std::string("#!/bin/sh\n") + body + "\n", 0755));
  };
  auto run = [](page::ActionFn action, std::vector<std::pair<std::string, std::string>> fields) {
    page::Form form;
    for (auto& [k, v] : fields) form.add(k, v);
    page::PageData page;
    page.Config = state::loadConfig();
    action(form, page.Config, page);
  };
  auto switchAway = [](const page::Form&, const state::Config& cfg, page::PageData& page) {
    page.Config = cfg;
    switchAccount(app::accountFileOwners(), page);
  };
  constexpr char kServers[] = "nameserver 223.5.5.5\nnameserver 223.6.6.6\n";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    page::ActionFn action;
    std::vector<std::pair<std::string, std::string>> form;
    std::string line;
  };
  const Case cases[] = {
      {"login", [] {}, actionLogin, {{"username", "demo"}, {"password", kPassword}, {"client_id", "101"}},
       "已登录账号 demo，子客户端 101"},
      {"login refused", [] {}, actionLogin, {{"username", "demo"}, {"password", "wrong"}},
       "账号 demo 登录失败：账号或密码错误，请重新输入"},
      {"login, connect fails", [] { g_connectError = "API 未返回可用节点"; }, actionLogin,
       {{"username", "demo"}, {"password", kPassword}, {"client_id", "101"}},
       "已登录账号 demo，子客户端 101，但连接失败：API 未返回可用节点"},
      {"login without a sub-client", [] { g_answer = R"({"status":1,"verify_key":"vk-s3cret"})"; }, actionLogin,
       {{"username", "demo"}, {"password", kPassword}}, "已登录账号 demo，尚未选择子客户端"},
      {"start", storeAccount, supervisor::actionStart, {}, "已手动连接 2 个节点"},
      {"start fails",
       [&] {
         storeAccount();
         g_connectError = "API 未返回可用节点";
       },
       supervisor::actionStart, {}, "手动连接失败：API 未返回可用节点"},
      {"start logged out", [] {}, supervisor::actionStart, {}, "手动连接失败：登录信息已失效，请重新登录"},
      {"select_client", storeAccount, supervisor::actionSelectClient, {{"client_id", "102"}}, "已切换到子客户端 102"},
      {"stop", [] {}, supervisor::actionStop, {}, "已手动停止连接"},
      {"switch_account", storeAccount, switchAway, {}, "已退出账号 demo，各节点的运行日志与连接记录已清除"},
      {"config_dns",
       [&] {
         resolvConf("nameserver 127.0.0.53\n");
         dnsHelper("printf 'nameserver 223.5.5.5\\nnameserver 223.6.6.6\\n' > \"$QUORVELAN_RESOLV_CONF\"");
       },
       diagnostic::actionConfigDNS, {}, "已将系统 DNS 改为 223.5.5.5、223.6.6.6"},
      {"config_dns, nothing to change", [&] { resolvConf(kServers); }, diagnostic::actionConfigDNS, {},
       "系统 DNS 已是 223.5.5.5、223.6.6.6，无需修改"},
      {"config_dns fails", [&] { resolvConf("nameserver 127.0.0.53\n"); fs::remove(helper); },
       diagnostic::actionConfigDNS, {}, "修改系统 DNS 失败：DNS 配置助手不存在，请重新安装最新版客户端"},
      {"report", storeAccount, network::actionReport, {}, "已上报网络信息"},
      {"report without a sub-client", [] {}, network::actionReport, {}, "网络信息上报失败：缺少客户端 ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)state::clearAccountFiles();
    (void)base::removeFile(runtime::paths().logFile);
    g_connectError.clear();
    c.prepare();
    run(c.action, c.form);
    const std::string log = base::readFile(runtime::paths().logFile).value_or("");
    EXPECT_THAT(log, testing::MatchesRegex("\\[[0-9-]{10} [0-9:]{8}\\] [^\n]*\n")) << log;
    EXPECT_EQ(log.substr(std::min(log.size(), std::size_t{22})), c.line + "\n");
    for (const char* secret : {kPassword, "wrong", "vk-s3cret"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  diagnostic::setResolvConfPathForTest(settings::kResolvConf);
  unsetenv("QUORVELAN_RESOLV_CONF");
}

TEST_F(AccountActions, AccountViewSelectsByExactText) {
  g_answer = R"({"status":1,"ad":"<b>hi</b><script>x()</script>",)"
             R"("clients":[{"Id":7,"ExpireTime":"2027"},{"Id":8}],"info":[{"id":7},{"id":12}]})";
  struct Case { const char* stored; bool selected; };
  const Case cases[] = {{"7", true}, {"007", false}, {" 7", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    page::PageData page;
    page.Config.Username = "u";
    page.Config.Password = "p";
    page.Config.ClientID = c.stored;
    fillAccountView(page);
    ASSERT_EQ(page.Clients.size(), 3u);  // 7 once (from clients), 8, 12
    EXPECT_EQ(page.Clients[2].ClientID(), 12);
    EXPECT_EQ(page.SelectedClient.ClientID() == 7, c.selected);
    EXPECT_EQ(page.AdHTML.find("script"), std::string::npos);
    EXPECT_NE(page.AdHTML.find("hi"), std::string::npos);
  }
  page::PageData noPassword;
  noPassword.Config.Username = "u";
  noPassword.Clients.resize(1);
  fillAccountView(noPassword);
  EXPECT_EQ(noPassword.Clients.size(), 1u);
  EXPECT_TRUE(noPassword.AdHTML.empty());
}

// A page view logged in to the service every time, whatever asked for it.
TEST_F(AccountActions, TheAccountViewIsReusedForAMinuteOfTheSameAccount) {
  std::atomic<int>& calls = g_apiCalls;
  auto view = [](const char* user) {
    page::PageData page;
    page.Config.Username = user;
    page.Config.Password = "p";
    page.Config.ClientID = "9";
    fillAccountViewAndNetwork(page);
    return page;
  };
  for (int i = 0; i < 5; ++i) {
    const page::PageData page = view("u");
    ASSERT_EQ(page.Clients.size(), 2u);
    EXPECT_EQ(page.SelectedClient.DisplayName(), "nine");
  }
  EXPECT_EQ(calls, 1);
  // Another account's view is never the one kept.
  EXPECT_EQ(view("someone else").SelectedClient.DisplayName(), "nine");
  EXPECT_EQ(calls, 2);
  // A login asks afresh, and so does the view after it.
  (void)login({{"username", "u"}, {"password", "p"}, {"client_id", "9"}});
  const int afterLogin = calls;
  (void)view("u");
  EXPECT_EQ(calls, afterLogin + 1);
  // An account switch forgets it with the rest of the account.
  EXPECT_TRUE(forgetView());
  (void)view("u");
  EXPECT_EQ(calls, afterLogin + 2);
}

TEST_F(AccountActions, AccountViewAndVoteAreUnderWayTogether) {
  // A second stand-in is the echo service. Each of the two answers waits
  // (15 s at most, within both calls' own time limits) until the other
  // request has arrived too, so the page gets its public address and its
  // sub-clients only when both were under way together; one after the
  // other, the first answer would arrive after the wait and the meeting
  // would not have happened.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool met = false;
  auto meet = [&] {
    std::unique_lock lock(m);
    const int me = ++arrived;
    cv.notify_all();
    const bool together = cv.wait_for(lock, std::chrono::seconds(15), [&] { return arrived >= 2; });
    if (me == 1) met = together;  // the first to arrive saw the other come while it waited
  };
  TestServer slow([&](httplib::Server& s) {
    s.Get("/api/smartdnsclientservers", [&](const httplib::Request&, httplib::Response& res) {
      meet();
      res.set_content(g_answer, "application/json");
    });
  });
  TestServer echo([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      meet();
      res.set_content("203.0.113.7\n", "text/plain");
    });
  });
  runtime::setAPIBasesForTest({slow.base()});
  network::setEchoServicesForTest({echo.base()});
  network::setEchoTimeoutMsForTest(30000);  // the echo may wait for the meeting
  unsetenv("QUORVELAN_SKIP_PUBLIC_IP");

  page::PageData page;
  page.Config.Username = "u";
  page.Config.Password = "p";
  page.Config.ClientID = "9";
  fillAccountViewAndNetwork(page);
  network::resetEchoForTest();
  setenv("QUORVELAN_SKIP_PUBLIC_IP", "1", 1);

  EXPECT_TRUE(met);
  ASSERT_EQ(page.Clients.size(), 2u);  // 9 and 4; 0 is no sub-client
  EXPECT_EQ(page.SelectedClient.ClientID(), 9);
  EXPECT_EQ(page.Network.PublicIP, "203.0.113.7");
  EXPECT_EQ(page.Network.NATType, "Cone NAT (推测)");

  // Without an account only the snapshot is taken.
  page::PageData loggedOut;
  fillAccountViewAndNetwork(loggedOut);
  EXPECT_TRUE(loggedOut.Clients.empty());
  EXPECT_EQ(loggedOut.Network.NATType, "Unknown");
}

}  // namespace
}  // namespace account
