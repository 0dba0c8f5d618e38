// The self-check's public-address lines against the real client and server:
// the stand-in service hands out public addresses that are TCP tunnels of a
// real server (127.0.0.1:PUBLIC -> the client's side 127.0.0.1:TARGET), and
// the test serves, or does not serve, the pages behind them on the NAS side.
// The request goes out to the server and back in through the real client,
// as it does from a NAS to its own public address.
//
// The program's resolver is a resolv.conf naming 127.0.0.1, where nothing
// answers (a mount namespace of this test's own), so that the name that must
// not resolve is never asked of anyone beyond loopback.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "real_tunnel.h"
#include "reserved_port.h"
#include "service/test_server.h"

namespace realtunnel {
namespace {

// Loopback HTTPS with a certificate for 127.0.0.1 from a CA of the test's
// own, which the program trusts only when told to (QUORVELAN_CA_FILE).
class TlsPage {
 public:
  TlsPage(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/login");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsPage() {
    if (!thread_.joinable()) return;
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

class PublicAccess : public RealTunnelTest {
 protected:
  void SetUp() override {
    RealTunnelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace whose resolv.conf names 127.0.0.1";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of its own (unshare -m): " << std::strerror(errno);
    }
    const std::string resolv = dir().file("resolv.conf");
    testutil::writeFile(resolv, "nameserver 127.0.0.1\n");
    ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    makeCertificates();
    setEnv("QUORVELAN_SELF_CHECK_REPEAT_SECONDS", "0");
    setEnv("QUORVELAN_CA_FILE", dir().file("ca.pem"));
  }

  // A CA, a certificate for 127.0.0.1 it signed, and one that signed itself.
  void makeCertificates() {
    const std::string script =
        "set -e; cd '" + dir().path() + "'\n"
        "gen() { k=$1; shift; openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout \"$k.key\" \"$@\"; }\n"
        "gen ca -x509 -out ca.pem -subj /CN=quorvelan-test-ca -days 2 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
        "gen trusted -out trusted.csr -subj /CN=127.0.0.1\n"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
        "openssl x509 -req -in trusted.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out trusted.pem\n"
        "gen untrusted -x509 -out untrusted.pem -subj /CN=127.0.0.1 -days 2 -addext subjectAltName=IP:127.0.0.1\n";
    const testutil::CgiAnswer made =
        testutil::runProcess("/bin/sh", {"-c", script}, {"PATH=/usr/local/bin:/usr/bin:/bin"}, "", 60s);
    ASSERT_EQ(made.exitStatus, 0) << made.out << made.err;
  }

  // A public port of the server for each target; free beside the bridge's.
  static std::vector<int> publicPorts(std::size_t n) {
    std::vector<int> out;
    for (int i = 0; i < 500 && out.size() < n; ++i) {
      const int p = choosePortPair();
      if (p != 0 && portFree(p) && std::ranges::find(out, p) == out.end()) out.push_back(p);
    }
    return out;
  }

  void setAccess(const std::string& http, const std::string& https) {
    ASSERT_EQ(standinPost("/control/access", http + "\n" + https), R"({"status":1,"msg":"ok"})");
  }

  // The self-check's public-address lines, in their order.
  std::vector<DiagLine> accessLines() const {
    std::vector<DiagLine> out;
    for (const DiagLine& l : selfCheck()) {
      if (l.name.starts_with("公网访问 ")) out.push_back(l);
    }
    return out;
  }
};

TEST_F(PublicAccess, EachWayTheRequestEndsIsToldApart) {
  // The NAS side: a page, a page that answers 502 itself, two TLS pages,
  // and a port where nothing listens.
  service::testing::TestServer page([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("nas", "text/plain"); });
  });
  service::testing::TestServer gateway([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
  });
  TlsPage trusted(dir().file("trusted.pem"), dir().file("trusted.key"));
  TlsPage untrusted(dir().file("untrusted.pem"), dir().file("untrusted.key"));
  const testutil::ReservedPort deadTarget;
  const testutil::ReservedPort nothingPublic;
  ASSERT_GT(trusted.port(), 0);
  ASSERT_GT(untrusted.port(), 0);

  const std::vector<int> targets = {page.port(), deadTarget.port(), gateway.port(), trusted.port(), untrusted.port()};
  const std::vector<int> pub = publicPorts(targets.size());
  ASSERT_EQ(pub.size(), targets.size());
  std::vector<std::string> tunnels;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    tunnels.push_back(std::to_string(pub[i]) + ":127.0.0.1:" + std::to_string(targets[i]));
  }
  auto at = [&](const char* scheme, std::size_t i) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(pub[i]); };

  const std::string key = freshKey("outside");
  RealServer& server = addServer(key, tunnels);
  startStandin(key);
  login();
  ASSERT_TRUE(waitFor(60s, [&] { return nodeUp(server.address()); })) << clientLog(server.address());

  struct Case {
    std::string http;
    std::string https;
    // Each line: passed, and the words its message must hold.
    std::vector<std::pair<bool, std::string>> want;
  };
  const std::string nothing = "http://127.0.0.1:" + std::to_string(nothingPublic.port());
  const Case cases[] = {
      {at("http", 0), at("https", 3), {{true, "可从公网访问（HTTP 200）"}, {true, "可从公网访问（HTTP 302）"}}},
      {at("http", 1), at("https", 4), {{false, "服务器连不到 NAS（连接被断开）"}, {false, "证书校验失败"}}},
      {at("http", 2), nothing, {{false, "服务器连不到 NAS（HTTP 502）"}, {false, "无应答（连接被拒绝）"}}},
      {"http://nas-outside.invalid:" + std::to_string(pub[0]), "", {{false, "域名无法解析"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http + " " + c.https);
    setAccess(c.http, c.https);
    const std::vector<DiagLine> lines = accessLines();
    figure("self-check " + c.http + " " + c.https, describe(lines));
    ASSERT_EQ(lines.size(), c.want.size()) << describe(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].ok, c.want[i].first) << describe(lines);
      EXPECT_NE(lines[i].detail.find(c.want[i].second), std::string::npos) << describe(lines);
      EXPECT_NE(lines[i].detail.find(" ms"), std::string::npos) << "no time: " << describe(lines);
    }
  }
  // The tunnel itself never failed while its targets did.
  EXPECT_TRUE(nodeUp(server.address())) << clientLog(server.address());
}

}  // namespace
}  // namespace realtunnel
