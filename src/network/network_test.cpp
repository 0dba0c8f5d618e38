#include "network/network.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/paths.h"
#include "service/test_server.h"
#include "state/timestamps.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

using service::testing::RawPort;
using service::testing::Received;
using service::testing::TestServer;

// An echo service answering GET / with the handler.
std::function<void(httplib::Server&)> echoing(Handler h) {
  return [h = std::move(h)](httplib::Server& s) { s.Get("/", h); };
}

// Lets the echo handlers answer in a chosen order: the handler of rank k
// answers only once the client has taken in k exchanges (those of the ranks
// before it), so the client sees the answers arrive in rank order however
// slowly it runs.
class Sequencer {
 public:
  void waitTurn(int rank) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return ended_ >= rank; });
  }
  void exchangeEnded() {
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }
  // REQUIRES: no handler is running.
  void reset() {
    std::lock_guard lock(mu_);
    ended_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

// Holds slow handlers until the test ends.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Saves an environment variable and puts it back afterwards.
class EnvVar {
 public:
  // Only the pointer to the name is kept, so it must outlive the object; string literals do. The
  // value is copied, because a later setenv may invalidate what getenv returned.
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvVar() {
    // An empty old_ means the variable did not exist, which is different from existing with an
    // empty value, so it is removed and not set to "".
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const char* v) const { ::setenv(name_, v, 1); }
  void unset() const { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr char kA[] = "203.0.113.7";
constexpr char kB[] = "198.51.100.4";
constexpr char kC[] = "192.0.2.55";

// The lead changes only when a count exceeds the leader's. For A, B, B, A the third answer gives B
// two votes and the lead; the fourth brings A level at two, which is not more, so B stays. With
// three different answers the first one keeps its single-vote lead.
TEST(VotePublicIP, CountsInOrderOfArrival) {
  struct Case {
    std::vector<std::string> answers;
    const char* want;
  };
  const Case cases[] = {
      {{kA, kB, kB}, kB},
      {{kA, kB, kC}, kA},
      {{kA, kB, kA}, kA},
      {{kA, kA, kA}, kA},
      {{kB}, kB},
      {{}, ""},
      {{kA, kB, kB, kA}, kB},  // a tie does not take the lead back
      {{kA, kA, kB, kB, kB}, kB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers));
    EXPECT_EQ(votePublicIP(c.answers), c.want);
  }
}

// The whole trimmed text must be an address: surrounding blanks and line breaks are fine, markup
// or trailing words are not. An IPv4 address in mapped IPv6 form is judged by the IPv4 address
// inside it, so a mapped private one is refused. The shared range used by carriers counts as
// public, and an octet with a leading zero does not parse.
TEST(IsPublicIPv4, RefusesPrivateSpecialAndNonIPv4) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {
      {"203.0.113.7", true},      {" 203.0.113.7\r\n", true}, {"100.64.0.1", true},
      {"8.8.8.8", true},          {"::ffff:203.0.113.7", true}, {"10.0.0.1", false},
      {"172.16.5.4", false},      {"172.31.0.1", false},      {"192.168.1.1", false},
      {"127.0.0.1", false},       {"169.254.1.1", false},     {"224.0.0.1", false},
      {"239.1.1.1", false},       {"0.0.0.0", false},         {"255.255.255.255", false},
      {"::ffff:10.0.0.1", false}, {"2001:db8::1", false},     {"::1", false},
      {"", false},                {"<html>203.0.113.7</html>", false}, {"203.0.113.7 extra", false},
      {"203.0.113", false},       {"203.0.113.07", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isPublicIPv4(c.in), c.want);
  }
}

// Echo services as loopback stand-ins.
class EchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skip_.unset();
    // Loopback must never be sent to a proxy from the environment.
    noProxy_.set("127.0.0.1,localhost");
    setEchoExchangeEndedHookForTest([this] { seq_.exchangeEnded(); });
  }
  void TearDown() override {
    gate_.open();
    services_.clear();
    resetEchoForTest();
  }

  // A service answering `body` with `status`, after the services of lower
  // rank (rank < 0: at once).
  TestServer& answering(std::string body, int status = 200, int rank = -1) {
    return add([this, body, status, rank](const httplib::Request&, httplib::Response& res) {
      if (rank >= 0) seq_.waitTurn(rank);
      res.status = status;
      res.set_content(body, "text/plain");
    });
  }
  TestServer& slow(std::string body) {
    return add([this, body](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content(body, "text/plain");
    });
  }
  TestServer& add(Handler h) {
    services_.push_back(std::make_unique<TestServer>(echoing(std::move(h))));
    return *services_.back();
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& s : services_) out.push_back(s->base());
    return out;
  }
  std::string detect() {
    setEchoServicesForTest(urls());
    return detectPublicIP();
  }

  EnvVar skip_{"QUORVELAN_SKIP_PUBLIC_IP"};
  EnvVar noProxy_{"no_proxy"};
  Sequencer seq_;
  Gate gate_;
  std::vector<std::unique_ptr<TestServer>> services_;
};

