/*
 * Checks the values and markup that a PageData turns into: the accessors choosing between a
 * sub-client's two spellings, the template functions eqID and initial, and the HTML of renderPage,
 * beside the JSON and tag of the status view. The rendering tests share a fixture whose page_
 * starts logged out and disconnected; a test changes fields, renders, and searches the result for
 * byte-exact pieces, so a changed attribute order or blank in the template fails here. Within one
 * test page_ keeps its changes from one render to the next, so later steps clear or overwrite what
 * earlier ones set. Absence checks use short pieces of markup, so that any form of the unwanted
 * element is caught.
 */
#include "frame/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "alert/actions.h"
#include "alert/store.h"
#include "frame/page_assets.h"
#include "frame/status_view.h"
#include "runtime/paths.h"
#include "test_paths.h"

namespace frame {
namespace {

// The id is ID when that is above zero, otherwise IDLower, even a negative one: -2 and -5 give -5.
// The texts take the first spelling unless it is blank, then the second, and come back with their
// own blanks. A display name with both remarks blank is built from the chosen id, as in 客户端 15 for
// ID 0 and id 15.
TEST(ClientInfoTest, ChoosesBetweenTheTwoSpellings) {
  struct Case {
    const char* name;
    page::ClientInfo client;
    std::int64_t id;
    const char* displayName;
    const char* expire;
    const char* hostHost;
    const char* https;
  };
  // Sets the three pairs most rows vary. The host and HTTPS fields keep their defaults, which the
  // rows expect to read as empty text.
  auto make = [](std::int64_t id, std::int64_t idLower, const char* remark, const char* remarkLower,
                 const char* expire, const char* expireLower) {
    page::ClientInfo c;
    c.ID = id;
    c.IDLower = idLower;
    c.Remark = remark;
    c.RemarkLower = remarkLower;
    c.ExpireTime = expire;
    c.ExpireTimeLower = expireLower;
    return c;
  };
  // Built apart because make does not take the address fields. HostHost holds a single blank and
  // so gives way to HostHostLower, while HTTPS has text and wins with the blanks around it kept.
  page::ClientInfo hosts = make(3, 0, "", "", "", "");
  hosts.HostHost = " ";
  hosts.HostHostLower = "a.example:8080";
  hosts.HTTPS = " https://b.example ";
  hosts.HTTPSLower = "ignored";
  // Blank means more than ASCII spaces: a tab and the wide space U+3000 count too, so the row with
  // those two remarks ends at the name built from the id. In the blank expiry row the first text
  // has two spaces and the second three; three are expected, which tells that the second spelling
  // was returned as it stands and not replaced by an empty text.
  const Case cases[] = {
      {"Id 0 falls back to id", make(0, 15, "", "", "", ""), 15, "客户端 15", "", "", ""},
      {"Id above 0 wins", make(7, 15, "", "", "", ""), 7, "客户端 7", "", "", ""},
      {"negative id kept", make(-2, -5, "", "", "", ""), -5, "客户端 -5", "", "", ""},
      {"blank remarks", make(15, 0, " \t", "\u3000", "", ""), 15, "客户端 15", "", "", ""},
      {"Remark untrimmed", make(1, 0, " 书房 ", "lower", "", ""), 1, " 书房 ", "", "", ""},
      {"remark when Remark blank", make(1, 0, "  ", " 客厅", "", ""), 1, " 客厅", "", "", ""},
      {"ExpireTime wins", make(1, 0, "", "", "2025-01-01 ", "2026"), 1, "客户端 1", "2025-01-01 ", "", ""},
      {"blank ExpireTime gives expire_time blanks", make(1, 0, "", "", "  ", "   "), 1, "客户端 1", "   ", "",
       ""},
      {"host and https", hosts, 3, "客户端 3", "", "a.example:8080", " https://b.example "},
  };
  for (const Case& c : cases) {
    // The expectations below do not stop the loop, so the row's name is what ties a failure to its
    // case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.client.ClientID(), c.id);
    EXPECT_EQ(c.client.DisplayName(), c.displayName);
    EXPECT_EQ(c.client.DisplayExpireTime(), c.expire);
    EXPECT_EQ(c.client.DisplayHostHost(), c.hostHost);
    EXPECT_EQ(c.client.DisplayHTTPS(), c.https);
  }
}

// The text is compared with the decimal spelling of the id after trimming, and is not parsed as a
// number. That is why 012 and +12 do not equal 12 although they have the same value, and why an
// empty text does not equal 0. Parsing instead would make an unset id match a sub-client numbered
// 0.
TEST(PageFunctionsTest, EqIDComparesDecimalWithTrimmedText) {
  struct Case {
    std::int64_t id;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {12, "12", true},   {12, " 12\t", true}, {12, "\u300012\u3000", true},
      {12, "012", false}, {12, "+12", false},  {12, "12a", false},
      {-3, "-3", true},   {0, "", false},      {0, "0", true},
      {15, "1 5", false},
  };
  for (const Case& c : cases) {
    // The brackets make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE(std::to_string(c.id) + " vs [" + c.text + "]");
    EXPECT_EQ(eqID(c.id, c.text), c.want);
  }
}

// Blanks are trimmed first, U+3000 included, then one whole character is taken, not one byte: 张三
// gives the three bytes of 张. Text with nothing left after trimming gives N, so the avatar is not
// left empty.
TEST(PageFunctionsTest, InitialIsFirstCharacterUpperCased) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The results are single characters by rule: the upper-casing maps one code point to one code
  // point, so a letter whose upper case would need two stays as it is. The last two rows show that
  // a digit passes through unchanged and that an invalid byte still yields valid UTF-8.
  const Case cases[] = {
      {"alice", "A"},
      {"  bob ", "B"},
      {"\u3000carol", "C"},
      {"", "N"},
      {" \t ", "N"},
      {"张三", "张"},
      {"élan", "É"},
      {"ǆemal", "Ǆ"},   // simple mapping: U+01C6 upper-cases to U+01C4
      {"ßtraße", "ß"},  // no simple upper-case mapping (full mapping is "SS")
      {"\xff!", "\xef\xbf\xbd"},  // an invalid byte reads as U+FFFD
      {"9lives", "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(initial(c.text), c.want);
  }
}

// --- rendering -------------------------------------------------------------

std::size_t count(std::string_view haystack, std::string_view needle) {
  // Matches do not overlap, since the search resumes behind the one just found: aa is counted
  // twice in aaaa. The needle must not be empty, because an empty one matches without moving the
  // position and the loop would not end.
  std::size_t n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// GoogleTest builds a new fixture object for each test, so changes to page_ do not reach another
// test, whatever order they run in.
class RenderPageTest : public ::testing::Test {
 protected:
  // A dash stands for a time that is not known. The page treats it as a value of its own: with
  // DisconnectTime at the dash the duration box asks the user to press the connect button instead
  // of showing a time.
  RenderPageTest() {
    page_.Title = "Quorvelan";
    page_.Version = "7.5";
    page_.Status = "未连接";
    page_.DisconnectTime = "-";
    page_.ReportTime = "-";
  }

  // The stored sub-client id matters as much as the user name: clearing ClientID alone is enough
  // to take the alert section off the page again. It is text, not a number, so tests can also give
  // it blanks or markup.
  void logIn() {
    page_.Config.Username = "alice";
    page_.Config.ClientID = "15";
  }

  // The context is fixed so that expected strings can spell it out. The nonce has the characters
  // +, / and = to show that they reach the attribute unchanged, and the path lies well below the
  // root so that a form or asset pointing at the bare root stands out.
  std::string render() {
    std::string out;
    renderPage(out, page_, {"nonce+/=", "/cgi/ThirdParty/quorvelan/index.cgi", false});
    return out;
  }

  // Expiry and address fields stay at their defaults; tests that need them set them on
  // page_.SelectedClient, which is a value of its own and does not follow changes in Clients.
  static page::ClientInfo client(std::int64_t id, const char* remark) {
    page::ClientInfo c;
    c.ID = id;
    c.Remark = remark;
    return c;
  }

  page::PageData page_;
};

// Besides the dialog's texts this checks what must be absent for a logged-out visitor, and then
// that whatever the page loads or posts to goes through the configured path.
TEST_F(RenderPageTest, LoggedOutShowsOnlyTheLoginDialog) {
  const std::string html = render();
  EXPECT_NE(html.find("<title>Quorvelan</title>"), std::string::npos);
  EXPECT_NE(html.find("<body class=\"login-open\">"), std::string::npos);
  EXPECT_NE(html.find("class=\"modal login-modal show\""), std::string::npos);
  EXPECT_NE(html.find("专业内网穿透 | 端口映射 | 域名转发 | IPv6直连 v7.5"), std::string::npos);
  EXPECT_NE(html.find("id=\"openLogin\" class=\"btn\">登录账号</button>"), std::string::npos);
  EXPECT_NE(html.find("正在登录并连接服务器"), std::string::npos);
  EXPECT_NE(html.find("placeholder=\"请输入用户名\" required autocomplete=\"username\""), std::string::npos);
  EXPECT_NE(html.find("placeholder=\"请输入密码\" required autocomplete=\"current-password\""),
            std::string::npos);
  EXPECT_NE(html.find("name=\"remember_password\" value=\"1\" checked> 保存账号密码"), std::string::npos);
  EXPECT_NE(html.find("🌐 一键配置阿里云DNS，解决客户端无法连接问题"), std::string::npos);
  EXPECT_NE(html.find("<div>正在检测网络...</div>"), std::string::npos);
  EXPECT_NE(html.find("id=\"loginSubmit\" class=\"btn\">登录并连接</button>"), std::string::npos);
  // Closing the dialog exists only for a logged-in user.
  EXPECT_EQ(html.find("title=\"关闭\""), std::string::npos);
  EXPECT_EQ(html.find("取消"), std::string::npos);
  EXPECT_EQ(html.find("data-logged-in=\"true\""), std::string::npos);
  // No account sections and no message box without a message.
  EXPECT_EQ(html.find("name=\"client_id\""), std::string::npos);
  EXPECT_EQ(html.find("连接状态"), std::string::npos);
  EXPECT_EQ(html.find("网络信息"), std::string::npos);
  EXPECT_EQ(html.find("class=\"msg"), std::string::npos);
  EXPECT_EQ(html.find("data-login-transition=\"true\""), std::string::npos);
  // The platform serves the page below its own CGI path: the forms post to
  // the path the server was given, and nothing else points at the root.
  EXPECT_EQ(count(html, "method=\"post\" action=\"/cgi/ThirdParty/quorvelan/index.cgi\">"), 2u);
  // The two forms counted above match this shorter piece as well. The same total therefore means
  // that there is no further form with an absolute address.
  EXPECT_EQ(count(html, "action=\"/"), 2u);
  // The stylesheet and script are the program's own, named by this build's
  // hashes; nothing else points at an absolute path.
  const std::span<const PageAsset> assets = pageAssets();
  // The order of the assets is relied on below and in the transition test: the stylesheet is at 0,
  // the main script at 1 and the early script at 2. This has to be an ASSERT, as going on with
  // fewer entries would index past the end of the span.
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_EQ(count(html, "<link rel=\"stylesheet\" href=\"/cgi/ThirdParty/quorvelan/index.cgi?asset=" +
                            std::string(assets[0].name) + "\">"),
            1u);
  // Skips the stylesheet; the two scripts must both carry the nonce, since the content policy
  // allows scripts by it and would refuse one without it.
  for (const PageAsset& script : assets.subspan(1)) {
    EXPECT_EQ(count(html, "<script src=\"/cgi/ThirdParty/quorvelan/index.cgi?asset=" + std::string(script.name) +
                              "\" nonce=\"nonce+/=\"></script>"),
              1u);
  }
  // The early script comes before the stylesheet, the main one at the end.
  EXPECT_LT(html.find(assets[2].name), html.find(assets[0].name));
  // The comparison can rely on the script's name being there, because the loop above counted it
  // once. On its own a missing name would give npos, the largest position, and would pass as
  // greater.
  EXPECT_GT(html.find(assets[1].name), html.find("id=\"loginModal\""));
  EXPECT_EQ(count(html, "href=\"/"), 1u);
  EXPECT_EQ(count(html, "src=\"/"), 2u);
  EXPECT_EQ(count(html, "<style"), 0u);
  // Together with the two src matches this rules out an inline script: a third script element
  // would raise this count but not the other.
  EXPECT_EQ(count(html, "<script"), 2u);
  EXPECT_TRUE(html.ends_with("</html>\n"));
}

// Covers the account summary, the settings, the status of a disconnected client and the network
// section, with some values given and others left out to see their placeholders.
TEST_F(RenderPageTest, LoggedInShowsSummaryStatusAndNetwork) {
  logIn();
  // AutoStart keeps its default, which shows as checked. Turning off just this one gives the two
  // boxes different states, so a template that mixed them up would fail.
  page_.Config.AutoDaemon = false;
  // Several addresses are joined with a comma and a blank into one value. The public address and
  // IPv6 are left unset and must each show a dash.
  page_.Network.PrivateIPs = {"192.168.1.20", "10.0.0.3"};
  page_.Network.NATType = "Full Cone";
  page_.ReportTime = "2024-03-05 07:08:09";
  const std::string html = render();
  EXPECT_NE(html.find("<body data-logged-in=\"true\">"), std::string::npos);
  // The quote directly after login-modal matters: when the dialog is open the class list goes on
  // with show, so this matches the closed dialog alone.
  EXPECT_NE(html.find("class=\"modal login-modal\""), std::string::npos);
  EXPECT_NE(html.find("<div class=\"avatar\" aria-hidden=\"true\">A</div>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"account-name\">alice</div>"), std::string::npos);
  EXPECT_NE(html.find("账号已登录"), std::string::npos);
  // Without the account's list, the stored sub-client is the only entry.
  EXPECT_NE(html.find("<option value=\"15\">客户端 15</option>"), std::string::npos);
  // This total holds because the alert section is off by default. Its kind selector brings options
  // of its own.
  EXPECT_EQ(count(html, "<option"), 1u);
  EXPECT_NE(html.find("name=\"auto_start\" value=\"1\" data-setting checked> 开机自动启动"), std::string::npos);
  EXPECT_NE(html.find("name=\"auto_daemon\" value=\"1\" data-setting> 进程守护"), std::string::npos);
  EXPECT_NE(html.find("data-action=\"switch_account\">切换账号</button>"), std::string::npos);
  EXPECT_NE(html.find("data-action=\"stop\">停止连接</button>"), std::string::npos);
  EXPECT_NE(html.find("data-action=\"start\">连接</button>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"value\">-</div><div class=\"value-note\">未检测到</div>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"badge off\">未连接</span>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"label\">内网IP</div><div class=\"value\">192.168.1.20, 10.0.0.3</div>"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"label\">公网IP</div><div class=\"value\">-</div>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"label\">IPv6</div><div class=\"value\">-</div>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"label\">NAT类型</div><div class=\"value\">Full Cone</div>"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"value\">暂不支持</div>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"value\">2024-03-05 07:08:09</div>"), std::string::npos);
  EXPECT_NE(html.find("🔴</span><span class=\"duration-label\">已断开</span><span class=\"value\">请点击连接按钮</span>"),
            std::string::npos);
  const std::string link = "<a href=\"http://" + std::string(runtime::siteHost()) +
                           "\" target=\"_blank\" rel=\"noopener noreferrer\">" + std::string(runtime::siteHost()) +
                           "</a>";
  // The link text and target both come from runtime::siteHost(), so the test follows the
  // configured host. Three is the total for the whole page; the two checks below pin down the
  // labels of two of them.
  EXPECT_EQ(count(html, link), 3u);
  EXPECT_NE(html.find("技术支持: " + link), std::string::npos);
  EXPECT_NE(html.find("官网：" + link), std::string::npos);
  EXPECT_NE(html.find("title=\"关闭\""), std::string::npos);
  EXPECT_NE(html.find("取消"), std::string::npos);
  // No expiry or access box without a selected sub-client.
  EXPECT_EQ(html.find("到期时间"), std::string::npos);
  EXPECT_EQ(html.find("公网访问地址"), std::string::npos);
}

// The option label is the id followed by the display name. A sub-client without a remark has a
// display name that is itself built from the id, hence 客户端 15 - 客户端 15. A listed id of 0 is
// printed like any other.
TEST_F(RenderPageTest, ListsSubClientsAndPreselectsTheStoredOne) {
  logIn();
  // The blanks must not keep the entry with id 15 from being preselected; the comparison trims
  // them, as eqID does.
  page_.Config.ClientID = " 15 ";
  page_.Clients = {client(7, "书房"), client(15, ""), client(0, "零")};
  // A copy: the expiry and address set next belong to the selection and leave Clients[1] as it
  // was. Only the second spelling of the expiry is filled, so the date reaches the page through
  // the fallback.
  page_.SelectedClient = page_.Clients[1];
  page_.SelectedClient.ExpireTimeLower = "2025-12-31";
  page_.SelectedClient.HTTPS = "https://nas.example";
  const std::string html = render();
  EXPECT_NE(html.find("<option value=\"7\">客户端 7 - 书房</option>"), std::string::npos);
  EXPECT_NE(html.find("<option value=\"15\" selected>客户端 15 - 客户端 15</option>"), std::string::npos);
  EXPECT_NE(html.find("<option value=\"0\">客户端 0 - 零</option>"), std::string::npos);
  EXPECT_EQ(count(html, "<option"), 3u);
  EXPECT_NE(html.find("<span class=\"label\">到期时间</span><span>2025-12-31</span>"), std::string::npos);
  EXPECT_NE(html.find("公网访问地址"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"address-label\">HTTPS: </span><a class=\"address-link\" "
                      "data-href=\"https://nas.example\" href=\"https://nas.example\""),
            std::string::npos);
  // HTTPS: does not contain this text, because of the S before the colon, so the check does find
  // out whether an HTTP row was drawn for an address that was not given.
  EXPECT_EQ(html.find("HTTP: "), std::string::npos);
}

// Presence is left at its defaults here, so the badge and the duration come from Connected, Status
// and ConnectDuration. The start in Unix seconds goes into data-start next to the readable text.
TEST_F(RenderPageTest, ConnectedShowsLiveDuration) {
  logIn();
  page_.Connected = true;
  page_.Status = "已连接";
  page_.ConnectStartUnix = 1700000000;
  page_.ConnectDuration = "1小时 2分钟 3秒";
  page_.Network.P2PSupported = true;
  const std::string html = render();
  EXPECT_NE(html.find("<span class=\"badge on\">已连接</span>"), std::string::npos);
  EXPECT_NE(html.find("🟢</span><span class=\"duration-label\">已连接</span><span id=\"connectDuration\" "
                      "data-start=\"1700000000\" class=\"value\">1小时 2分钟 3秒</span>"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"value\">支持</div>"), std::string::npos);
  EXPECT_EQ(html.find("已断开"), std::string::npos);
}

// The summary counts a node as online just when its state is up: of up, connecting and down that
// makes 1/3. The badge still says connected, and the rows below it explain which nodes are not.
TEST_F(RenderPageTest, NodeRowsExplainTheBadgeAndExpiryWarns) {
  logIn();
  page_.Connected = true;
  page_.Status = "已连接";
  page_.SelectedClient.ExpireTime = "2026-03-13 12:00:00";
  page_.ExpireWarning = "3 天后到期";
  page_.ExpireWarningLevel = "soon";
  // The fields in order are address, state, reason and name. The rows are chosen so that a reason
  // occurs once and a name once, and the values hold markup and quotes because the address goes
  // both into an attribute and into text.
  page_.NodeLinks = {{"127.0.0.1:18024", "up", {}},
                     {"[::1]:8024", "connecting", "[W] <b>node</b> closed the connection"},
                     {"a\"b<c>:1", "down", {}, "华东 <1>"}};
  std::string html = render();
  EXPECT_NE(html.find("<span class=\"badge on\">已连接</span>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"linkSummary\" class=\"link-summary\">1/3 个节点在线</div>"), std::string::npos);
  EXPECT_NE(html.find("<li class=\"link-row\" data-node=\"127.0.0.1:18024\" data-link=\"up\"><span "
                      "class=\"node\">127.0.0.1:18024</span><span class=\"link up\">在线</span></li>"),
            std::string::npos);
  EXPECT_NE(html.find("data-node=\"[::1]:8024\" data-link=\"connecting\">"), std::string::npos);
  // The client's reason under its row, as text.
  EXPECT_NE(html.find("<span class=\"link connecting\">连接中</span><div class=\"link-reason\">[W] &lt;b&gt;node&lt;/b&gt; "
                      "closed the connection</div></li>"),
            std::string::npos);
  EXPECT_EQ(html.find("<b>node"), std::string::npos);
  const std::size_t reason = html.find("class=\"link-reason\"");
  // Searching on from one position behind the first match finds a second one if there is any.
  EXPECT_EQ(html.find("class=\"link-reason\"", reason + 1), std::string::npos) << "only the row with a reason has one";
  // A node's name stands before its address, where the service gave one;
  // both are escaped like any other value.
  EXPECT_NE(html.find("data-node=\"a&quot;b&lt;c&gt;:1\" data-link=\"down\"><span class=\"node\">华东 &lt;1&gt; · "
                      "a&quot;b&lt;c&gt;:1</span><span class=\"link down\">未运行</span>"),
            std::string::npos);
  EXPECT_NE(html.find("<span>2026-03-13 12:00:00</span><span class=\"expiry-warn soon\">3 天后到期</span>"),
            std::string::npos);

  // No tunnel recorded, no warning: the section is as it always was.
  page_.NodeLinks.clear();
  page_.ExpireWarning.clear();
  page_.ExpireWarningLevel.clear();
  // Rendered again from the same page_, still connected and with the expiry date in place, so what
  // disappears is due to the cleared fields alone. The last check leaves the class attribute open
  // and so matches a warning of any level.
  html = render();
  EXPECT_EQ(html.find("id=\"linkSummary\""), std::string::npos);
  EXPECT_EQ(html.find("data-link="), std::string::npos);
  EXPECT_EQ(html.find("class=\"expiry-warn"), std::string::npos);
}

// The same figures and hint in the page's rows and in the status view that
// the page polls; nothing for a node without a figure.
TEST_F(RenderPageTest, RoundTripsInTheRowsAndTheStatusView) {
  logIn();
  page_.Connected = true;
  page_.NodeLinks = {{"127.0.0.1:18024", "up", {}}, {"127.0.0.1:18025", "up", {}}, {"127.0.0.1:18026", "connecting", {}},
                     {"127.0.0.1:18027", "up", {}}};
  // Zero is a real figure, shown as below 1 ms, and must be told apart from no figure at all. The
  // third node is left without one to show that: its row goes straight from the address to the
  // state. Of 0, 240 and 18, just the 240 is far enough from the others to earn the hint.
  page_.NodeLinks[0].RttMs = 0;
  page_.NodeLinks[1].RttMs = 240;
  page_.NodeLinks[3].RttMs = 18;
  const std::string html = render();
  EXPECT_NE(html.find("127.0.0.1:18024</span><span class=\"link-rtt\">延迟 &lt;1 ms</span><span class=\"link up\">在线"
                      "</span></li>"),
            std::string::npos);
  EXPECT_NE(html.find("127.0.0.1:18025</span><span class=\"link-rtt\">延迟 240 ms</span><span class=\"link up\">在线"
                      "</span><div class=\"link-hint\">延迟明显高于其他节点</div></li>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("127.0.0.1:18026</span><span class=\"link connecting\">"), std::string::npos);
  EXPECT_EQ(html.find("link-hint\">", html.find("link-hint\">") + 1), std::string::npos) << "one hint";

  const std::string json = statusJson(page_);
  EXPECT_NE(json.find(R"({"node":"127.0.0.1:18024","link":"up","label":"在线","reason":"","name":"","rttMs":0,)"
                      R"("rttText":"延迟 \u003c1 ms"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("rttMs":240,"rttText":"延迟 240 ms","rttHint":"延迟明显高于其他节点"})"), std::string::npos);
  EXPECT_NE(json.find(R"({"node":"127.0.0.1:18026","link":"connecting","label":"连接中","reason":"","name":""})"),
            std::string::npos);
}

// A poll is answered 304 while its tag holds: whatever the view shows
// must move the tag, and nothing else may.
TEST_F(RenderPageTest, TheStatusTagMovesWithWhatTheViewShows) {
  logIn();
  page_.Connected = true;
  page_.Presence.State = "up";
  page_.Presence.Badge = "已连接";
  page_.Presence.DurationLabel = "已连接";
  page_.Presence.UpSince = 6000;
  page_.NodeLinks = {{"127.0.0.1:18024", "up", {}}, {"127.0.0.1:18025", "up", {}}};
  page_.NodeLinks[0].RttMs = 12;
  page_.History.Shown = true;
  // The window is one day long, 86400 seconds, and ends at 6060, which is a full minute (101 times
  // 60). The one span lasts 6060 - 2000 = 4060 seconds, the number given for the node below.
  page_.History.From = 6060 - 86400;
  page_.History.To = 6060;
  page_.History.Nodes = {{"127.0.0.1:18024", {{2000, 6060, "up"}}, 4060, 4060, 0, 0}};
  const page::PageData base = page_;
  const std::string tag = entityTag(statusJson(base));
  // Sixteen characters between two double quotes; the quotes are part of an HTTP entity tag and
  // have to be sent with it.
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(entityTag(statusJson(base)), tag) << "the same state, the same tag";

  // The lambdas capture nothing, which is what lets them convert to the plain function pointer.
  // Each makes one visible change. The round trip that appears is set to 0 on a node that had
  // none, so a view that treated the two alike would keep its tag and the poll would miss the
  // change.
  const struct {
    const char* name;
    void (*change)(page::PageData&);
  } cases[] = {
      {"a node's state", [](page::PageData& p) { p.NodeLinks[1].Link = "connecting"; }},
      {"a node's reason", [](page::PageData& p) { p.NodeLinks[1].Reason = "连接密钥被拒绝"; }},
      {"a round trip", [](page::PageData& p) { p.NodeLinks[0].RttMs = 13; }},
      {"a round trip appears", [](page::PageData& p) { p.NodeLinks[1].RttMs = 0; }},
      {"the duration's start", [](page::PageData& p) { p.Presence.UpSince = 6001; }},
      {"the duration's text", [](page::PageData& p) { p.Presence.DurationText = "3 分钟"; }},
      {"the service's flag", [](page::PageData& p) { p.ServiceView.Flag = "connected"; }},
      {"the badge", [](page::PageData& p) { p.Presence.Badge = "连接异常"; }},
      {"the next minute of the bars", [](page::PageData& p) {
         // Window and open span move on together by one minute, as they do when time passes with
         // the node still up: From and To rise by 60 and the span now ends at 6120, while its
         // start stays.
         p.History.From += 60;
         p.History.To += 60;
         p.History.Nodes[0].Spans[0].End += 60;
       }},
      {"an event", [](page::PageData& p) { p.History.Events.push_back({6050, "connected", "127.0.0.1:18024", "", "", 0, 0, 0, 0}); }},
  };
  // Starting with the unchanged state's tag makes the loop check two things at once: a change
  // moves the tag away from the base, and no two of the changes share one.
  std::vector<std::string> seen = {tag};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a fresh copy of the base, so the changes do not pile up and a new tag can be put
    // down to this one case.
    page::PageData changed = base;
    c.change(changed);
    const std::string t = entityTag(statusJson(changed));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), t), 0);
    seen.push_back(t);
  }
}

