/*
 * Drives the alert actions and the section's contribution through the program's request tables,
 * then compares the page's message, the stored settings and the activity log. A post builds a
 * form, runs the matching action on a fresh page and returns that page, while the settings stay in
 * the store between posts of one test. Test sends go to receivers on the local machine.
 */
#include "alert/actions.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "alert/store.h"
#include "alert/test_receiver.h"
#include "app/registry.h"
#include "runtime/paths.h"
#include "test_paths.h"

namespace alert {
namespace {

using testing::Receiver;

// The made-up parts a receiver's address or its keys carry: none of them
// may reach the activity log, whether the add was taken or refused.
constexpr char kToken[] = "7f6J9mQFSRKWmcrmr";
constexpr char kSign[] = "SECd00dfeedSIGN";
constexpr char kDevice[] = "BarkDev1ceKEY";

// Each test gets its own temporary directory for the settings and the log, so channels added in
// one test are not seen by the next.
class AlertActions : public ::testing::Test {
 protected:
  // Runs the action of that name as the request cycle would: through the
  // program's wiring, with a fresh page.
  page::PageData post(std::string_view action, std::initializer_list<std::pair<const char*, std::string>> fields) {
    page::Form form;
    form.add("action", std::string(action));
    for (const auto& [name, value] : fields) form.add(name, value);
    form.markBodyEnd();
    page::PageData page;
    // An action missing from the table runs nothing and leaves the page empty, so the check of its
    // message fails.
    for (const page::ActionEntry& entry : app::requestTables().actions) {
      if (entry.name == action) entry.run(form, state::Config{}, page);
    }
    return page;
  }
  std::string log() { return testutil::readFile(runtime::paths().logFile); }
  void expectNoSecretLogged() {
    // The whole values are searched for, because the log may show the last four characters of a
    // channel's key, as "eKEY" for the Bark device here.
    for (const char* secret : {kToken, kSign, kDevice}) EXPECT_EQ(log().find(secret), std::string::npos) << log();
  }

