/*
 * Exercises the API client against servers on the local machine: which base is asked, what goes
 * over the wire, and which error comes back. A transport test points the base list at its servers,
 * calls fetchAPIBytes or postNetworkJSON, then reads the requests the servers recorded. Base list,
 * attempt limit and request budget are shared state outside the fixture: TearDown resets the first
 * two, and an event listener renews the budget before a test starts. Within a test the budget and
 * the memory of unreachable bases carry over from call to call, so the order of calls matters and
 * several tests rely on it.
 */
#include "service/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/test_server.h"
#include "service/tls_test_server.h"
#include "runtime/paths.h"

namespace service {
namespace {

using base::ErrorKind;
using testing::RawPort;
using testing::TestServer;
using testing::answerAll;
using testing::UntrustedTlsServer;

// A host name that fails to resolve without a single packet leaving the
// machine: a label longer than 63 bytes cannot be put into a DNS query, so
// the resolver gives up before it asks anyone.
const std::string kUnresolvable = std::string(64, 'q') + ".invalid";

// Every test sets its own bases; the time limit goes back to the product's.
class ApiTransport : public ::testing::Test {
 protected:
  // libcurl reads proxy settings from the environment, and a proxy would stand between the client
  // and the local servers whose requests are counted here.
  void SetUp() override { testing::bypassProxies(); }
  void TearDown() override {
    // An empty list means no base at all, as EmptyBaseList shows, so a test that forgets to set
    // its bases fails instead of asking the port of an earlier test's server.
    runtime::setAPIBasesForTest({});
    setAttemptTimeoutMsForTest(18000);
  }
};

// Each test is a request of its own: a fresh budget, no base remembered as
// unreachable.
class FreshRequestBudget : public ::testing::EmptyTestEventListener {
  // googletest fires this before it builds the fixture, so a test that sets a smaller budget in
  // its body overrides this one, and the start of the next test undoes that. TearDown therefore
  // has no budget to restore.
  void OnTestStart(const ::testing::TestInfo&) override { setRequestBudgetForTest(std::chrono::seconds(50)); }
};
// The initialiser runs during static initialisation, ahead of RUN_ALL_TESTS, so the listener is in
// place without a main function here. Append takes ownership of the listener; the bool exists to
// give the lambda something to initialise.
const bool kFreshBudgetRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRequestBudget);
  return true;
}();

// hasKind searches the chain of causes, so a false result means no API class is hidden beneath the
// outer error either. The POST tests use it to show that a failed report carries none of the three
// classes.
bool hasAnyClass(const base::Error& err) {
  return base::hasKind(err, ErrorKind::apiConnection) || base::hasKind(err, ErrorKind::apiCredential) ||
         base::hasKind(err, ErrorKind::apiResponse);
}

TEST(ApiErrors, TextsFieldsAndChain) {
  base::Error conn = apiConnectionError(base::Error("connect refused"));
  EXPECT_EQ(conn.kind(), ErrorKind::apiConnection);
  EXPECT_EQ(conn.text(), "网络连接失败，请检查网络和 DNS 后重试");
  ASSERT_NE(conn.cause(), nullptr);
  EXPECT_EQ(conn.cause()->text(), "connect refused");

  base::Error cred = apiCredentialError("Wrong Password");
  EXPECT_EQ(cred.text(), "账号或密码错误，请重新输入");
  EXPECT_EQ(cred.field(), "Wrong Password");

  EXPECT_EQ(apiResponseError("登录失败：已到期").text(), "登录失败：已到期");
  // Spaces and tabs count as blank, so the text falls back to the fixed one while the field still
  // holds the two raw characters.
  base::Error blank = apiResponseError(" \t");
  EXPECT_EQ(blank.text(), "服务器响应异常，请稍后重试");
  EXPECT_EQ(blank.field(), " \t");

  // A class is found however deep another error wraps it.
  base::Error wrapped(ErrorKind::text, "连接失败", "",
                      std::make_shared<const base::Error>(apiConnectionError(cred)));
  // The chain is text, then apiConnection, then apiCredential. Both classes in it are found, so
  // the search does not stop at the first one it meets, and the absent apiResponse is not
  // reported.
  EXPECT_TRUE(base::hasKind(wrapped, ErrorKind::apiConnection));
  EXPECT_TRUE(base::hasKind(wrapped, ErrorKind::apiCredential));
  EXPECT_FALSE(base::hasKind(wrapped, ErrorKind::apiResponse));
}

