/*
 * Pins down the channel functions with tables of exact expected text, and checks send() against
 * small HTTP and TLS servers on this machine. Each table test loops over its rows and labels a
 * failing one, so a new case is usually one more row. downMessage() is the common input of the
 * request and sending tests. The sending tests take their channel URLs from a running server's
 * base() or port, so the server has to exist before the channel that names it. Expected requests
 * and error sentences are written out as literals, so a change of wording, JSON key order or
 * version must be made here too.
 */
#include "alert/channel.h"

#include <gtest/gtest.h>

#include <string>

#include "alert/send.h"
#include "alert/test_receiver.h"
#include "service/tls_test_server.h"

namespace alert {
namespace {

using testing::Receiver;

// since lies 600 s before 1767225600, the clock of the exact-request test, which is the 10 minutes
// the text speaks of. until stays unset so that the webhook body has a null to show, and the title
// is Chinese so that ntfy must encode it.
Message downMessage() {
  Message m;
  m.event = "down";
  m.node = "127.0.0.1:8024";
  m.since = 1767225000;
  m.title = "隧道断线";
  m.text = "节点 127.0.0.1:8024 已 10 分钟未连接";
  return m;
}

// Each kind's request at a fixed clock, byte for byte. The two signatures
// were computed apart from this code, with Python's hmac module:
//   DingTalk: quote(b64encode(hmac.new(b"SECtestsecret0123456789",
//             b"1767225600123\nSECtestsecret0123456789", sha256).digest()), safe="")
//   Feishu:   b64encode(hmac.new(b"1767225600\nfeishu-secret-abc", b"", sha256).digest())
// and ntfy's encoded title is b64encode("隧道断线".encode()).
TEST(BuildRequest, EachKindsExactRequest) {
  // The last three digits tell the two signing clocks apart: DingTalk uses 1767225600123 whole,
  // Feishu must drop the 123 and use 1767225600.
  const std::int64_t now = 1767225600123;
  const std::string json = "application/json; charset=utf-8";
  // The doubled backslash puts the JSON escape of a line break, not a real one, between title and
  // text. The outer quotes belong to the value, so rows can splice it in as a complete JSON
  // string.
  const std::string content = "\"隧道断线\\n节点 127.0.0.1:8024 已 10 分钟未连接\"";
  // DingTalk and Feishu appear without and with a secret, since an empty one must leave no
  // timestamp or sign behind. Row c's URL already has a query, so the signature is joined with &,
  // and the slash and equals sign of its base64 become %2F and %3D; Feishu's plus and equals sign
  // stay raw inside JSON. Row f's server ends in a slash and must still give just one before push.
  const struct {
    Channel channel;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      {{"a", Kind::wecom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k1", "", ""},
       "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k1",
       {{"Content-Type", json}},
       "{\"msgtype\":\"text\",\"text\":{\"content\":" + content + "}}"},
      {{"b", Kind::dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=t1", "", ""},
       "https://oapi.dingtalk.com/robot/send?access_token=t1",
       {{"Content-Type", json}},
       "{\"msgtype\":\"text\",\"text\":{\"content\":" + content + "}}"},
      {{"c", Kind::dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=t1", "", "SECtestsecret0123456789"},
       "https://oapi.dingtalk.com/robot/send?access_token=t1&timestamp=1767225600123&sign="
       "fBVyxRGfrT9F4psMJpQZFEoUM7CA0ZgUeXe1xxVJ%2FNk%3D",
       {{"Content-Type", json}},
       "{\"msgtype\":\"text\",\"text\":{\"content\":" + content + "}}"},
      {{"d", Kind::feishu, "https://open.feishu.cn/open-apis/bot/v2/hook/h1", "", ""},
       "https://open.feishu.cn/open-apis/bot/v2/hook/h1",
       {{"Content-Type", json}},
       "{\"msg_type\":\"text\",\"content\":{\"text\":" + content + "}}"},
      {{"e", Kind::feishu, "https://open.feishu.cn/open-apis/bot/v2/hook/h1", "", "feishu-secret-abc"},
       "https://open.feishu.cn/open-apis/bot/v2/hook/h1",
       {{"Content-Type", json}},
       "{\"timestamp\":\"1767225600\",\"sign\":\"lBrxsDbaaSiv6PhXQIH7+LPNxBJzmSzdeVSl1mjS3+I=\","
       "\"msg_type\":\"text\",\"content\":{\"text\":" +
           content + "}}"},
      {{"f", Kind::bark, "https://api.day.app/", "devkey123", ""},
       "https://api.day.app/push",
       {{"Content-Type", json}},
       "{\"device_key\":\"devkey123\",\"title\":\"隧道断线\",\"body\":\"节点 127.0.0.1:8024 已 10 分钟未连接\"}"},
      {{"g", Kind::ntfy, "https://ntfy.sh/nas-alerts-x7", "", ""},
       "https://ntfy.sh/nas-alerts-x7",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Title", "=?UTF-8?B?6Zqn6YGT5pat57q/?="}},
       "节点 127.0.0.1:8024 已 10 分钟未连接"},
      {{"h", Kind::webhook, "https://hooks.example.com/q", "", ""},
       "https://hooks.example.com/q",
       {{"Content-Type", json}},
       "{\"event\":\"down\",\"node\":\"127.0.0.1:8024\",\"since\":1767225000,\"until\":null,"
       "\"text\":\"节点 127.0.0.1:8024 已 10 分钟未连接\",\"app\":\"quorvelan\",\"version\":\"7.5\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel.id);
    const Request req = buildRequest(c.channel, downMessage(), now);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, c.url);
    // Order counts here: ntfy's Content-Type must come before its Title, and the plain-title check
    // further down reads headers[1].
    EXPECT_EQ(req.headers, c.headers);
    EXPECT_EQ(req.body, c.body);
  }
  // An ASCII title goes as it is; the generic webhook's absent node is null.
  Message plain;
  // node, since, until and text keep their defaults. An empty node has to come out as null, but an
  // empty text as an empty string.
  plain.event = "up";
  plain.title = "Tunnel up";
  EXPECT_EQ(buildRequest({"g", Kind::ntfy, "https://ntfy.sh/t", "", ""}, plain, now).headers[1].second, "Tunnel up");
  EXPECT_EQ(buildRequest({"h", Kind::webhook, "https://h.example.com/", "", ""}, plain, now).body,
            "{\"event\":\"up\",\"node\":null,\"since\":null,\"until\":null,\"text\":\"\",\"app\":\"quorvelan\","
            "\"version\":\"7.5\"}");
}

// What leaves the machine is what buildRequest made: method, path and
// query, the headers that matter (and no "Expect"), the body; each kind's
// own success answer reads as sent.
TEST(Send, EachKindArrivesAsBuiltAndItsSuccessReadsAsSent) {
  // Bark's path is empty because buildRequest adds /push to the server URL itself. The last two
  // answers carry no code, as a 2xx status alone decides for ntfy and the webhook.
  const struct {
    Kind kind;
    std::string path;
    std::string deviceKey;
    std::string answer;
  } cases[] = {
      {Kind::wecom, "/cgi-bin/webhook/send?key=k1", "", "{\"errcode\":0,\"errmsg\":\"ok\"}"},
      {Kind::dingtalk, "/robot/send?access_token=t1", "", "{\"errcode\":0,\"errmsg\":\"ok\"}"},
      {Kind::feishu, "/open-apis/bot/v2/hook/h1", "", "{\"StatusCode\":0,\"code\":0,\"msg\":\"success\"}"},
      {Kind::bark, "", "devkey123", "{\"code\":200,\"message\":\"success\"}"},
      {Kind::ntfy, "/nas-alerts-x7", "", "{\"id\":\"x\"}"},
      {Kind::webhook, "/hook?x=1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kindName(c.kind)));
    // A fresh server for each row, so got[0] below cannot be a request of an earlier kind.
    const Receiver receiver(Receiver::ok(200, c.answer));
    const Channel channel{"x", c.kind, receiver.base() + c.path, c.deviceKey, ""};
    // The streamed text is evaluated only when the assertion fails, so a passing row sends once; a
    // failing one sends again to fetch the error text.
    ASSERT_TRUE(send(channel, downMessage())) << send(channel, downMessage()).error().text();
    // The clock can be 0 because time enters a request only along with a signing secret, and these
    // channels have none. With a secret, the URL or body would differ from what send() built at
    // its own time.
    const Request want = buildRequest(channel, downMessage(), 0);
    const std::vector<testing::Arrived> got = receiver.arrived();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].method, want.method);
    EXPECT_EQ(receiver.base() + got[0].target, want.url);
    // The wanted headers go into a map too, so their order plays no part. Equality works both
    // ways: a missing header fails the row, and so does an extra one in the receiver's record.
    std::map<std::string, std::string> headers(want.headers.begin(), want.headers.end());
    EXPECT_EQ(got[0].headers, headers);
    EXPECT_EQ(got[0].body, want.body);
  }
}

// The answer read each receiver's own way: its words when it refuses.
TEST(ReadAnswer, EachKindsSuccessAndItsOwnError) {
  // HTTP 200 is not yet success for a kind with a code of its own: 93000 under 200 is a refusal.
  // Without an errmsg, 300001 is reported by number alone. A JSON error is read even under status
  // 400, while HTML falls back to the status at 502 and counts as unrecognised at 200. The last
  // row has no code at all, which must not pass for code 0.
  const struct {
    Kind kind;
    long status;
    std::string body;
    const char* error;  // nullptr: ok
  } cases[] = {
      {Kind::wecom, 200, "{\"errcode\":0,\"errmsg\":\"ok\"}", nullptr},
      {Kind::wecom, 200, "{\"errcode\":93000,\"errmsg\":\"invalid webhook url\"}",
       "invalid webhook url（错误码 93000）"},
      {Kind::dingtalk, 200, "{\"errcode\":310000,\"errmsg\":\"sign not match\"}", "sign not match（错误码 310000）"},
      {Kind::dingtalk, 200, "{\"errcode\":300001}", "接收端返回错误码 300001"},
      {Kind::feishu, 200, "{\"code\":0,\"msg\":\"success\"}", nullptr},
      {Kind::feishu, 200, "{\"code\":19021,\"msg\":\"sign match fail\"}", "sign match fail（错误码 19021）"},
      {Kind::feishu, 400, "{\"code\":9499,\"msg\":\"Bad Request\"}", "Bad Request（错误码 9499）"},
      {Kind::bark, 200, "{\"code\":200,\"message\":\"success\"}", nullptr},
      {Kind::bark, 400, "{\"code\":400,\"message\":\"failed to get device token\"}",
       "failed to get device token（错误码 400）"},
      {Kind::ntfy, 200, "{}", nullptr},
      {Kind::ntfy, 403, "{\"code\":40301,\"http\":403,\"error\":\"forbidden\"}", "forbidden（HTTP 403）"},
      {Kind::webhook, 204, "", nullptr},
      {Kind::webhook, 500, "oops", "HTTP 500"},
      {Kind::webhook, 302, "", "接收端要求跳转到别处（HTTP 302），提醒未发出"},
      {Kind::wecom, 502, "<html>bad gateway</html>", "HTTP 502"},
      {Kind::wecom, 200, "<html>portal</html>", "接收端的回答无法识别"},
      {Kind::feishu, 200, "{\"msg\":\"no code\"}", "接收端的回答无法识别"},
  };
  for (const auto& c : cases) {
    const base::Status st = readAnswer(c.kind, c.status, c.body);
    // Success becomes the word ok on both sides, so one comparison catches an answer wrongly
    // accepted, wrongly refused or wrongly worded.
    EXPECT_EQ(st ? std::string("ok") : st.error().text(), c.error != nullptr ? c.error : "ok") << c.body;
  }
}

// The secret URL goes to its own host only: a redirect is not followed, a
// certificate nobody trusts ends the exchange, and a large answer costs no
// more than the bound.
TEST(Send, NoRedirectNoUntrustedCertificateBoundedAnswer) {
  // Declared before the redirecting server, whose handler holds a reference to it: locals are
  // destroyed in reverse order, so it outlives that handler.
  const Receiver elsewhere;
  const Receiver redirecting([&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", elsewhere.base() + "/stolen");
  });
  const base::Status moved = send({"a", Kind::webhook, redirecting.base() + "/hook", "", ""}, downMessage());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "接收端要求跳转到别处（HTTP 302），提醒未发出");
  // The error text alone would not prove that nothing was sent on; the empty record at the
  // Location target does.
  EXPECT_TRUE(elsewhere.arrived().empty());

  const service::testing::UntrustedTlsServer tls;
  const base::Status untrusted =
      send({"b", Kind::webhook, "https://127.0.0.1:" + std::to_string(tls.port()) + "/hook", "", ""}, downMessage());
  EXPECT_FALSE(untrusted);
  // A handshake on record shows that the client got as far as the server, so the failure above is
  // not merely a refused connection.
  EXPECT_GE(tls.handshakes(), 1);

  // 1 << 20 puts 1048576 spaces before the closing brace. Whole, the body is valid JSON with
  // errcode 0; cut short, it has no end. The webhook goes by status 200 and passes, while WeCom
  // has to parse the body and cannot.
  const Receiver large(Receiver::ok(200, "{\"errcode\":0," + std::string(1 << 20, ' ') + "}"));
  EXPECT_TRUE(send({"c", Kind::webhook, large.base() + "/hook", "", ""}, downMessage()));
  const base::Status cut = send({"d", Kind::wecom, large.base() + "/hook", "", ""}, downMessage());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "接收端的回答无法识别");
}

TEST(Validate, OneSentenceForWhatIsWrong) {
  const std::string httpsOnly = "地址必须以 https:// 开头；局域网或本机的接收端可以用 http://";
  const struct {
    Channel channel;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"", Kind::wecom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=abc", "", ""}, ""},
      {{"", Kind::webhook, "http://127.0.0.1:8080/hook", "", ""}, ""},
      {{"", Kind::webhook, "http://10.1.2.3/hook", "", ""}, ""},
      {{"", Kind::webhook, "http://172.31.255.1/hook", "", ""}, ""},
      {{"", Kind::webhook, "http://192.168.1.9/hook", "", ""}, ""},
      {{"", Kind::webhook, "http://169.254.0.7/hook", "", ""}, ""},
      {{"", Kind::webhook, "http://[::1]:9000/hook", "", ""}, ""},
      {{"", Kind::webhook, "http://[fd12:3456::1]/hook", "", ""}, ""},
      {{"", Kind::webhook, "http://[fe80::1]/hook", "", ""}, ""},
      {{"", Kind::webhook, "HTTP://NAS.Local/hook", "", ""}, ""},
      {{"", Kind::webhook, "http://router.lan/hook", "", ""}, ""},
      {{"", Kind::webhook, "http://172.32.0.1/hook", "", ""}, httpsOnly},
      {{"", Kind::webhook, "http://8.8.8.8/hook", "", ""}, httpsOnly},
      {{"", Kind::webhook, "http://[2001:db8::1]/hook", "", ""}, httpsOnly},
      {{"", Kind::webhook, "http://example.com/hook", "", ""}, httpsOnly},
      {{"", Kind::webhook, "http://local/hook", "", ""}, httpsOnly},
      {{"", Kind::webhook, "http://evil.lan.example.com/hook", "", ""}, httpsOnly},
      {{"", Kind::webhook, "ftp://example.com/hook", "", ""}, httpsOnly},
      {{"", Kind::webhook, "example.com/hook", "", ""}, httpsOnly},
      {{"", Kind::webhook, "", "", ""}, "请填写地址"},
      {{"", Kind::webhook, "https://" + std::string(505, 'a'), "", ""}, "地址太长，最多 512 个字符"},
      {{"", Kind::webhook, "https://example.com/a b", "", ""},
       "地址里不能有空格、换行或中文等字符，请直接粘贴完整地址"},
      {{"", Kind::webhook, "https://example.com/\n", "", ""}, "地址里不能有空格、换行或中文等字符，请直接粘贴完整地址"},
      {{"", Kind::webhook, "https://example.com/提醒", "", ""},
       "地址里不能有空格、换行或中文等字符，请直接粘贴完整地址"},
      {{"", Kind::webhook, "https://user:pw@example.com/hook", "", ""}, "地址里不能带用户名或密码（@ 之前的部分）"},
      {{"", Kind::webhook, "http://x@127.0.0.1/hook", "", ""}, "地址里不能带用户名或密码（@ 之前的部分）"},
      {{"", Kind::webhook, "https:///hook", "", ""}, "地址缺少主机名"},
      {{"", Kind::webhook, "https://example.com:99999/", "", ""}, "地址的端口无效"},
      {{"", Kind::ntfy, "https://ntfy.sh/", "", ""}, "ntfy 地址要带主题，例如 https://ntfy.sh/你的主题"},
      {{"", Kind::ntfy, "https://ntfy.sh/mytopic", "", ""}, ""},
      {{"", Kind::bark, "", "k", ""}, "请填写 Bark 服务器地址"},
      {{"", Kind::bark, "https://api.day.app", "", ""}, "请填写 Bark 设备密钥"},
      {{"", Kind::bark, "https://api.day.app", "a b", ""},
       "Bark 设备密钥只能是最多 128 个英文字母、数字或符号，不能有空格"},
      {{"", Kind::bark, "https://api.day.app", "abcDEF123", ""}, ""},
      {{"", Kind::wecom, "https://q.example.com/", "abc", ""}, "只有 Bark 需要设备密钥"},
      {{"", Kind::dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=t", "", std::string(128, 'S')}, ""},
      {{"", Kind::dingtalk, "https://oapi.dingtalk.com/robot/send?access_token=t", "", std::string(129, 'S')},
       "签名密钥只能是最多 128 个英文字母、数字或符号，不能有空格"},
      {{"", Kind::feishu, "https://open.feishu.cn/h", "", "密钥"},
       "签名密钥只能是最多 128 个英文字母、数字或符号，不能有空格"},
      {{"", Kind::wecom, "https://q.example.com/", "", "SEC1"}, "只有钉钉和飞书可以设置签名密钥"},
  };
  for (const auto& c : cases) {
    const base::Status st = validate(c.channel);
    // An accepted channel yields an empty string, matching the rows with an empty error. The URL
    // labels the row because the ids are empty here.
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.channel.url;
  }
}

// A channel as a log line or the page may name it, and what of it must
// never show anywhere.
TEST(ChannelText, DisplayFormsAndSecretParts) {
  EXPECT_EQ(displayAddress("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a-3f9a"),
            "https://qyapi.weixin.qq.com/…3f9a");
  // The tail is cut from the whole text, not from the path: the last four characters of :8080/x
  // are 80/x, so port digits show there although the port is left out after the host.
  EXPECT_EQ(displayAddress("http://[fd00::1]:8080/x"), "http://[fd00::1]/…80/x");
  EXPECT_EQ(shortName({"a", Kind::wecom, "https://q.example.com/send?key=693a-3f9a", "", ""}), "企业微信 …3f9a");
  // For Bark the tail comes from the device key, since the server URL holds nothing that tells one
  // device from another.
  EXPECT_EQ(shortName({"a", Kind::bark, "https://api.day.app", "devkeyZ9", ""}), "Bark …eyZ9");

  // Order is part of the expectation: the URL, then the device key or signing secret, then the
  // pieces found in the URL. webhook is too short to be listed, and open-apis has nine characters
  // but no digit or capital; 5e3d587e-d78e has thirteen, with digits. mynas is short too and is
  // listed only as ntfy's topic.
  const struct {
    Channel channel;
    std::vector<std::string> parts;
  } cases[] = {
      {{"a", Kind::wecom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6-7f8e-4b5c-3f9a", "", ""},
       {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6-7f8e-4b5c-3f9a", "693a91f6-7f8e-4b5c-3f9a"}},
      {{"b", Kind::feishu, "https://open.feishu.cn/open-apis/bot/v2/hook/5e3d587e-d78e", "", "nIMtb7r3N9pk"},
       {"https://open.feishu.cn/open-apis/bot/v2/hook/5e3d587e-d78e", "nIMtb7r3N9pk", "5e3d587e-d78e"}},
      {{"c", Kind::ntfy, "https://ntfy.sh/mynas", "", ""}, {"https://ntfy.sh/mynas", "mynas"}},
      {{"d", Kind::bark, "https://api.day.app", "devkey", ""}, {"https://api.day.app", "devkey"}},
  };
  for (const auto& c : cases) EXPECT_EQ(secretParts(c.channel), c.parts) << c.channel.id;
}

}  // namespace
}  // namespace alert