TEST_F(EchoTest, VotesOverTheAnswersOfAllServices) {
  struct Reply {
    std::string body;
    int status;
    int rank;
  };
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    const char* want;
  };
  const std::string html = "<html><body>Your IP: 203.0.113.9</body></html>";
  const Case cases[] = {
      {"all agree", {{kA, 200, -1}, {kA, 200, -1}, {kA, 200, -1}}, kA},
      {"A then B then B", {{kA, 200, 0}, {kB, 200, 1}, {kB, 200, 2}}, kB},
      {"B then A then B (listed order does not matter)", {{kA, 200, 1}, {kB, 200, 0}, {kB, 200, 2}}, kB},
      {"all differ: the first to arrive", {{kC, 200, 2}, {kB, 200, 1}, {kA, 200, 0}}, kA},
      {"private and HTML answers do not vote", {{"192.168.1.1", 200, -1}, {html, 200, -1}, {kB, 200, -1}}, kB},
      {"10.0.0.1 and empty answers do not vote", {{"10.0.0.1", 200, -1}, {"", 200, -1}, {kC, 200, -1}}, kC},
      {"a 500 with a public address votes", {{kB, 500, -1}, {"oops", 500, -1}, {"", 404, -1}}, kB},
      {"trailing line break and blanks trimmed", {{std::string(kA) + "\r\n  ", 200, -1}}, kA},
      {"no answer", {{"127.0.0.1", 200, -1}, {"", 200, -1}, {"169.254.0.1", 200, -1}}, ""},
  };
  setEchoTimeoutMsForTest(30000);  // every service answers: no case waits for it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services_.clear();
    seq_.reset();
    for (const Reply& r : c.replies) answering(r.body, r.status, r.rank);
    EXPECT_EQ(detect(), c.want);
  }
}

TEST_F(EchoTest, UnreachableServiceGivesNoAnswer) {
  answering(kB);
  RawPort before(RawPort::Mode::refuse), after(RawPort::Mode::refuse);
  setEchoServicesForTest({before.base(), services_[0]->base(), after.base()});
  EXPECT_EQ(detectPublicIP(), kB);
}

TEST_F(EchoTest, FollowsRedirects) {
  auto target = std::make_unique<TestServer>([](httplib::Server& s) {
    s.Get("/ip", [](const httplib::Request&, httplib::Response& res) { res.set_content(kC, "text/plain"); });
  });
  std::string location = target->base() + "/ip";
  add([location](const httplib::Request&, httplib::Response& res) { res.set_redirect(location); });
  EXPECT_EQ(detect(), kC);
}

// The address has 11 characters. After 117 blanks it ends exactly at byte 128 and is read whole;
// after 118 its last digit is byte 129, and the cut text ending in a dot is no address. Blanks
// after the address are trimmed, so being cut there does no harm.
TEST_F(EchoTest, ReadsOnlyTheFirst128Bytes) {
  struct Case {
    const char* what;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"address ends at byte 128", std::string(117, ' ') + kA, kA},
      {"address cut at byte 128", std::string(118, ' ') + kA, ""},
      {"address after 1 MiB of blanks", std::string(1 << 20, ' ') + kA, ""},
      {"address then 1 MiB of blanks", kA + std::string(1 << 20, ' '), kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services_.clear();
    answering(c.body);
    EXPECT_EQ(detect(), c.want);
  }
}

TEST_F(EchoTest, StopsReadingALargeAnswer) {
  // A 1 GiB answer: the transfer must be cut, not read to its end (or to
  // the time limit), and the address at its start still counts.
  constexpr std::size_t kTotal = std::size_t{1} << 30;
  // Shared ownership, because the content provider lives in the server while the test reads the
  // count after that server is gone.
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  add([sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [sent](std::size_t, httplib::DataSink& sink) {
      // sizeof kA counts the terminating zero, hence the + 1: 11 characters and 65525 blanks make
      // exactly 64 KiB. A full answer would take 16384 such chunks.
      static const std::string chunk = kA + std::string(64 * 1024 - sizeof kA + 1, ' ');
      // Writing fails once the client has dropped the connection; returning false ends the answer
      // there.
      if (!sink.write(chunk.data(), chunk.size())) return false;
      *sent += chunk.size();
      if (*sent >= kTotal) sink.done();
      return true;
    });
  });
  // Well above the usual 5 s, so that the byte cap is what ends the transfer and not the time
  // limit.
  setEchoTimeoutMsForTest(20000);
  EXPECT_EQ(detect(), kA);
  services_.clear();  // waits for the handler to end
  EXPECT_LT(*sent, kTotal);
}