TEST(IsCredentialErrorMessage, MarkersAfterTrimAndLowerCase) {
  struct Case {
    const char* message;
    bool want;
  };
  // Markers match inside longer messages: 登录失败 has text on both sides, and "Authentication
  // Failed." ends in a full stop. Mentioning the password or account is not enough, as the two
  // expiry messages stay false. U+0130 takes two bytes in UTF-8, so lower-casing that handles
  // ASCII alone would leave it unchanged.
  const Case cases[] = {
      {"  Invalid Password  ", true},
      {"系统提示：登录失败，请联系客服", true},
      {"账号或密码不匹配", true},
      {"\u3000用户不存在\u3000", true},
      {"HTTP 403 Forbidden", true},
      {"ACCOUNT NOT FOUND", true},
      {"Client Does Not Exist", true},
      {"\u0130NVALID PASSWORD", true},  // İ lower-cases to i
      {"Authentication Failed.", true},
      {"", false},
      {" \t\n", false},
      {"service busy", false},
      {"password expired", false},
      {"账号已到期", false},
      {"http 500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(isCredentialErrorMessage(c.message), c.want);
  }
}

// Keys sort by byte value, so "B" (0x42) precedes "a" (0x61), and "a" precedes the longer "a_".
// Values of one key keep their given order, 1 then 3, and an empty value still produces "a_=".
TEST(EncodeQuery, SortsKeysAndEscapes) {
  struct Case {
    const char* name;
    Params params;
    const char* want;
  };
  // A literal "+" must become %2B because a bare one stands for a space. The byte 0xff is negative
  // where char is signed, so the encoder has to treat it as unsigned to arrive at %FF.
  const Case cases[] = {
      {"empty", {}, ""},
      {"slash", {{"platform", {"fnOS/Linux"}}}, "platform=fnOS%2FLinux"},
      {"space", {{"client_name", {"raDU Vedaze"}}}, "client_name=raDU+Vedaze"},
      {"multibyte", {{"remark", {"家 NAS"}}}, "remark=%E5%AE%B6+NAS"},
      {"byte order, every value",
       {{"b", {"2"}}, {"a", {"1", "3"}}, {"B", {"x"}}, {"a_", {""}}},
       "B=x&a=1&a=3&a_=&b=2"},
      {"unreserved kept, others escaped",
       {{"k&=", {"-_.~*+&=?%/:"}}},
       "k%26%3D=-_.~%2A%2B%26%3D%3F%25%2F%3A"},
      {"control and high bytes", {{"v", {std::string("\n\x01\xff", 3)}}}, "v=%0A%01%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeQuery(c.params), c.want);
  }
}

// With no base there is no attempt whose error could be passed on, so each function supplies its
// own: the GET wraps a text as the cause of a connection error, the POST returns a plain error
// without a class.
TEST_F(ApiTransport, EmptyBaseList) {
  runtime::setAPIBasesForTest({});
  base::Result<std::string> got = fetchAPIBytes("/api/smartdnsclientservers", {{"a", {"1"}}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::hasKind(got.error(), ErrorKind::apiConnection));
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), "没有可用的 API 地址");

  base::Status posted = postNetworkJSON("/client/network/report", "{}");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().text(), "网络信息上报失败");
  EXPECT_FALSE(hasAnyClass(posted.error()));
}

