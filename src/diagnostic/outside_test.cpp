#include "diagnostic/outside.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostic/diagnostic.h"
#include "reserved_port.h"
#include "runtime/paths.h"
#include "service/api.h"
#include "service/test_server.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace diagnostic {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ClassifyReach, TellsTheFailureKindsApart) {
  struct Case {
    int code;
    long status;
    long osErrno;
    const char* detail;
    Reach want;
  };
  const Case cases[] = {
      // Any HTTP answer came back through the tunnel, the body cut or not.
      {CURLE_OK, 200, 0, "", Reach::answered},
      {CURLE_OK, 302, 0, "", Reach::answered},
      {CURLE_OK, 401, 0, "", Reach::answered},
      {CURLE_OK, 404, 0, "", Reach::answered},
      {CURLE_OK, 500, 0, "", Reach::answered},
      {CURLE_WRITE_ERROR, 200, 0, "Failure writing output to destination", Reach::answered},
      // The service's server speaks for a NAS it cannot reach.
      {CURLE_OK, 502, 0, "", Reach::nasUnreachable},
      {CURLE_OK, 503, 0, "", Reach::nasUnreachable},
      {CURLE_WRITE_ERROR, 504, 0, "", Reach::nasUnreachable},
      // Taken, then dropped without an answer: plain, and mid-handshake.
      {CURLE_GOT_NOTHING, 0, 0, "Empty reply from server", Reach::nasUnreachable},
      {CURLE_RECV_ERROR, 0, ECONNRESET, "Recv failure: Connection reset by peer", Reach::nasUnreachable},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to 127.0.0.1:1",
       Reach::nasUnreachable},
      {CURLE_SSL_CONNECT_ERROR, 0, ECONNRESET, "OpenSSL SSL_connect: Connection reset by peer", Reach::nasUnreachable},
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, "Could not resolve host: nas.invalid", Reach::nameNotFound},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, "Resolving timed out after 5000 milliseconds", Reach::nameNotFound},
      {CURLE_COULDNT_CONNECT, 0, ECONNREFUSED, "Failed to connect", Reach::noAnswer},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, "Connection timed out after 5001 milliseconds", Reach::noAnswer},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, "Operation timed out after 5000 milliseconds with 0 bytes received",
       Reach::noAnswer},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 0, "SSL certificate problem: self-signed certificate", Reach::certificate},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 0, "SSL certificate problem: certificate has expired", Reach::certificate},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 0, "SSL: no alternative certificate subject name matches target host name",
       Reach::certificate},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, "OpenSSL SSL_connect: wrong version number", Reach::certificate},
      {CURLE_URL_MALFORMAT, 0, 0, "URL rejected", Reach::other},
      {CURLE_WEIRD_SERVER_REPLY, 0, 0, "Received HTTP/0.9 when not allowed", Reach::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.status) + " " + c.detail);
    EXPECT_EQ(classifyReach({c.code, c.status, c.osErrno, c.detail}), c.want);
  }
}

page::ClientInfo client(std::int64_t id, std::string http, std::string https) {
  page::ClientInfo c;
  c.ID = id;
  c.HostHost = std::move(http);
  c.HTTPS = std::move(https);
  return c;
}