TEST_F(EchoTest, SlowServiceDoesNotCountPastTheLimit) {
  answering(kA);
  slow(kB);
  slow(kB);
  // Long enough for the one that answers, on a slow machine too; the slow
  // ones are held far longer, until the test ends.
  setEchoTimeoutMsForTest(3000);
  EXPECT_EQ(detect(), kA);
}

TEST_F(EchoTest, SkipVariableExactlyOneAfterTrimming) {
  struct Case {
    const char* value;  // nullptr: unset
    bool skipped;
  };
  const Case cases[] = {{"1", true},      {" 1 ", true},    {"\t1\n", true}, {"true", false},
                        {"01", false},   {"yes", false},   {"0", false},    {"", false},
                        {nullptr, false}};
  TestServer& service = answering(kA);
  setEchoServicesForTest({service.base()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    if (c.value == nullptr) {
      skip_.unset();
    } else {
      skip_.set(c.value);
    }
    std::size_t before = service.received().size();
    std::string got = detectPublicIP();
    EXPECT_EQ(got, c.skipped ? "" : kA);
    EXPECT_EQ(service.received().size() - before, c.skipped ? 0u : 1u);
  }
}

TEST_F(EchoTest, SnapshotWithAPublicAddress) {
  for (int i = 0; i < 3; ++i) answering(kA);
  setEchoServicesForTest(urls());
  page::NetworkInfo info = getNetworkInfo();
  EXPECT_EQ(info.PublicIP, kA);
  EXPECT_EQ(info.NATType, "Cone NAT (推测)");
  EXPECT_TRUE(info.P2PSupported);
  EXPECT_EQ(info.P2PPort, 0);
  EXPECT_LE(info.IPv6Addresses.size(), 1u);
}

// The vote takes its time from the request's budget: with nothing left no
// echo service is asked, and the page says why there is no address.
TEST_F(EchoTest, NoVoteWhenTheRequestHasNoTimeLeft) {
  TestServer& service = answering(kA);
  setEchoServicesForTest({service.base()});
  service::setRequestBudgetForTest(std::chrono::milliseconds(1));
  (void)service::requestTimeLeft();  // the budget runs from here
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  page::NetworkInfo info = getNetworkInfo();
  std::string direct = detectPublicIP();
  service::setRequestBudgetForTest(std::chrono::seconds(50));
  EXPECT_EQ(info.PublicIP, "");
  EXPECT_EQ(info.NATType, "未检测（本次请求时间已用完）");
  EXPECT_EQ(direct, "");
  EXPECT_TRUE(service.received().empty());
}

TEST_F(EchoTest, SnapshotWithoutAPublicAddress) {
  skip_.set("1");
  page::NetworkInfo info = getNetworkInfo();
  EXPECT_EQ(info.PublicIP, "");
  EXPECT_EQ(info.NATType, "Unknown");
  EXPECT_FALSE(info.P2PSupported);
  EXPECT_EQ(info.P2PPort, 0);
}

// --- the report ------------------------------------------------------------

page::NetworkInfo emptySnapshot() {
  page::NetworkInfo info;
  info.NATType = "Unknown";
  return info;
}

page::NetworkInfo fullSnapshot() {
  page::NetworkInfo info;
  info.PrivateIPs = {"192.168.1.5", "10.0.0.5"};
  info.IPv6Addresses = {"2001:db8::1"};
  info.PublicIP = kA;
  info.P2PSupported = true;
  info.NATType = "Cone NAT (推测)";
  return info;
}

TEST(ReportDocument, IsCompactWithSortedKeys) {
  struct Case {
    const char* id;
    page::NetworkInfo info;
    const char* want;
  };
  const Case cases[] = {
      {"7", emptySnapshot(),
       R"({"client_id":7,"ipv6_addresses":[],"nat_type":"Unknown","p2p_port":0,"p2p_supported":false,)"
       R"("private_ips":[],"public_ip":""})"},
      {"00123", fullSnapshot(),
       R"j({"client_id":123,"ipv6_addresses":["2001:db8::1"],"nat_type":"Cone NAT (推测)","p2p_port":0,)j"
       R"("p2p_supported":true,"private_ips":["192.168.1.5","10.0.0.5"],"public_ip":"203.0.113.7"})"},
      {"12a", emptySnapshot(),
       R"({"client_id":0,"ipv6_addresses":[],"nat_type":"Unknown","p2p_port":0,"p2p_supported":false,)"
       R"("private_ips":[],"public_ip":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(reportDocument(c.id, c.info), c.want);
  }
}

TEST(ReportDocument, NumericIdIsZeroUnlessAllASCIIDigits) {
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {{" 42 ", "42"}, {"-5", "0"}, {"+5", "0"}, {"4 2", "0"}, {"１２", "0"}, {"12a", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string doc = reportDocument(c.id, emptySnapshot());
    // client_id is the first key, so the text before the first comma is just that pair.
    EXPECT_EQ(doc.substr(0, doc.find(',')), std::string("{\"client_id\":") + c.want);
  }
}

TEST(ReportDocument, EscapesLikeTheRestOfOurJSON) {
  page::NetworkInfo info = emptySnapshot();
  info.NATType = "a<b>&\"c\"";
  EXPECT_NE(reportDocument("1", info).find(R"("nat_type":"a\u003cb\u003e\u0026\"c\"")"), std::string::npos);
}

TEST(FallbackReportParams, CarryTheTextIdAndJoinedLists) {
  using P = service::Params;
  auto sorted = [](P p) {
    std::sort(p.begin(), p.end());
    return p;
  };
  const P common = {{"client_name", {"raDU Vedaze"}},
                    {"client_type", {"fnos"}},
                    {"client_version", {"7.5"}},
                    {"p2p_port", {"0"}},
                    {"platform", {"fnOS/Linux"}}};
  P wantEmpty = common;
  wantEmpty.insert(wantEmpty.end(), {{"client_id", {"00123"}},
                                     {"private_ips", {""}},
                                     {"ipv6_addresses", {""}},
                                     {"public_ip", {""}},
                                     {"p2p_supported", {"0"}},
                                     {"nat_type", {"Unknown"}}});
  EXPECT_EQ(sorted(fallbackReportParams(" 00123 ", emptySnapshot())), sorted(wantEmpty));

  P wantFull = common;
  wantFull.insert(wantFull.end(), {{"client_id", {"12a"}},
                                   {"private_ips", {"192.168.1.5,10.0.0.5"}},
                                   {"ipv6_addresses", {"2001:db8::1"}},
                                   {"ipv6_addr", {"2001:db8::1"}},
                                   {"public_ip", {"203.0.113.7"}},
                                   {"p2p_supported", {"1"}},
                                   {"nat_type", {"Cone NAT (推测)"}}});
  EXPECT_EQ(sorted(fallbackReportParams("12a", fullSnapshot())), sorted(wantFull));
}

// The service's API as a loopback stand-in, with paths in a temporary
// directory so that the report time lands there.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(runtime::paths().varDir);
    skip_.set("1");
    noProxy_.set("127.0.0.1,localhost");
  }
  void TearDown() override {
    api_.reset();
    runtime::setAPIBasesForTest({});
  }

  // The API answers the POST with postStatus/postBody and the fallback GET
  // with getBody.
  void serve(int postStatus, std::string postBody, std::string getBody) {
    api_ = std::make_unique<TestServer>([=](httplib::Server& s) {
      s.Post("/client/network/report", [=](const httplib::Request&, httplib::Response& res) {
        res.status = postStatus;
        res.set_content(postBody, "application/json");
      });
      s.Get("/api/clientnetwork", [=](const httplib::Request&, httplib::Response& res) {
        res.set_content(getBody, "application/json");
      });
    });
    runtime::setAPIBasesForTest({api_->base()});
  }
  std::vector<Received> received() const { return api_->received(); }
  bool reportTimeRecorded() const { return state::getReportTime() != "-"; }

  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
  EnvVar skip_{"QUORVELAN_SKIP_PUBLIC_IP"};
  EnvVar noProxy_{"no_proxy"};
  std::unique_ptr<TestServer> api_;
};

TEST_F(ReportTest, BlankClientIdSendsNothing) {
  // Both roads would accept the report, so the failure can only come from the check of the id.
  serve(200, R"({"status":1})", R"({"status":1})");
  for (const char* id : {"", "  \t"}) {
    SCOPED_TRACE(id);
    base::Status st = reportNetworkInfo(id, fullSnapshot());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "缺少客户端 ID");
  }
  EXPECT_TRUE(received().empty());
  EXPECT_FALSE(reportTimeRecorded());
}

TEST_F(ReportTest, ActionWithoutClientId) {
  serve(200, R"({"status":1})", R"({"status":1})");
  page::PageData page;
  actionReport(page::Form{}, state::Config{}, page);
  EXPECT_EQ(page.Message, "上报失败：缺少客户端 ID");
  EXPECT_EQ(page.MessageType, "error");
  EXPECT_TRUE(received().empty());
}

TEST_F(ReportTest, PostAccepted) {
  serve(200, R"({"status":1,"msg":"ok"})", R"({"status":1})");
  ASSERT_TRUE(reportNetworkInfo(" 00123 ", emptySnapshot()));
  std::vector<Received> got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/client/network/report");
  EXPECT_EQ(got[0].body,
            R"({"client_id":123,"ipv6_addresses":[],"nat_type":"Unknown","p2p_port":0,"p2p_supported":false,)"
            R"("private_ips":[],"public_ip":""})");
  EXPECT_TRUE(reportTimeRecorded());
}

TEST_F(ReportTest, FallbackQueryAsReceived) {
  struct Case {
    const char* id;
    page::NetworkInfo info;
    const char* want;
  };
  const Case cases[] = {
      {"00123", emptySnapshot(),
       "/api/clientnetwork?client_id=00123&client_name=raDU+Vedaze&client_type=fnos&client_version=7.5"
       "&ipv6_addresses=&nat_type=Unknown&p2p_port=0&p2p_supported=0&platform=fnOS%2FLinux&private_ips="
       "&public_ip="},
      {"12a", fullSnapshot(),
       "/api/clientnetwork?client_id=12a&client_name=raDU+Vedaze&client_type=fnos&client_version=7.5"
       "&ipv6_addr=2001%3Adb8%3A%3A1&ipv6_addresses=2001%3Adb8%3A%3A1"
       "&nat_type=Cone+NAT+%28%E6%8E%A8%E6%B5%8B%29&p2p_port=0&p2p_supported=1&platform=fnOS%2FLinux"
       "&private_ips=192.168.1.5%2C10.0.0.5&public_ip=203.0.113.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    serve(404, R"({"status":0})", R"({"status":1,"msg":"ok"})");
    ASSERT_TRUE(reportNetworkInfo(c.id, c.info));
    std::vector<Received> got = received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, "GET");
    EXPECT_EQ(got.back().target, c.want);
    EXPECT_TRUE(reportTimeRecorded());
  }
}

TEST_F(ReportTest, FallbackNotAcknowledged) {
  // Only the integer 1 as status confirms the report. Without the field the status stays at its
  // default of 0, and a msg of the wrong type spoils the whole answer even though its status is 1.
  const char* answers[] = {R"({"status":0})",   R"({"status":"1"})", R"({"status":1.5})", R"({"msg":"ok"})",
                           "not json",          R"([{"status":1}])", R"({"status":1,"msg":5})"};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    serve(500, R"({"status":0})", answer);
    base::Status st = reportNetworkInfo("7", emptySnapshot());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "网络信息上报未确认成功");
    EXPECT_FALSE(reportTimeRecorded());
  }
}