TEST_F(ApiTransport, GetSendsAddressAndUserAgent) {
  TestServer server(answerAll(200, "fine"));
  // Trailing slashes of a base are dropped before the path is appended.
  runtime::setAPIBasesForTest({server.base() + "///"});

  base::Result<std::string> got = fetchAPIBytes("/api/clientnetwork", {});
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  EXPECT_EQ(*got, "fine");
  // The parameters are given with b first, so the recorded target also shows that the sorting and
  // the "+" for a space reach the wire.
  ASSERT_TRUE(fetchAPIBytes("/api/clientnetwork", {{"b", {"x y"}}, {"a", {"1"}}}));

  std::vector<testing::Received> rx = server.received();
  // Asserted rather than expected, because rx[0] and rx[1] are read below and would be out of
  // range if a request were absent.
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx[0].method, "GET");
  EXPECT_EQ(rx[0].target, "/api/clientnetwork");  // no "?" without parameters
  EXPECT_EQ(rx[0].userAgent, "quorvelan-fnos/7.5");
  EXPECT_EQ(rx[0].body, "");
  EXPECT_EQ(rx[1].target, "/api/clientnetwork?a=1&b=x+y");
}

TEST_F(ApiTransport, GetFallsBackToTheNextBase) {
  RawPort refused(RawPort::Mode::refuse);
  TestServer ok(answerAll(200, R"({"status":1})"));
  struct Case {
    const char* name;
    std::string first;
  };
  // None of these first bases is HTTPS, so the plain-HTTP base behind them may be asked. An
  // address that cannot be parsed or has an unsupported scheme counts as one failed attempt, like
  // a refused connection, and does not end the call.
  const Case cases[] = {
      {"connection refused", refused.base()},
      {"malformed address", "http://[127.0.0.1"},
      {"scheme other than http(s)", "ftp://127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::setAPIBasesForTest({c.first, ok.base()});
    base::Result<std::string> got = fetchAPIBytes("/api/smartdnsclientservers", {});
    ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
    EXPECT_EQ(*got, R"({"status":1})");
  }
}

TEST_F(ApiTransport, GetAllBasesFailedKeepsTheLastError) {
  TestServer first(answerAll(500, "boom"));
  TestServer second(answerAll(404, "missing"));
  runtime::setAPIBasesForTest({first.base(), second.base()});

  base::Result<std::string> got = fetchAPIBytes("/api/smartdnsclientservers", {{"u", {"v"}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::apiConnection);
  EXPECT_EQ(got.error().text(), "网络连接失败，请检查网络和 DNS 后重试");
  ASSERT_NE(got.error().cause(), nullptr);
  // Only the last failure is kept: the 500 of the first base is dropped and the 404 of the second
  // becomes the cause. The counts below show that an HTTP error moves on to the next base without
  // a retry.
  EXPECT_EQ(got.error().cause()->text(), "HTTP 404");
  EXPECT_EQ(first.received().size(), 1u);
  EXPECT_EQ(second.received().size(), 1u);
}

TEST_F(ApiTransport, CredentialRefusalOnlyOnTheLoginPath) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* body;
    bool credential;
  };
  // A refusal needs the login path, status 401 or 403, and a JSON body whose msg is a string
  // holding a marker; the false rows each break one of these. A body of plain "invalid password"
  // does not count, since the raw text is not searched. Without a refusal, even a 401 just leads
  // to the next base.
  const Case cases[] = {
      {"401 with marker", "/api/smartdnsclientservers", 401, R"({"msg":"Invalid Password"})", true},
      {"403 with marker", "/api/smartdnsclientservers", 403, R"({"status":0,"msg":" 用户不存在 "})", true},
      {"403 without marker", "/api/smartdnsclientservers", 403, R"({"msg":"server busy"})", false},
      {"401 body not JSON", "/api/smartdnsclientservers", 401, "invalid password", false},
      {"401 msg of wrong type", "/api/smartdnsclientservers", 401, R"({"msg":["invalid password"]})", false},
      {"500 with marker", "/api/smartdnsclientservers", 500, R"({"msg":"invalid password"})", false},
      {"401 on another path", "/api/clientnetwork", 401, R"({"msg":"invalid password"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Servers are created anew for each row, so an empty record on the second one speaks for this
    // row alone.
    TestServer first(answerAll(c.status, c.body));
    TestServer second(answerAll(200, "second"));
    runtime::setAPIBasesForTest({first.base(), second.base()});

    base::Result<std::string> got = fetchAPIBytes(c.path, {});
    if (c.credential) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::apiCredential);
      EXPECT_EQ(got.error().text(), "账号或密码错误，请重新输入");
      EXPECT_TRUE(second.received().empty()) << "the second base must not be tried";
    } else {
      ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
      EXPECT_EQ(*got, "second");
    }
  }
  // The service's message travels as received.
  TestServer refusing(answerAll(401, R"({"msg":" Invalid Password "})"));
  runtime::setAPIBasesForTest({refusing.base()});
  base::Result<std::string> got = fetchAPIBytes("/api/smartdnsclientservers", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().field(), " Invalid Password ");
}