// The addresses are the account view's: the merged list's entry for the
// stored id, its two addresses in their spellings, blank ones left out.
TEST(AccessAddresses, AreTheSelectedSubClientsAsTheAccountViewShowsThem) {
  service::SmartDnsServersResponse resp;
  resp.Clients = {client(101, "http://a101.example:8080", "https://a101.example:8443"), client(102, "  ", "b102:8443")};
  resp.Info = {client(101, "http://info-duplicate", ""), client(103, "", "")};
  page::ClientInfo lower;
  lower.IDLower = 104;
  lower.HostHostLower = "http://lower104";
  lower.HTTPSLower = "https://lower104";
  resp.Info.push_back(lower);
  struct Case {
    const char* id;
    std::vector<std::pair<std::string, std::string>> want;  // text, line scheme
  };
  const Case cases[] = {
      {"101", {{"http://a101.example:8080", "http"}, {"https://a101.example:8443", "https"}}},
      {" 102 ", {{"b102:8443", "https"}}},
      {"103", {}},
      {"104", {{"http://lower104", "http"}, {"https://lower104", "https"}}},
      {"0101", {}},
      {"999", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::pair<std::string, std::string>> got;
    for (const AccessAddress& a : accessAddresses(resp, c.id)) got.emplace_back(a.text, a.lineScheme);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ShownAddress, MasksCredentialsAndQueryValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://nas.example:8080", "http://nas.example:8080"},
      {"https://alice:pw@nas.example/", "https://****@nas.example/"},
      {"alice@nas.example:5666", "****@nas.example:5666"},
      {"http://nas.example/?token=abc&x=&flag", "http://nas.example/?token=****&x=&flag"},
      {"http://u:p@nas.example/a?k=v#frag", "http://****@nas.example/a?k=****#frag"},
      {"http://nas.example/p@th", "http://nas.example/p@th"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shownAddress(in), want) << in;
}

TEST(PublicAccessLine, SaysEachKindInItsOwnWords) {
  struct Case {
    ReachOutcome outcome;
    Reach reach;
    bool ok;
    const char* message;
    bool hint;
  };
  const Case cases[] = {
      {{CURLE_OK, 302, 0, ""}, Reach::answered, true, "可从公网访问（HTTP 302）", false},
      {{CURLE_COULDNT_RESOLVE_HOST, 0, 0, "x"}, Reach::nameNotFound, false, "域名无法解析", true},
      {{CURLE_OK, 502, 0, ""}, Reach::nasUnreachable, false, "服务器连不到 NAS（HTTP 502）", true},
      {{CURLE_GOT_NOTHING, 0, 0, "x"}, Reach::nasUnreachable, false, "服务器连不到 NAS（连接被断开）", true},
      {{CURLE_COULDNT_CONNECT, 0, ECONNREFUSED, "x"}, Reach::noAnswer, false, "无应答（连接被拒绝）", true},
      {{CURLE_OPERATION_TIMEDOUT, 0, 0, "x"}, Reach::noAnswer, false, "无应答（5 秒内没有回应）", true},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, 0, "SSL certificate problem: self-signed certificate"},
       Reach::certificate, false, "证书校验失败：SSL certificate problem: self-signed certificate", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const page::DiagnosticResult line =
        publicAccessLine({"http://nas.example:8080", "http"}, {c.outcome, c.reach, 0.0125});
    EXPECT_EQ(line.Name, "公网访问 http://nas.example:8080");
    EXPECT_EQ(line.OK, c.ok);
    EXPECT_EQ(line.Message, c.message);
    EXPECT_EQ(line.Latency, "12 ms");
    EXPECT_EQ(!line.Hint.empty(), c.hint) << line.Hint;
  }
  // The address's own secrets never reach the line, not through curl's text.
  const page::DiagnosticResult masked = publicAccessLine(
      {"https://alice:pw-secret@nas.example/?token=tok-secret", "https"},
      {{CURLE_SSL_CONNECT_ERROR, 0, 0, "handshake with alice pw-secret tok-secret failed"}, Reach::certificate, 1});
  for (const std::string& text : {masked.Name, masked.Message, masked.Hint}) {
    EXPECT_THAT(text, Not(HasSubstr("pw-secret")));
    EXPECT_THAT(text, Not(HasSubstr("tok-secret")));
    EXPECT_THAT(text, Not(HasSubstr("alice")));
  }
}

// The whole run with a login answer whose sub-client points at loopback
// pages: the lines come after the node lines and before the process line,
// the request is a bare GET that follows no redirect, and the copied text
// carries every line's status, time and hint with no secret in it.
TEST(PublicAccess, LinesOfARunAndTheirCopiedText) {
  testutil::TempDir dir;
  testutil::ScopedPaths paths{testutil::pathsUnder(dir)};
  std::filesystem::create_directories(runtime::paths().pidDir);
  const testutil::ReservedPort nothing;
  std::mutex mu;
  std::vector<std::string> seen;  // target, Authorization, Cookie of each page request
  std::string login;
  service::testing::TestServer server([&](httplib::Server& s) {
    s.Get("/api/smartdnsclientservers", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(login, "application/json");
    });
    s.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back(req.target + "|" + req.get_header_value("Authorization") + "|" + req.get_header_value("Cookie"));
      res.status = 302;
      res.set_header("Location", "/login");
    });
    s.Get("/login", [&](const httplib::Request&, httplib::Response& res) { res.set_content("login", "text/plain"); });
  });
  const std::string port = std::to_string(server.port());
  login = R"({"status":1,"verify_key":"vk-secret-1","primary":"127.0.0.1:)" + port +
          R"(","clients":[{"Id":7,"HostHost":"http://alice:pw-secret@127.0.0.1:)" + port +
          R"(?token=tok-secret","Https":"http://127.0.0.1:)" + std::to_string(nothing.port()) + R"(/vk-secret-1"}]})";
  runtime::setAPIBasesForTest({server.base()});
  service::startRequestBudget();

  state::Config cfg;
  cfg.Username = "demo";
  cfg.Password = "Pass-secret-9";
  cfg.ClientID = "7";
  cfg.VerifyKey = "vk-secret-1";
  page::PageData page;
  page.Config = cfg;
  ::setenv("QUORVELAN_SELF_CHECK_REPEAT_SECONDS", "0", 1);
  actionDiagnose({}, cfg, page);
  ::unsetenv("QUORVELAN_SELF_CHECK_REPEAT_SECONDS");
  const std::vector<page::DiagnosticResult>& lines = page.Diagnostics;
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[3].Name, "127.0.0.1:" + port);
  EXPECT_EQ(lines[4].Name, "公网访问 http://****@127.0.0.1:" + port + "?token=****");
  EXPECT_TRUE(lines[4].OK) << lines[4].Message;
  EXPECT_EQ(lines[4].Message, "可从公网访问（HTTP 302）");
  EXPECT_EQ(lines[5].Name, "公网访问 http://127.0.0.1:" + std::to_string(nothing.port()) + "/****");
  EXPECT_FALSE(lines[5].OK);
  EXPECT_EQ(lines[5].Message, "无应答（连接被拒绝）");
  EXPECT_EQ(lines[6].Name, "NPC 进程");
  {
    std::lock_guard lock(mu);
    // One bare GET of "/" with its query; the login page was never asked.
    EXPECT_EQ(seen, std::vector<std::string>{"/?token=tok-secret||"});
  }
  const std::string& text = page.DiagnosticText;
  EXPECT_THAT(text, HasSubstr("正常  公网访问 http://****@127.0.0.1:" + port + "?token=****：可从公网访问（HTTP 302） "));
  EXPECT_THAT(text, HasSubstr("异常  公网访问 http://127.0.0.1:" + std::to_string(nothing.port()) +
                                  "/****：无应答（连接被拒绝）（尝试用时 "));
  EXPECT_THAT(text, HasSubstr("      提示：公网地址没有应答"));
  for (const char* secret : {"pw-secret", "tok-secret", "alice", "Pass-secret-9", "vk-secret-1"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << text;
  }
}

}  // namespace
}  // namespace diagnostic