TEST_F(ReportTest, FallbackUnreachable) {
  RawPort first(RawPort::Mode::refuse), second(RawPort::Mode::refuse);
  runtime::setAPIBasesForTest({first.base(), second.base()});
  base::Status st = reportNetworkInfo("7", emptySnapshot());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::hasKind(st.error(), base::ErrorKind::apiConnection));
  EXPECT_EQ(st.error().text(), "网络连接失败，请检查网络和 DNS 后重试");
  EXPECT_FALSE(reportTimeRecorded());

  page::PageData page;
  state::Config cfg;
  cfg.ClientID = "7";
  actionReport(page::Form{}, cfg, page);
  EXPECT_EQ(page.Message, "上报失败：网络连接失败，请检查网络和 DNS 后重试");
  EXPECT_EQ(page.MessageType, "error");
}

TEST_F(ReportTest, ActionReportsTheSnapshot) {
  serve(200, R"({"status":1})", R"({"status":1})");
  page::PageData page;
  page.MessageType = "stale";
  state::Config cfg;
  cfg.ClientID = "42";
  actionReport(page::Form{}, cfg, page);
  EXPECT_EQ(page.Message, "网络信息上报成功");
  EXPECT_EQ(page.MessageType, "");
  EXPECT_TRUE(reportTimeRecorded());
}

}  // namespace
}  // namespace network