TEST_F(ApiTransport, GetBodyIsCutAtFourMiB) {
  constexpr std::size_t kCap = 4194304;
  std::string big(5 * 1024 * 1024, '\0');
  // The repeating alphabet makes lost or doubled data visible. 26 divides no power of two, so a
  // missing 16384-byte chunk would shift the letters by 4 (16384 = 630 * 26 + 4).
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The lengths straddle the cap: 4194303 and 4194304 bytes come back whole, while 4194305 and
  // 5242880 both come back as 4194304, still as a success.
  const std::size_t sizes[] = {kCap - 1, kCap, kCap + 1, big.size()};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    TestServer server(answerAll(200, big.substr(0, size)));
    runtime::setAPIBasesForTest({server.base()});
    base::Result<std::string> got = fetchAPIBytes("/api/x", {});
    ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
    ASSERT_EQ(got->size(), std::min(size, kCap));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text, as
    // EXPECT_EQ would.
    EXPECT_TRUE(*got == big.substr(0, got->size()));
  }
}

TEST_F(ApiTransport, Redirects) {
  TestServer server([](httplib::Server& s) {
    s.Get("/start", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/final");
      // The redirect answer has a body too. The caller must get "final" alone, so nothing of an
      // intermediate answer may enter the returned bytes.
      res.set_content("redirect body", "text/plain");
    });
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("final", "text/plain"); });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // Each hop redirects to the number below it, so /hop/10 takes ten redirects to arrive and
    // /hop/11 would take eleven. The pair pins the limit at ten, which is also what ends /loop.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1));
      }
    });
    // A server's answer must not be able to turn an API call into reading a local file or, with
    // the next handler, into an FTP transfer.
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1:1/x"); });
  });
  runtime::setAPIBasesForTest({server.base()});

  struct Case {
    const char* path;
    const char* want;  // nullptr: connection error
  };
  const Case cases[] = {
      {"/start", "final"},  {"/hop/10", "arrived"}, {"/hop/11", nullptr},
      {"/loop", nullptr},   {"/to-file", nullptr},  {"/to-ftp", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<std::string> got = fetchAPIBytes(c.path, {});
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::apiConnection);
      ASSERT_NE(got.error().cause(), nullptr);
      // Refused by the transport itself, not by a status of a followed answer.
      EXPECT_NE(got.error().cause()->text().rfind("HTTP ", 0), 0u) << got.error().cause()->text();
    }
  }
}

TEST_F(ApiTransport, TimeLimitEndsAnAttempt) {
  setAttemptTimeoutMsForTest(200);
  RawPort silent(RawPort::Mode::neverAnswer);
  TestServer ok(answerAll(200, R"({"status":1})"));

  runtime::setAPIBasesForTest({silent.base()});
  base::Result<std::string> got = fetchAPIBytes("/api/x", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::apiConnection);

  // The base that timed out is passed over; the next one gets the product's
  // limit, as a loaded machine may need more than the short one to answer.
  setAttemptTimeoutMsForTest(18000);
  // No fresh budget is started here, so the earlier time-out is still remembered. If silent were
  // asked again, it could hold this call for up to 18 s before ok had its turn.
  runtime::setAPIBasesForTest({silent.base(), ok.base()});
  got = fetchAPIBytes("/api/x", {});
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  // The POST shares the GET's memory of unreachable bases and goes straight to ok, whose status 1
  // also serves as the acknowledgement.
  EXPECT_TRUE(postNetworkJSON("/client/network/report", "{}"));
}