  // The order of these two matters: paths_ is built from dir_ and must be undone before the
  // directory goes away.
  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
};

// Each kind takes the fields it uses and no other; a value the store
// refuses comes back as its own sentence, with nothing saved.
TEST_F(AlertActions, AddTakesEachKindsFieldsOrRefusesWithTheStoresWords) {
  const std::string token(kToken);
  struct Case {
    const char* kind;
    std::string url;
    std::string deviceKey;
    std::string secret;
    const char* error;  // empty: taken
    // What the store must hold for a channel that is taken; a refused case leaves it at its
    // default, and it is not looked at.
    Channel stored = {};
  };
  // The taken rows fill in fields their kind does not use, such as the device key for wecom, and
  // expect them to be gone from the stored channel. Blanks around a value are trimmed, but one
  // inside the signing secret is refused.
  const Case cases[] = {
      {"wecom", " https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + token + "\n", kDevice, kSign, "",
       {"", Kind::wecom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + token, "", ""}},
      {"dingtalk", "https://oapi.dingtalk.com/robot/send?access_token=" + token, "", kSign, "",
       {"", Kind::dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=" + token, "", kSign}},
      {"feishu", "https://open.feishu.cn/open-apis/bot/v2/hook/" + token, kDevice, "", "",
       {"", Kind::feishu, "https://open.feishu.cn/open-apis/bot/v2/hook/" + token, "", ""}},
      {"bark", "https://api.day.app", kDevice, kSign, "", {"", Kind::bark, "https://api.day.app", kDevice, ""}},
      {"ntfy", "https://ntfy.sh/" + token, "", "", "", {"", Kind::ntfy, "https://ntfy.sh/" + token, "", ""}},
      {"webhook", "http://192.168.1.5:8123/hook/" + token, "", "", "",
       {"", Kind::webhook, "http://192.168.1.5:8123/hook/" + token, "", ""}},
      {"wecom", "http://qyapi.weixin.qq.com/send?key=" + token, "", "", "地址必须以 https:// 开头；局域网或本机的接收端可以用 http://"},
      {"dingtalk", "https://oapi.dingtalk.com/robot/send?access_token=" + token, "", std::string("SEC ") + kSign,
       "签名密钥只能是最多 128 个英文字母、数字或符号，不能有空格"},
      {"feishu", "  ", "", kSign, "请填写地址"},
      {"bark", "https://api.day.app", "", "", "请填写 Bark 设备密钥"},
      {"ntfy", "https://ntfy.sh/", "", "", "ntfy 地址要带主题，例如 https://ntfy.sh/你的主题"},
      {"webhook", "https://owner:" + token + "@hooks.example.com/x", "", "", "地址里不能带用户名或密码（@ 之前的部分）"},
      {"telegram", "https://api.telegram.org/bot" + token, "", "", "请选择提醒渠道的类型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.url);
    // Read anew for each case, because the channels taken so far pile up in the store during the
    // loop.
    const std::vector<Channel> before = loadSettings().channels;
    const page::PageData page =
        post("alert_add", {{"kind", c.kind}, {"url", c.url}, {"device_key", c.deviceKey}, {"secret", c.secret}});
    std::vector<Channel> after = loadSettings().channels;
    if (*c.error == '\0') {
      EXPECT_EQ(page.Message, "已添加提醒渠道");
      EXPECT_EQ(page.MessageType, "");
      ASSERT_EQ(after.size(), before.size() + 1);
      Channel added = after.back();
      // The store gives the id, which the table cannot know, so it is cleared before the
      // comparison.
      added.id.clear();
      EXPECT_EQ(added, c.stored);
    } else {
      EXPECT_EQ(page.Message, c.error);
      EXPECT_EQ(page.MessageType, "error");
      // The comparison covers the ids too, so a refusal may neither add a channel nor rewrite the
      // ones already there.
      EXPECT_EQ(after, before);
    }
    expectNoSecretLogged();
  }
  // A taken channel is logged by its kind and the end of its key, a refused one by its kind and
  // the store's sentence.
  EXPECT_NE(log().find("已添加提醒渠道：Bark …"), std::string::npos) << log();
  EXPECT_NE(log().find("添加提醒渠道失败：Bark：请填写 Bark 设备密钥"), std::string::npos) << log();
}

TEST_F(AlertActions, RemoveTakesOnlyTheNamedChannel) {
  ASSERT_TRUE(post("alert_add", {{"kind", "bark"}, {"url", "https://api.day.app"}, {"device_key", kDevice}}).Message ==
              "已添加提醒渠道");
  ASSERT_TRUE(post("alert_add", {{"kind", "ntfy"}, {"url", std::string("https://ntfy.sh/") + kToken}}).Message ==
              "已添加提醒渠道");
  // The ids come from the store, since the page's answer to an add does not carry them.
  const std::vector<Channel> both = loadSettings().channels;

  const page::PageData removed = post("alert_remove", {{"id", both[0].id}});
  EXPECT_EQ(removed.Message, "已删除");
  EXPECT_EQ(removed.MessageType, "");
  EXPECT_EQ(loadSettings().channels, std::vector<Channel>{both[1]});

  // An id that was already removed and an empty one must end alike: an error, and the other
  // channel untouched.
  for (const std::string& id : {both[0].id, std::string()}) {
    const page::PageData again = post("alert_remove", {{"id", id}});
    EXPECT_EQ(again.Message, "找不到这个提醒渠道，请刷新页面");
    EXPECT_EQ(again.MessageType, "error");
  }
  EXPECT_EQ(loadSettings().channels, std::vector<Channel>{both[1]});
  EXPECT_NE(log().find("已删除提醒渠道：Bark …"), std::string::npos) << log();
  expectNoSecretLogged();
}

// An unticked box is off; the minutes must be a whole number from 1 to
// 1440, or nothing changes.
TEST_F(AlertActions, EventSwitchesAndTheirMinutes) {
  // Three boxes are left out of the form, and a field that is not there reads as empty and is
  // stored as off. The blanks around 12 are trimmed.
  const page::PageData saved =
      post("alert_events", {{"event_down", "1"}, {"event_recovered", "1"}, {"event_expiry", "1"}, {"down_minutes", " 12 "}});
  EXPECT_EQ(saved.Message, "已保存");
  const Settings stored = loadSettings();
  EXPECT_EQ(stored.downMinutes, 12);
  const std::map<std::string, bool, std::less<>> want = {{"down", true},     {"all_down", false}, {"recovered", true},
                                                         {"refused", false}, {"gave_up", false},  {"expiry", true}};
  EXPECT_EQ(stored.events, want);
  // The closed switches are listed in the page's order; the stored map is sorted by name and would
  // put gave_up before refused.
  EXPECT_NE(log().find("已保存提醒设置：断线 12 分钟后提醒，已关闭：全部节点断线、密钥或登录被拒绝、进程守护停止重连"),
            std::string::npos)
      << log();

  // Text that is no whole number, such as "5.5", or that overflows an int, such as "99999999999",
  // becomes 0 in the action and so meets the same refusal as "0" itself.
  for (const char* minutes : {"0", "1441", "-3", "abc", "", "5.5", "99999999999"}) {
    SCOPED_TRACE(minutes);
    const page::PageData refused = post("alert_events", {{"event_all_down", "1"}, {"down_minutes", minutes}});
    EXPECT_EQ(refused.Message, "断线提醒的分钟数必须在 1 到 1440 之间");
    EXPECT_EQ(refused.MessageType, "error");
    // The refused form ticks a different set of boxes than the stored one, so switches saved in
    // spite of bad minutes would show here.
    EXPECT_EQ(loadSettings(), stored);
  }
  // The upper bound itself is allowed. No box is ticked in this form, and switching everything off
  // is accepted too.
  EXPECT_EQ(post("alert_events", {{"down_minutes", "1440"}}).Message, "已保存");
  EXPECT_EQ(loadSettings().downMinutes, 1440);
}

// The test send goes at once to the stored channel's receiver (loopback
// here) and the page says what it answered, its secrets masked.
TEST_F(AlertActions, TestSendShowsTheReceiversAnswer) {
  // Both receivers answer HTTP 200, so only the errcode in the body tells success from refusal.
  // The second repeats the token in its words, which the page must show as "****".
  const Receiver accepting(Receiver::ok(200, "{\"errcode\":0}"));
  const Receiver refusing(Receiver::ok(
      200, std::string("{\"errcode\":93000,\"errmsg\":\"invalid webhook url, key=") + kToken + "\"}"));
  for (const Receiver* r : {&accepting, &refusing}) {
    ASSERT_EQ(post("alert_add", {{"kind", "wecom"}, {"url", r->base() + "/cgi-bin/webhook/send?key=" + kToken}}).Message,
              "已添加提醒渠道");
  }
  // The channels are stored in the order they were added, so index 0 belongs to the accepting
  // receiver and index 1 to the refusing one.
  const std::vector<Channel> channels = loadSettings().channels;
  struct Case {
    std::string id;
    const char* message;
    const char* type;
  };
  const Case cases[] = {
      {channels[0].id, "已发送", ""},
      {channels[1].id, "发送失败：invalid webhook url, key=****（错误码 93000）", "error"},
      {"gone", "发送失败：找不到这个提醒渠道", "error"},
  };
  for (const Case& c : cases) {
    const page::PageData page = post("alert_test", {{"id", c.id}});
    EXPECT_EQ(page.Message, c.message) << c.id;
    EXPECT_EQ(page.MessageType, c.type) << c.id;
  }
  // One request each: the unknown id "gone" must not have caused a send to either receiver.
  ASSERT_EQ(accepting.arrived().size(), 1u);
  EXPECT_EQ(accepting.arrived()[0].method, "POST");
  // The real key must reach the receiver; masking applies to what is shown, not to what is sent.
  EXPECT_EQ(accepting.arrived()[0].target, std::string("/cgi-bin/webhook/send?key=") + kToken);
  EXPECT_NE(accepting.arrived()[0].body.find("Quorvelan 测试提醒"), std::string::npos);
  EXPECT_EQ(refusing.arrived().size(), 1u);
  expectNoSecretLogged();
}

// What the page gets to show: the kind and the end of the address, whether
// a key is set, and every switch with its state.
TEST_F(AlertActions, TheSectionsDataHoldsNoSecret) {
  ASSERT_TRUE(addChannel({"", Kind::dingtalk, std::string("https://oapi.dingtalk.com/robot/send?access_token=") + kToken,
                          "", kSign}));
  // Only gave_up is given here, and the list expected below shows that a switch missing from the
  // stored map counts as on.
  ASSERT_TRUE(saveEventSettings({{"gave_up", false}}, 30));
  page::PageData page;
  // A refused add leaves its kind on the page so that the form can keep the choice; filling the
  // section must not clear it.
  page.Alerts.AddKind = "bark";
  // The contribution is looked up in the table, so one that is not registered leaves Shown false
  // and fails the test.
  for (page::ContributionFn fill : app::requestTables().contributions) {
    if (fill == fillAlerts) fill(page);
  }
  const page::AlertsInfo& a = page.Alerts;
  EXPECT_TRUE(a.Shown);
  ASSERT_EQ(a.Channels.size(), 1u);
  EXPECT_EQ(a.Channels[0].Label, "钉钉");
  // The tail is the last four characters of the whole address, here the end of the token.
  EXPECT_EQ(a.Channels[0].Address, "https://oapi.dingtalk.com/…oken");
  EXPECT_TRUE(a.Channels[0].HasSecret);
  EXPECT_FALSE(a.Channels[0].HasDeviceKey);
  EXPECT_FALSE(a.Full);
  EXPECT_EQ(a.AddKind, "bark");
  EXPECT_EQ(a.DownMinutes, 30);
  // A vector rather than a map, so that the order of the switches is compared as well as their
  // states.
  std::vector<std::pair<std::string, bool>> events;
  for (const page::AlertEventInfo& e : a.Events) events.emplace_back(e.Name, e.On);
  const std::vector<std::pair<std::string, bool>> want = {{"down", true},    {"all_down", true}, {"recovered", true},
                                                          {"refused", true}, {"gave_up", false}, {"expiry", true}};
  EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace alert