// The counterpart to the dash in the fixture: a real time takes the place of the request to press
// the button. No live counter is drawn while disconnected.
TEST_F(RenderPageTest, DisconnectTimeShownUnlessDash) {
  logIn();
  page_.DisconnectTime = "2024-03-05 07:08:09";
  const std::string html = render();
  EXPECT_NE(html.find("<span class=\"duration-label\">已断开</span><span class=\"value\">2024-03-05 07:08:09</span>"),
            std::string::npos);
  EXPECT_EQ(html.find("请点击连接按钮"), std::string::npos);
  EXPECT_EQ(html.find("id=\"connectDuration\""), std::string::npos);
}

// A message is drawn twice on the page, once in the login dialog and once outside it. An empty
// type counts as success.
TEST_F(RenderPageTest, MessageInBothBoxesInItsStyle) {
  struct Case {
    const char* type;
    const char* box;
  };
  // The login dialog's box is where a refused login shows; there an error
  // is announced as soon as the page appears.
  const Case cases[] = {{"error", "<div class=\"msg error\">连接失败</div>"},
                        {"error", "<div class=\"msg error\" role=\"alert\">连接失败</div>"},
                        {"", "<div class=\"msg success\">连接失败</div>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    page_.Message = "连接失败";
    page_.MessageType = c.type;
    const std::string html = render();
    // For an error the two boxes differ, as just the dialog's has the alert role, so either exact
    // string is found once. For success both are the same string and it is found twice. The next
    // line checks that the total is two either way.
    EXPECT_EQ(count(html, c.box), *c.type ? 1u : 2u);
    EXPECT_EQ(count(html, "<div class=\"msg"), 2u);
  }
}

// The page shows the tone it is handed and does not work it out from the nodes: the one node here
// is connecting, yet the tone all still gives the plain badge. Empty and all add no class, some
// and none add theirs. The note's element is there even when it has no text.
TEST_F(RenderPageTest, BadgeToneAndItsLineFollowThePageData) {
  logIn();
  page_.Connected = true;
  page_.Status = "已连接";
  page_.NodeLinks = {{"127.0.0.1:18024", "connecting", ""}};
  struct Case {
    const char* tone;
    const char* note;
    const char* badge;
  };
  const Case cases[] = {
      {"", "", "<span class=\"badge on\">已连接</span><span id=\"statusNote\" class=\"status-note\" role=\"status\"></span>"},
      {"all", "", "<span class=\"badge on\">已连接</span><span id=\"statusNote\" class=\"status-note\" role=\"status\"></span>"},
      {"some", "部分节点在线",
       "<span class=\"badge on tone-some\">已连接</span><span id=\"statusNote\" class=\"status-note\" "
       "role=\"status\">部分节点在线</span>"},
      {"none", "节点均未连上：<refused>",
       "<span class=\"badge on tone-none\">已连接</span><span id=\"statusNote\" class=\"status-note\" "
       "role=\"status\">节点均未连上：&lt;refused&gt;</span>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tone);
    page_.LinkTone = c.tone;
    page_.LinkToneNote = c.note;
    EXPECT_NE(render().find(c.badge), std::string::npos);
  }
}

TEST_F(RenderPageTest, AccessAddressesAreLinksWhereTheyReadAsOne) {
  logIn();
  struct Case {
    const char* address;
    const char* href;  // empty: no link
    const char* text;  // the link's content, break points included
  } cases[] = {
      {"https://nas.example:8443", "https://nas.example:8443", "https://<wbr>nas<wbr>.example<wbr>:8443<wbr>"},
      {"HTTP://A.example/x", "HTTP://A.example/x", "HTTP://<wbr>A<wbr>.example<wbr>/x<wbr>"},
      {"nas.example:8080", "http://nas.example:8080", "nas<wbr>.example<wbr>:8080<wbr>"},
      {" nas.example ", "http://nas.example", " nas<wbr>.example <wbr>"},
      {"javascript:alert(1)", "", "javascript<wbr>:alert(1)<wbr>"},
      {"ftp://nas.example", "", "ftp://<wbr>nas<wbr>.example<wbr>"},
      {"nas.example:80x", "", "nas<wbr>.example<wbr>:80x<wbr>"},
      {"a b.example", "", "a b<wbr>.example<wbr>"},
      {"https://", "", "https://<wbr>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Starts from an empty selection, so nothing but this case's address can produce the row.
    page_.SelectedClient = page::ClientInfo{};
    page_.SelectedClient.HostHost = c.address;
    const std::string html = render();
    // Picks the expected opening tag: with a target the address stands in both data-href and href,
    // without one the anchor has the class alone. For the entry with outer blanks the target is
    // trimmed, while the visible text keeps them.
    const std::string open = *c.href ? std::string("<a class=\"address-link\" data-href=\"") + c.href +
                                           "\" href=\"" + c.href + "\" target=\"_blank\" rel=\"noopener noreferrer\">"
                                     : std::string("<a class=\"address-link\">");
    EXPECT_NE(html.find("<span class=\"address-label\">HTTP: </span>" + open + c.text + "</a>"), std::string::npos)
        << html.substr(html.find("address-label"), 300);
    // The copy button carries the address as it was stored, blanks included and without an added
    // scheme, whether or not a link could be made of it.
    EXPECT_NE(html.find(std::string("data-copy=\"") + c.address + "\""), std::string::npos);
  }
}

// The badge, the duration box, the addresses and the buttons as the
// presence has them: after the owner's stop nothing reads as a working
// tunnel, and nothing offered does nothing.
TEST_F(RenderPageTest, TheOwnersStopLeavesNoWorkingLinkAndNoButtonThatDoesNothing) {
  logIn();
  page_.SelectedClient.HostHost = "nas.example:8080";
  // Once Presence is filled, its texts take the place of the ones derived from Connected and
  // Status in the badge, the note and the duration box. The state also becomes a class on the
  // badge and the box.
  page_.Presence.State = "stopped";
  page_.Presence.Badge = "已手动停止";
  page_.Presence.Note = "于 06:02 停止，进程守护已暂停；点击“连接”恢复";
  page_.Presence.DurationLabel = "已手动停止";
  page_.Presence.DurationText = "3 分钟前";
  page_.Presence.AddressNote = "隧道已手动停止，地址暂不可用";
  const std::string html = render();
  EXPECT_NE(html.find("<span class=\"badge off stopped\">已手动停止</span><span id=\"statusNote\" "
                      "class=\"status-note\" role=\"status\">于 06:02 停止，进程守护已暂停；点击“连接”恢复</span>"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"duration stopped\"><span aria-hidden=\"true\">⏸️</span><span "
                      "class=\"duration-label\">已手动停止</span><span class=\"value\">3 分钟前</span>"),
            std::string::npos);
  EXPECT_NE(html.find("<div id=\"access\" class=\"access unavailable\">"), std::string::npos);
  EXPECT_NE(html.find("<p id=\"addressNote\" class=\"address-note\">隧道已手动停止，地址暂不可用</p>"),
            std::string::npos);
  // That target= follows directly after data-href is the point of this check: the address stays in
  // the markup, but the anchor has no href to follow.
  EXPECT_NE(html.find("<a class=\"address-link\" data-href=\"http://nas.example:8080\" target="), std::string::npos)
      << "no href while the tunnel is stopped";
  EXPECT_NE(html.find("data-action=\"stop\" disabled"), std::string::npos);
  EXPECT_EQ(html.find("data-connected="), std::string::npos);
  EXPECT_EQ(html.find("id=\"connectDuration\""), std::string::npos);
}

// The line needs the flag and an expiry that is missing. The three renders go through flag set
// with nothing shown, flag set with an expiry, and flag cleared with nothing shown; the first
// alone has it.
TEST_F(RenderPageTest, WithoutAStoredPasswordALineSaysWhyExpiryAndAddressesAreMissing) {
  logIn();
  constexpr char kWhy[] = "未保存密码，无法获取到期时间与访问地址；重新登录并勾选“保存账号密码”即可显示";
  page_.NoStoredPassword = true;
  EXPECT_NE(render().find(kWhy), std::string::npos);
  // With what the line would explain shown after all (a kept view), no line.
  page_.SelectedClient.ExpireTime = "2027-12-31";
  EXPECT_EQ(render().find(kWhy), std::string::npos);
  page_.SelectedClient.ExpireTime.clear();
  page_.NoStoredPassword = false;
  EXPECT_EQ(render().find(kWhy), std::string::npos);
}

// The stored settings and the posted ones differ on purpose, with another name and both boxes the
// other way round, so each check tells which of the two the dialog was filled from.
TEST_F(RenderPageTest, RefusedLoginShowsWhatWasPostedButThePassword) {
  page_.Config.Username = "stored";
  page_.Config.RememberPassword = true;
  page_.Config.AutoStart = true;
  page_.Message = "账号或密码错误，请重新输入";
  page_.MessageType = "error";
  // Marks that a login was refused, then gives the posted name and the boxes for remembering the
  // password and for starting automatically. There is no logIn() call, so the dialog is the one
  // shown to a logged-out user.
  page_.RefusedLogin = {true, "typed<", false, false};
  std::string html = render();
  EXPECT_NE(html.find("id=\"username\" name=\"username\" value=\"typed&lt;\""), std::string::npos);
  EXPECT_NE(html.find("name=\"remember_password\" value=\"1\"> 保存账号密码"), std::string::npos);
  EXPECT_NE(html.find("name=\"auto_start\" value=\"1\"> 开机自启动"), std::string::npos);
  // The placeholder follows directly after the name attribute, so a value attribute put between
  // them would break the match.
  EXPECT_NE(html.find("<input type=\"password\" id=\"password\" name=\"password\" placeholder"), std::string::npos);

  // The reverse of the first round: boxes posted as ticked come back ticked.
  page_.RefusedLogin = {true, "typed", true, true};
  html = render();
  EXPECT_NE(html.find("name=\"remember_password\" value=\"1\" checked> 保存账号密码"), std::string::npos);
  EXPECT_NE(html.find("name=\"auto_start\" value=\"1\" checked> 开机自启动"), std::string::npos);
}

// Runs both values of the flag and compares presence with it, so the mark must appear after a POST
// and must be missing otherwise.
TEST_F(RenderPageTest, AnAnswerToAPostIsMarkedForItsHistoryEntry) {
  for (bool post : {false, true}) {
    SCOPED_TRACE(post);
    std::string out;
    renderPage(out, page_, {"n", "/p", post});
    EXPECT_EQ(out.find("data-answers-post=\"true\"") != std::string::npos, post);
  }
}

// The transition changes the document element, which lets styles and the early script act on it
// before the body exists, and swaps the dialog's progress text for the one after a successful
// login.
TEST_F(RenderPageTest, LoginTransitionMarksTheDocument) {
  page_.LoginTransition = true;
  logIn();
  const std::string html = render();
  EXPECT_NE(html.find("<html lang=\"zh-CN\" data-login-transition=\"true\">"), std::string::npos);
  EXPECT_NE(html.find("登录成功，正在进入客户端"), std::string::npos);
  EXPECT_EQ(html.find("正在登录并连接服务器"), std::string::npos);
  EXPECT_NE(html.find("请稍候… 正在为您的飞牛 NAS 建立连接"), std::string::npos);
  // The script that times the transition runs before the page is drawn.
  const PageAsset& early = pageAssets()[2];
  EXPECT_NE(early.body.find("'quorvelan.fnos.loginStartedAt'"), std::string::npos);
  // The script's place in the head is what makes it run before the body is drawn; moved to the end
  // of the page it would come too late to time the transition.
  EXPECT_LT(html.find(early.name), html.find("</head>"));
}

// The values are picked for the places they land in. The user name stands in an attribute and in
// text, so it holds both kinds of quote as well as tags; the stored id lands in an option's value
// and tries to close it. The announcement is the exception and must come out with its link intact.
TEST_F(RenderPageTest, EscapesEveryValueButTheAnnouncement) {
  logIn();
  page_.Title = "Q<i>";
  page_.Config.Username = "<b>eve\" onfocus=\"x'";
  page_.Config.ClientID = "9\"><script>alert(1)</script>";
  page_.Message = "<script>alert('m')</script>";
  page_.Network.NATType = "<img src=x onerror=alert(1)>";
  page_.AdHTML = "<p>公告 <a href=\"https://ad.example/\">详情</a></p>";
  // The fields are name, result, detail, latency and hint. Three of them hold something to show
  // here, and the hint is empty.
  page_.Diagnostics = {{"<u>node</u>", false, "a & b", "1 ms", ""}};
  const std::string html = render();
  EXPECT_NE(html.find("<title>Q&lt;i&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("value=\"&lt;b&gt;eve&quot; onfocus=&quot;x&#39;\""), std::string::npos);
  EXPECT_NE(html.find("<div class=\"account-name\">&lt;b&gt;eve&quot; onfocus=&quot;x&#39;</div>"),
            std::string::npos);
  EXPECT_NE(html.find("<option value=\"9&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"msg success\">&lt;script&gt;alert(&#39;m&#39;)&lt;/script&gt;</div>"),
            std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(html.find("❌ &lt;u&gt;node&lt;/u&gt;"), std::string::npos);
  EXPECT_NE(html.find("a &amp; b <span class=\"latency\">1 ms</span>"), std::string::npos);
  // Looks for the raw opening of the injected scripts. The page's own script elements go on with
  // src, so they do not match.
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<img src=x"), std::string::npos);
  EXPECT_NE(
      html.find("<div class=\"announcement\"><p>公告 <a href=\"https://ad.example/\">详情</a></p></div>"),
      std::string::npos);
}

// The remark reaches the option through the display name, a different way from the stored id
// above. Unescaped it would end the option and start a script.
TEST_F(RenderPageTest, EscapesRemarksInOptions) {
  logIn();
  page_.Clients = {client(15, "</option><script>x</script>")};
  const std::string html = render();
  EXPECT_NE(html.find("客户端 15 - &lt;/option&gt;&lt;script&gt;x&lt;/script&gt;</option>"),
            std::string::npos);
}

// The self-check results belong to the page even when nobody is logged in. A failed line shows its
// hint if it has one; a passed line ignores it. An empty latency leaves out its element but not
// the blank after the detail, which is why the first expected string has a blank before the
// closing tag.
TEST_F(RenderPageTest, DiagnosticsLines) {
  page_.Diagnostics = {
      {"NPC 程序", true, "文件存在且可执行", "", "never shown on a passed line"},
      {"127.0.0.1:8024", false, "connection refused", "3 ms", ""},
      {"127.0.0.1:8025", false, "connection refused", "2 ms", "连接被拒绝：<节点>"},
  };
  const std::string html = render();
  EXPECT_NE(
      html.find(
          "<div class=\"diag ok\"><div>✅ NPC 程序</div><div class=\"detail\">文件存在且可执行 </div></div>"),
      std::string::npos);
  EXPECT_NE(html.find("<div class=\"diag fail\"><div>❌ 127.0.0.1:8024</div>"
                      "<div class=\"detail\">connection refused <span class=\"latency\">3 ms</span></div></div>"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"detail\">connection refused <span class=\"latency\">2 ms</span></div><div "
                      "class=\"hint\">连接被拒绝：&lt;节点&gt;</div></div>"),
            std::string::npos);
  EXPECT_EQ(html.find("never shown"), std::string::npos);
  EXPECT_NE(html.find("id=\"diagnoseRerun\" class=\"btn\">重新检测</button>"), std::string::npos);
  // The waiting text gives way to the results; without any results it is what the dialog shows.
  EXPECT_EQ(html.find("<div>正在检测网络...</div>"), std::string::npos);
}

// The verdict heads the lines and describes the dialog; the text to copy
// waits beside its button, line breaks and all, and both go without a run.
TEST_F(RenderPageTest, DiagnosticsVerdictAndTextToCopy) {
  // Rendered before any results are set, as the reference for what must be absent without a run.
  const std::string bare = render();
  EXPECT_EQ(bare.find("diagnoseVerdict"), std::string::npos);
  EXPECT_EQ(bare.find("id=\"diagnoseCopy\""), std::string::npos);
  EXPECT_NE(bare.find("<div>正在检测网络...</div>"), std::string::npos);

  page_.Diagnostics = {{"NPC 程序", true, "文件存在且可执行", "", ""}, {"a<b>", false, "x", "", ""}};
  page_.DiagnosticVerdict = "发现 1 项异常：a<b>";
  // Holds line breaks and quotes: the breaks must come through as they are, which the pre element
  // keeps, while the quotes and angle brackets are escaped like other text.
  page_.DiagnosticText = "【网络自检】发现 1 项异常：a<b>\n异常  a<b>：\"x\"\n";
  const std::string html = render();
  EXPECT_NE(html.find("aria-labelledby=\"diagnoseTitle\" aria-describedby=\"diagnoseVerdict\">"), std::string::npos);
  EXPECT_NE(html.find("aria-label=\"检测结果\">\n<p id=\"diagnoseVerdict\" "
                      "class=\"diag-verdict fail\">发现 1 项异常：a&lt;b&gt;</p>\n<div class=\"diag ok\">"),
            std::string::npos);
  EXPECT_NE(html.find("id=\"diagnoseCopy\" class=\"btn light\">复制结果</button><pre id=\"diagnoseCopyText\" "
                      "hidden>【网络自检】发现 1 项异常：a&lt;b&gt;\n异常  a&lt;b&gt;：&quot;x&quot;\n</pre>"),
            std::string::npos);

  // Removes the failed line, so that the remaining result and the new verdict agree; the verdict's
  // class then changes from fail to ok.
  page_.Diagnostics.pop_back();
  page_.DiagnosticVerdict = "全部正常";
  EXPECT_NE(render().find("class=\"diag-verdict ok\">全部正常</p>"), std::string::npos);
}

// Whatever a channel holds, the section shows its kind and the end of its
// address, and says only whether a key is set; the add form never carries
// a value back.
TEST_F(RenderPageTest, AlertSectionShowsEachKindButNoSecret) {
  // Has to stand before the first channel is added, so that what the alert store writes goes below
  // this test's own directory. Locals are destroyed in reverse order, so the paths object goes
  // before the directory it was built from.
  testutil::TempDir dir;
  testutil::ScopedPaths paths{testutil::pathsUnder(dir)};
  struct Case {
    alert::Channel channel;
    const char* shown;  // the list entry's text
  };
  // The list shows scheme and host, then an ellipsis and the last four characters of the address:
  // a key ending in 3f9a is shown as …3f9a. The port is left out, as in the webhook row, and for a
  // bare server address the last four are .net. A signing secret or device key shows up just as a
  // flag saying that it is set.
  const Case cases[] = {
      {{"", alert::Kind::wecom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6-SECRETkey-3f9a", "", ""},
       "<span class=\"alert-kind\">企业微信</span> <span class=\"alert-address\">https://qyapi.weixin.qq.com/…3f9a</span></div>"},
      {{"", alert::Kind::dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=DingTALKtoken0a1b", "",
        "SEC0signingSECRET"},
       "<span class=\"alert-kind\">钉钉</span> <span class=\"alert-address\">https://oapi.dingtalk.com/…0a1b</span> "
       "<span class=\"alert-flag\">已设置签名</span></div>"},
      {{"", alert::Kind::feishu, "https://open.feishu.cn/open-apis/bot/v2/hook/FeishuHOOK-9c8d", "", "fsSIGNsecret7"},
       "<span class=\"alert-kind\">飞书</span> <span class=\"alert-address\">https://open.feishu.cn/…9c8d</span> "
       "<span class=\"alert-flag\">已设置签名</span></div>"},
      {{"", alert::Kind::bark, "https://bark.example.net", "BarkDEVICEkey42", ""},
       "<span class=\"alert-kind\">Bark</span> <span class=\"alert-address\">https://bark.example.net/….net</span> "
       "<span class=\"alert-flag\">已设置设备密钥</span></div>"},
      {{"", alert::Kind::ntfy, "https://ntfy.sh/MyTopic2024xyz", "", ""},
       "<span class=\"alert-kind\">ntfy</span> <span class=\"alert-address\">https://ntfy.sh/…4xyz</span></div>"},
      {{"", alert::Kind::webhook, "http://192.168.1.5:8123/api/webhook/HomeHOOK55id", "", ""},
       "<span class=\"alert-kind\">Webhook</span> <span class=\"alert-address\">http://192.168.1.5/…55id</span></div>"},
  };
  for (const Case& c : cases) ASSERT_TRUE(alert::addChannel(c.channel));
  // Switches off one event and sets the minutes to 15. The other two switches are expected to stay
  // on, so the checks below see both states.
  ASSERT_TRUE(alert::saveEventSettings({{"recovered", false}}, 15));
  logIn();
  // Set before fillAlerts, which fills the rest of the section from the store and must leave this
  // choice alone. It stands for the kind posted with the add form.
  page_.Alerts.AddKind = "dingtalk";
  alert::fillAlerts(page_);
  const std::string html = render();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel.url);
    EXPECT_NE(html.find(c.shown), std::string::npos);
    // Compares against the parts of the channel that count as secret, in addition to the shortened
    // form, since an address could be right in the list and still appear in full in some
    // attribute.
    for (const std::string& secret : alert::secretParts(c.channel)) {
      // A bare server address (Bark's) is all scheme and host, which the
      // list shows by design; its key is the secret.
      if (secret == c.channel.url && alert::splitUrl(secret).rest.empty()) continue;
      EXPECT_EQ(html.find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_EQ(count(html, "class=\"alert-channel\""), std::size(cases));
  EXPECT_EQ(count(html, ">发送测试</button>"), std::size(cases));
  EXPECT_EQ(count(html, ">删除</button>"), std::size(cases));
  // The posted kind stays chosen, with its own fields showing; no field
  // that takes an address or a key has a value.
  EXPECT_NE(html.find("<option value=\"dingtalk\" data-url-label=\"Webhook 地址\" data-placeholder="), std::string::npos);
  EXPECT_NE(html.find("…\" selected>钉钉群机器人</option>"), std::string::npos);
  // One for the whole page, the sub-client selector included: without a list of sub-clients its
  // single option carries no selected attribute, so the match is the alert kind.
  EXPECT_EQ(count(html, " selected>"), 1u);
  EXPECT_NE(html.find("<div class=\"alert-extra\" data-kinds=\"bark\" hidden>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"alert-extra\" data-kinds=\"dingtalk feishu\"><label"), std::string::npos);
  for (const char* name : {"url", "device_key", "secret"}) {
    const std::size_t at = html.find(std::string("name=\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    // The slice runs from the name attribute to the end of the tag, where a value carried back
    // into the field would stand.
    EXPECT_EQ(html.substr(at, html.find('>', at) - at).find("value="), std::string::npos) << name;
  }
  EXPECT_NE(html.find("http:// 只能用于局域网或本机上的接收端"), std::string::npos);
  EXPECT_NE(html.find("提醒设置属于这台 NAS，切换账号不会清除"), std::string::npos);
  // The switches as stored, the minutes in their field.
  EXPECT_NE(html.find("name=\"event_down\" value=\"1\" checked aria-labelledby="), std::string::npos);
  EXPECT_NE(html.find("name=\"event_recovered\" value=\"1\"> 恢复在线</label>"), std::string::npos);
  EXPECT_NE(html.find("name=\"event_expiry\" value=\"1\" checked> 子客户端即将到期（7 天内，每天一次）</label>"),
            std::string::npos);
  EXPECT_NE(html.find("name=\"down_minutes\" value=\"15\""), std::string::npos);

  // Logged out, or a page without the section's data, shows none of it.
  page_.Config.ClientID.clear();
  EXPECT_EQ(render().find("id=\"alertSection\""), std::string::npos);
  logIn();
  page_.Alerts = {};
  EXPECT_EQ(render().find("id=\"alertSection\""), std::string::npos);
}

// At the bound the form makes way for a line saying why.
TEST_F(RenderPageTest, AlertSectionWithoutChannelsOrWithoutRoom) {
  logIn();
  // Sets the section's data by hand instead of through the store, so there are no channels and no
  // chosen kind. The extra field for signing is then hidden, as the selector starts with a kind
  // that has none.
  page_.Alerts.Shown = true;
  std::string html = render();
  EXPECT_NE(html.find("还没有提醒渠道"), std::string::npos);
  EXPECT_EQ(html.find("class=\"alert-list\""), std::string::npos);
  EXPECT_NE(html.find("id=\"alertAddForm\""), std::string::npos);
  EXPECT_NE(html.find("<option value=\"wecom\" data-url-label=\"Webhook 地址\""), std::string::npos);
  EXPECT_NE(html.find("<div class=\"alert-extra\" data-kinds=\"dingtalk feishu\" hidden>"), std::string::npos);
  // Full is taken as handed over: the list is still empty here, yet the form goes and the line
  // about the limit appears.
  page_.Alerts.Full = true;
  html = render();
  EXPECT_EQ(html.find("id=\"alertAddForm\""), std::string::npos);
  EXPECT_NE(html.find("已有 8 个提醒渠道，删除一个后才能再添加"), std::string::npos);
}

// Text written before the call must survive, since the page is appended to the caller's string.
// This also covers the default context, where the page path is the root and the nonce is empty.
TEST_F(RenderPageTest, AppendsToWhatIsAlreadyWritten) {
  std::string out = "HEAD\n";
  renderPage(out, page_);
  EXPECT_TRUE(out.starts_with("HEAD\n<!DOCTYPE html>"));
}

}  // namespace
}  // namespace frame