// A service that never answers cannot hold the request past its budget:
// the attempt gets only what remains, and once nothing remains no base is
// asked at all.
TEST_F(ApiTransport, OneBudgetBoundsEveryAttemptOfTheRequest) {
  // The attempt limit stays at 18 s, so it is the 400 ms budget that cuts the attempt on silent,
  // and that one attempt uses it up.
  setRequestBudgetForTest(std::chrono::milliseconds(400));
  RawPort silent(RawPort::Mode::neverAnswer);
  TestServer ok(answerAll(200, R"({"status":1})"));

  runtime::setAPIBasesForTest({silent.base(), ok.base()});
  base::Result<std::string> got = fetchAPIBytes("/api/x", {});
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().cause(), nullptr);
  // The cause is not the time-out of silent: the turn of ok found nothing left, and that later
  // error replaced it.
  EXPECT_EQ(got.error().cause()->text(), "request time budget used up");
  EXPECT_FALSE(postNetworkJSON("/client/network/report", "{}"));
  EXPECT_TRUE(ok.received().empty());
}

// Within one request, a base that failed at the network level is not asked
// again; an HTTP error says nothing about reaching it.
TEST_F(ApiTransport, BaseUnreachableOnceIsNotTriedAgainInTheRequest) {
  // Held in an optional so that it can be destroyed in mid-test, before another server takes over
  // its port.
  std::optional<RawPort> refusing(std::in_place, RawPort::Mode::refuse);
  std::string gone = refusing->base();
  TestServer answering(answerAll(500, "{}"));
  TestServer ok(answerAll(200, R"({"status":1})"));
  runtime::setAPIBasesForTest({gone, answering.base(), ok.base()});
  // This call sets up the memory: gone is refused and remembered, answering gives a 500 and is
  // not, and ok ends the call with success.
  ASSERT_TRUE(fetchAPIBytes("/api/x", {}));

  // The refused port now has a server behind it: a second attempt would show.
  int port = std::stoi(gone.substr(gone.rfind(':') + 1));
  refusing.reset();
  TestServer late(answerAll(200, R"({"status":1})"), port);
  // Without the same port, the empty record of late would prove nothing, since no base in the list
  // would lead to it.
  ASSERT_EQ(late.port(), port);

  ASSERT_TRUE(fetchAPIBytes("/api/x", {}));
  // One request per call: the 500 did not put this base among the unreachable ones.
  EXPECT_EQ(answering.received().size(), 2u);
  EXPECT_TRUE(late.received().empty());

  runtime::setAPIBasesForTest({gone});
  base::Result<std::string> got = fetchAPIBytes("/api/x", {});
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_NE(got.error().cause()->text(), "没有可用的 API 地址") << "the base's own failure stands for it";
  EXPECT_TRUE(late.received().empty());
}

// The password travels in the login's query: whoever presents a bad
// certificate must not get it in clear from the plain-HTTP base after.
TEST_F(ApiTransport, ATlsFailureNeverFallsBackToPlainHttp) {
  UntrustedTlsServer tls;
  TestServer plain(answerAll(200, R"({"status":1})"));
  runtime::setAPIBasesForTest({"https://localhost:" + std::to_string(tls.port()), plain.base()});
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "first call" : "a later call of the same request");
    base::Result<std::string> got = fetchAPIBytes("/api/smartdnsclientservers", {{"password", {"pw"}}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::apiConnection);
    ASSERT_NE(got.error().cause(), nullptr);
    // The second pass makes no new handshake, yet its error must still name the certificate, so
    // the first failure is kept and returned again.
    EXPECT_NE(got.error().cause()->text().find("certificate"), std::string::npos) << got.error().cause()->text();
    EXPECT_FALSE(postNetworkJSON("/client/network/report", R"({"a":1})"));
  }
  // The loop makes four calls, two GETs and two POSTs, and only the first reaches the TLS server.
  // The rest end with the remembered failure, without moving on to the plain base.
  EXPECT_EQ(tls.handshakes(), 1) << "a failed base is not asked again within the request";
  EXPECT_TRUE(plain.received().empty()) << plain.received().front().target;
}

// The plain base stands for the service's address, for a NAS that cannot
// resolve the service's name; it is never asked in clear, whatever happened
// to HTTPS before it: the login carries the password and its answer the
// nodes and the key.
TEST_F(ApiTransport, NoPlainHttpAfterAnHttpsBase) {
  RawPort refused(RawPort::Mode::refuse);
  const std::string refusedPort = refused.base().substr(refused.base().rfind(':') + 1);
  TestServer plain(answerAll(200, R"({"status":1})"));
  RawPort silent(RawPort::Mode::neverAnswer);
  const std::string silentPort = silent.base().substr(silent.base().rfind(':') + 1);
  const std::string unresolvable = "https://" + kUnresolvable + ":";
  setAttemptTimeoutMsForTest(300);
  struct Case {
    const char* name;
    std::vector<std::string> bases;
  };
  // In the rows with an unresolvable name, the HTTPS retry takes its address from the plain base
  // but its port from the HTTPS base. It therefore lands on the refusing or silent port and not on
  // the plain server's own.
  const Case cases[] = {
      {"connection refused", {"https://localhost:" + refusedPort, plain.base()}},
      {"no answer in time", {"https://localhost:" + silentPort, plain.base()}},
      {"name not found, the address refuses HTTPS", {unresolvable + refusedPort, plain.base()}},
      {"name not found, the address never completes a handshake", {unresolvable + silentPort, plain.base()}},
      {"name not found, the plain base by name", {unresolvable + refusedPort, "http://localhost:" + std::to_string(plain.port())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share bases: the unresolvable name with the refusing port appears twice. Without a
    // fresh request, the later row would replay the remembered failure instead of making its
    // attempts.
    setRequestBudgetForTest(std::chrono::seconds(50));
    runtime::setAPIBasesForTest(c.bases);
    // The plain server lives through all rows, so each row compares against the count at its
    // start.
    const std::size_t before = plain.received().size();
    base::Result<std::string> got = fetchAPIBytes("/api/smartdnsclientservers", {{"password", {"pw"}}});
    EXPECT_FALSE(got) << "answered in clear";
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::apiConnection);
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_NE(got.error().cause()->text(), "没有可用的 API 地址") << "the HTTPS attempt's own failure";
    }
    EXPECT_FALSE(postNetworkJSON("/client/network/report", R"({"client_id":7})"));
    const std::vector<testing::Received> rx = plain.received();
    // The message is evaluated only when the counts differ. The record can only have grown by
    // then, so rx.back() has an element to refer to.
    EXPECT_EQ(rx.size(), before) << "in clear: " << rx.back().target;
  }
}

// With the name unresolvable, the plain base's address is first asked over
// HTTPS under the service's name: a bad certificate there ends the call too.
TEST_F(ApiTransport, HttpsToThePlainBasesAddressComesFirst) {
  UntrustedTlsServer tls;
  TestServer plain(answerAll(200, R"({"status":1})"));
  // The two servers listen on different ports. The retry combines the plain base's address with
  // the port of the HTTPS base, which is how it reaches the TLS server.
  runtime::setAPIBasesForTest({"https://" + kUnresolvable + ":" + std::to_string(tls.port()), plain.base()});
  base::Result<std::string> got = fetchAPIBytes("/api/smartdnsclientservers", {{"password", {"pw"}}});
  ASSERT_FALSE(got);
  // Equality with a one-element vector also shows that the address was tried over HTTPS once and
  // not repeated.
  EXPECT_EQ(tls.serverNames(), std::vector<std::string>{kUnresolvable}) << "the name is kept for SNI";
  EXPECT_TRUE(plain.received().empty());
  EXPECT_FALSE(postNetworkJSON("/client/network/report", R"({"a":1})"));
  EXPECT_TRUE(plain.received().empty());
}

TEST_F(ApiTransport, PostSendsTheDocumentUnchanged) {
  // Status 0 is an answer without acknowledgement, so the report goes on to the second base. That
  // lets one call show that both servers receive the same bytes.
  TestServer first(answerAll(200, R"({"status":0,"msg":"later"})"));
  TestServer second(answerAll(200, R"({"status":1,"msg":"ok"})"));
  runtime::setAPIBasesForTest({first.base() + "/", second.base()});
  const std::string payload = R"({"client_id":7,"remark":"家 \u003cNAS\u003e"})";

  base::Status st = postNetworkJSON("/client/network/report", payload);
  ASSERT_TRUE(st) << ::testing::PrintToString(st.error());
  for (const TestServer* server : {&first, &second}) {
    std::vector<testing::Received> rx = server->received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].method, "POST");
    EXPECT_EQ(rx[0].target, "/client/network/report");
    EXPECT_EQ(rx[0].contentType, "application/json");
    EXPECT_EQ(rx[0].userAgent, "quorvelan-fnos/7.5");
    EXPECT_EQ(rx[0].body, payload);
  }
}

TEST_F(ApiTransport, PostNeedsAnAcknowledgement) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* error;  // nullptr: acknowledged
  };
  // The JSON around the padding takes 21 bytes. A million x's give 1000021 bytes, under the cap of
  // 1048576, while the full padding gives 1048597 and loses the closing quote and brace. The cut
  // text is no longer valid JSON, so it is not acknowledged even though status 1 stands at its
  // start.
  const std::string padding(1024 * 1024, 'x');
  // Success takes a 2xx code and a JSON body with the integer 1 as status; "1" and 1.0 are
  // refused, and a msg of the wrong type spoils the answer. Outside 2xx the HTTP code is the
  // error, whatever the body says.
  const Case cases[] = {
      {"status 1", 200, R"({"status":1,"msg":"ok"})", nullptr},
      {"any 2xx", 201, R"({"msg":"ok","status":1})", nullptr},
      {"body just under the cap", 200, R"({"status":1,"msg":")" + padding.substr(0, 1000000) + "\"}", nullptr},
      {"body cut at 1 MiB", 200, R"({"status":1,"msg":")" + padding + "\"}", "上报接口未确认成功"},
      {"status 0", 200, R"({"status":0,"msg":"ok"})", "上报接口未确认成功"},
      {"status as text", 200, R"({"status":"1","msg":"ok"})", "上报接口未确认成功"},
      {"status as 1.0", 200, R"({"status":1.0})", "上报接口未确认成功"},
      {"msg of wrong type", 200, R"({"status":1,"msg":5})", "上报接口未确认成功"},
      {"not JSON", 200, "ok", "上报接口未确认成功"},
      {"empty body", 204, "", "上报接口未确认成功"},
      {"server error", 500, R"({"status":1})", "HTTP 500"},
      {"unauthorized", 401, R"({"status":1})", "HTTP 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(answerAll(c.status, c.body));
    runtime::setAPIBasesForTest({server.base()});
    base::Status st = postNetworkJSON("/client/network/report", "{}");
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << ::testing::PrintToString(st.error());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      // Holds for the 401 row too: on this path it is a plain error, not a credential refusal.
      EXPECT_FALSE(hasAnyClass(st.error()));
    }
  }
}

TEST_F(ApiTransport, PostReturnsTheLastAttemptsError) {
  RawPort refused(RawPort::Mode::refuse);
  TestServer unacknowledged(answerAll(200, R"({"status":0})"));
  TestServer unavailable(answerAll(503, ""));

  runtime::setAPIBasesForTest({unacknowledged.base(), unavailable.base()});
  base::Status st = postNetworkJSON("/client/network/report", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "HTTP 503");

  // Servers that answered in the first call are not remembered as unreachable, so they can be
  // reused in another order. Now the unacknowledged answer comes last and replaces both the 503
  // and the refused connection.
  runtime::setAPIBasesForTest({unavailable.base(), refused.base(), unacknowledged.base()});
  st = postNetworkJSON("/client/network/report", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "上报接口未确认成功");
  EXPECT_FALSE(hasAnyClass(st.error()));
}

}  // namespace
}  // namespace service
