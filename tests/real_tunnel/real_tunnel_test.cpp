// What the owner reads while the real tunnel client meets the faults of a
// real server and line: a key the server refuses, a server that stops, one
// that freezes (the kernel still accepts for it), a key the service changes,
// a client that is killed, a line cut both ways. A node reads "up" only while
// its session works, the page says why it does not in words an owner can
// read, and the supervisor heals what a fresh key heals.
//
// Every case prints the figures it measures as "figure: <case>: ..." lines
// (fault to not-up, recovery to up, the self-check's lines).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <optional>
#include <cstring>
#include <mutex>
#include <set>

#include "alert/test_receiver.h"
#include "real_tunnel.h"
#include "service/test_server.h"

namespace realtunnel {
namespace {

// The file token the program names a node's pid file and log with.
std::string tokenOf(const std::string& node) {
  std::string token;
  for (char c : node) token += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return token;
}

std::string rowsText(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) out += "[" + r.node + " " + r.link + ": " + r.text + "] ";
  return out;
}

// Where text holds what (the first few places, with some context), for a
// failure's message.
std::string placesOf(const std::string& text, const std::string& what) {
  std::string out;
  std::size_t at = text.find(what);
  for (int shown = 0; at != std::string::npos && shown < 3; ++shown, at = text.find(what, at + 1)) {
    const std::size_t from = at > 160 ? at - 160 : 0;
    out += "…" + text.substr(from, at - from + what.size() + 40) + "…\n";
  }
  return out;
}

// What `ss -ti` says of this machine's connections to the node: the round
// trip (ms) of the one that received data last, which carries the client's
// session, and by how many ms it heard the node after the next one (none
// when it is alone); the server's own ends go from the node's port, not
// to it.
struct SsSession {
  double rttMs = 0;
  long leadMs = -1;
};
std::optional<SsSession> ssSession(const std::string& node) {
  const std::string ss = ::access("/usr/bin/ss", X_OK) == 0 ? "/usr/bin/ss" : "/bin/ss";
  const testutil::CgiAnswer a =
      testutil::runProcess(ss, {"-tinH", "state", "established", "dst", node}, {}, "", std::chrono::seconds(30));
  if (a.exitStatus != 0) return std::nullopt;
  std::optional<SsSession> best;
  long freshest = -1;
  long next = -1;
  auto number = [](const std::string& text, const std::string& name) -> std::optional<double> {
    const std::size_t at = text.find(" " + name + ":");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
  };
  // Each socket: its line, then a tab-indented line of its tcp_info. A
  // lastrcv of 0 is not printed.
  std::size_t at = 0;
  while ((at = a.out.find("\n\t", at)) != std::string::npos) {
    const std::size_t end = a.out.find('\n', at + 2);
    const std::string info = a.out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at += 2;
    const std::optional<double> r = number(info, "rtt");
    if (!r) continue;
    const long lastrcv = static_cast<long>(number(info, "lastrcv").value_or(0));
    if (freshest < 0 || lastrcv < freshest) {
      next = freshest;
      freshest = lastrcv;
      best = SsSession{*r, -1};
    } else if (next < 0 || lastrcv < next) {
      next = lastrcv;
    }
  }
  if (best && next >= 0) best->leadMs = next - freshest;
  return best;
}

class RealTunnel : public RealTunnelTest {
 protected:
  // The servers, the stand-in with their key, the owner's login, and every
  // node up in the view and in its row.
  void connectAll(const std::string& key) {
    startStandin(key);
    ASSERT_FALSE(HasFatalFailure());
    login();
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string& node : nodes()) {
      const std::optional<Clock::duration> took = waitFor(60s, [&] { return nodeUp(node); });
      ASSERT_TRUE(took) << node << " not up 60 s after the login: " << rowsText(pageRows(get().body))
                        << "\nits client said:\n" << clientLog(node);
    }
  }

  int hostNet_ = -1;

  void TearDown() override {
    RealTunnelTest::TearDown();
    if (hostNet_ >= 0) {
      (void)::setns(hostNet_, CLONE_NEWNET);
      ::close(hostNet_);
    }
  }

  // This process, and everything it starts from now on, in a network of its
  // own with only a loopback device: a cut there cuts nothing else.
  void enterPrivateNetwork() {
    if (::geteuid() != 0) GTEST_SKIP() << "a cut line needs root: a network namespace of its own and nftables";
    std::string ip;
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (ip.empty() && ::access(p, X_OK) == 0) ip = p;
    }
    if (::access("/usr/sbin/nft", X_OK) != 0 || ip.empty()) {
      GTEST_SKIP() << "a cut line needs nft and ip (Debian packages nftables and iproute2; scripts/setup.sh installs them)";
    }
    hostNet_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (hostNet_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no network namespace of its own (unshare -n): " << std::strerror(errno);
    }
    const testutil::CgiAnswer up = testutil::runProcess(ip, {"link", "set", "lo", "up"}, {}, "", 30s);
    ASSERT_EQ(up.exitStatus, 0) << up.err;
  }

  // Drops every TCP segment to and from the port, both ways.
  static void cutPort(int port) {
    const std::string p = std::to_string(port);
    const std::string rules = "table inet quorvelan_cut {\n"
                              "  chain out { type filter hook output priority 0; policy accept;\n"
                              "    tcp dport " + p + " drop\n    tcp sport " + p + " drop\n  }\n"
                              "  chain in { type filter hook input priority 0; policy accept;\n"
                              "    tcp dport " + p + " drop\n    tcp sport " + p + " drop\n  }\n"
                              "}\n";
    const testutil::CgiAnswer a = testutil::runProcess("/usr/sbin/nft", {"-f", "-"}, {}, rules, 30s);
    ASSERT_EQ(a.exitStatus, 0) << a.err;
  }
  static void endCut() {
    const testutil::CgiAnswer a =
        testutil::runProcess("/usr/sbin/nft", {"delete", "table", "inet", "quorvelan_cut"}, {}, "", 30s);
    ASSERT_EQ(a.exitStatus, 0) << a.err;
  }
};

TEST_F(RealTunnel, GoodKeyReadsUpInTheRowsTheViewAndTheSelfCheck) {
  const std::string key = freshKey("good");
  addServer(key);
  addServer(key);
  const Clock::time_point start = Clock::now();
  connectAll(key);
  figure("login to every node up", seconds(Clock::now() - start));

  const nlohmann::json view = statusView();
  EXPECT_EQ(view.value("linksUp", -1), 2) << view.dump();
  EXPECT_EQ(view.value("linksTotal", -1), 2) << view.dump();
  EXPECT_EQ(view.value("connected", false), true) << view.dump();
  // Each up node's round trip is its session's, as ss reads the kernel's
  // tcp_info of the same connection. Just after the connect both of the
  // client's connections heard the node within a few ms and either may
  // read as the fresher; once a keep-alive has come over the multiplexer
  // (every ~5 s), it leads by far, and the two reads pick the same one.
  for (const std::string& node : nodes()) {
    std::optional<SsSession> ss;
    waitFor(30s, [&] {
      ss = ssSession(node);
      return ss && ss->leadMs != 0 && (ss->leadMs < 0 || ss->leadMs >= 1000);
    });
    nlohmann::json row;
    for (const nlohmann::json& n : statusView().value("nodes", nlohmann::json::array())) {
      if (n.value("node", "") == node) row = n;
    }
    ASSERT_TRUE(row.contains("rttMs")) << node << ": " << row.dump();
    const std::int64_t shown = row.value("rttMs", std::int64_t{-1});
    if (!ss) {
      std::cout << "ss gave no figure for " << node << ": the comparison is skipped\n";
      continue;
    }
    figure("round trip " + node, "shown " + std::to_string(shown) + " ms, ss " + std::to_string(ss->rttMs) +
                                     " ms, its lead " + std::to_string(ss->leadMs) + " ms");
    // On loopback well under a millisecond: both round to the same whole
    // figure, give or take one.
    EXPECT_LE(std::abs(static_cast<double>(shown) - ss->rttMs), 1.0 + ss->rttMs / 4)
        << node << ": shown " << shown << ", ss " << ss->rttMs;
  }

  const std::vector<DiagLine> lines = selfCheck();
  figure("self-check", describe(lines));
  for (const std::string& node : nodes()) {
    const std::vector<DiagLine> session = sessionLines(lines, node);
    EXPECT_FALSE(session.empty()) << "no session line for " << node << " in the self-check:\n" << describe(lines);
    for (const DiagLine& l : session) EXPECT_TRUE(l.ok) << node << ": " << l.name << " — " << l.detail;
  }
  for (const DiagLine& l : lines) EXPECT_TRUE(l.ok) << l.name << " — " << l.detail;
}

TEST_F(RealTunnel, RefusedKeyNeverReadsUpAndTheRowAndBadgeSaySo) {
  const std::string serverKey = freshKey("server");
  const std::string handedOut = freshKey("refused");
  addServer(serverKey);
  addServer(serverKey);
  startStandin(handedOut);
  ASSERT_FALSE(HasFatalFailure());
  const Clock::time_point start = Clock::now();
  login();
  ASSERT_FALSE(HasFatalFailure());

  // Each attempt of a refused client leaves a connection open: that is not
  // a session. At every look over 40 s nothing may read up; the refusal
  // must be named on every row and beside the badge at some look (while
  // the supervisor still tries, or after it has given up).
  auto namesRefusal = [](const std::string& page, const nlohmann::json& v) {
    const std::vector<Row> rows = pageRows(page);
    bool all = rows.size() == 2 && viewRows(v).size() == 2;
    for (const Row& r : rows) all = all && r.text.find("连接密钥被拒绝") != std::string::npos;
    for (const Row& r : viewRows(v)) all = all && r.text.find("连接密钥被拒绝") != std::string::npos;
    const std::string viewBadge = v.value("status", "") + v.value("toneNote", "") + v.value("note", "");
    return all && badgeText(page).find("连接密钥被拒绝") != std::string::npos &&
           viewBadge.find("连接密钥被拒绝") != std::string::npos;
  };
  std::vector<std::string> seenUp;
  std::size_t looks = 0;
  std::optional<Clock::duration> noneUp, named;
  std::string html, namedHtml;
  nlohmann::json view, namedView;
  std::vector<DiagLine> lines;  // the self-check, run at once once the refusal is named
  for (const Clock::time_point end = Clock::now() + 40s; Clock::now() < end || (!named && Clock::now() < end + 50s);) {
    view = statusView();
    html = get().body;
    const std::size_t before = seenUp.size();
    for (const Row& r : viewRows(view)) {
      ++looks;
      if (r.link == "up") seenUp.push_back("view " + r.node);
    }
    for (const Row& r : pageRows(html)) {
      ++looks;
      if (r.link == "up") seenUp.push_back("row " + r.node);
    }
    if (seenUp.size() == before && !noneUp) noneUp = Clock::now() - start;
    if (seenUp.size() == before && !named && namesRefusal(html, view)) {
      named = Clock::now() - start;
      namedHtml = html;
      namedView = view;
      lines = selfCheck();
    }
    reap();
    std::this_thread::sleep_for(1s);
  }
  figure("login to the first look with no node up", noneUp ? seconds(*noneUp) : "none");
  figure("looks at a node reading up", std::to_string(seenUp.size()) + " of " + std::to_string(looks));
  figure("login to 连接密钥被拒绝 on every row and the badge", named ? seconds(*named) : "not within 90 s");
  figure("badge at the end", badgeText(html));
  EXPECT_TRUE(seenUp.empty()) << seenUp.size() << " of " << looks << " looks read up, the first: " << seenUp.front();
  EXPECT_TRUE(named) << "rows: " << rowsText(pageRows(html)) << "\nbadge: " << badgeText(html)
                     << "\nview: " << view.dump();
  if (named) {
    html = namedHtml;
    view = namedView;
  }

  std::vector<Row> rows = pageRows(html);
  for (const Row& r : viewRows(view)) rows.push_back(r);
  for (const Row& r : rows) {
    EXPECT_EQ(unreadable(r.reason, {serverKey, handedOut}), "") << r.node << ": " << r.reason;
    figure("reason " + r.node, r.reason);
  }

  if (!named) lines = selfCheck();
  figure("self-check", describe(lines));
  for (const std::string& node : nodes()) {
    bool said = false;
    for (const DiagLine& l : sessionLines(lines, node)) said = said || (!l.ok && (l.name + l.detail).find("连接密钥被拒绝") != std::string::npos);
    EXPECT_TRUE(said) << "no failed session line naming 连接密钥被拒绝 for " << node << ":\n" << describe(lines);
  }
}

TEST_F(RealTunnel, StoppedServerReadsNotUpThenUpSoonAfterTheClientsReconnectLine) {
  const std::string key = freshKey("stop");
  RealServer& stopped = addServer(key);
  RealServer& other = addServer(key);
  connectAll(key);
  ASSERT_FALSE(HasFatalFailure());

  stopped.stop();
  const std::optional<Clock::duration> notUp = waitFor(60s, [&] { return nodeNotUp(stopped.address()); });
  figure("stop to not-up", notUp ? seconds(*notUp) : "still up after 60 s");
  ASSERT_TRUE(notUp) << rowsText(pageRows(get().body));
  EXPECT_TRUE(nodeUp(other.address())) << "the other node: " << rowsText(pageRows(get().body));

  // Its client has tried again by now and been refused at the port.
  std::optional<Row> row;
  waitFor(30s, [&] {
    row = rowOf(pageRows(get().body), stopped.address());
    return row && row->reason.find("connection refused") != std::string::npos;
  });
  ASSERT_TRUE(row);
  figure("reason", row->reason);
  EXPECT_EQ(unreadable(row->reason, {key}), "") << row->reason;
  EXPECT_NE(row->reason.find("connection refused"), std::string::npos) << "the cause is cut away: " << row->reason;
  selfCheckFigure("while stopped");

  const std::size_t before = count(clientLog(stopped.address()), "Successful connection");
  ASSERT_TRUE(stopped.start());
  const std::optional<Clock::duration> line = waitFor(
      60s, [&] { return count(clientLog(stopped.address()), "Successful connection") > before; }, 100ms);
  ASSERT_TRUE(line) << "the client did not reconnect:\n" << clientLog(stopped.address());
  figure("restart to the client's reconnect line", seconds(*line));
  // Every look from 10 s after that line on must read up.
  const Clock::time_point lineSeen = Clock::now();
  std::optional<Clock::duration> up;
  for (;;) {
    const Clock::time_point look = Clock::now();
    if (nodeUp(stopped.address())) {
      up = look - lineSeen;
      break;
    }
    if (look - lineSeen > 10s) break;
    std::this_thread::sleep_for(200ms);
  }
  figure("reconnect line to up", up ? seconds(*up) : "not up 10 s after it");
  EXPECT_TRUE(up) << rowsText(pageRows(get().body));
  selfCheckFigure("after the restart");
}

TEST_F(RealTunnel, FrozenServerReadsNotUpWithin90sAndUpAgainAfterItThaws) {
  const std::string key = freshKey("frozen");
  RealServer& frozen = addServer(key);
  RealServer& other = addServer(key);
  connectAll(key);
  ASSERT_FALSE(HasFatalFailure());

  frozen.freeze();
  const std::optional<Clock::duration> notUp = waitFor(90s, [&] { return nodeNotUp(frozen.address()); }, 2s);
  figure("freeze to not-up", notUp ? seconds(*notUp) : "still up after 90 s");
  EXPECT_TRUE(notUp) << rowsText(pageRows(get().body));
  EXPECT_TRUE(viewUp(other.address())) << "the other node: " << rowsText(viewRows(statusView()));
  if (const std::optional<Row> row = rowOf(pageRows(get().body), frozen.address())) {
    figure("row while frozen", row->link + ": " + row->text);
    if (notUp) EXPECT_EQ(unreadable(row->reason, {key}), "") << row->reason;
  }
  // The port still accepts: only the session tells the freeze.
  const std::vector<DiagLine> lines = selfCheck();
  figure("self-check while frozen", describe(lines));
  bool failed = false;
  for (const DiagLine& l : sessionLines(lines, frozen.address())) failed = failed || !l.ok;
  EXPECT_TRUE(failed) << "no failed session line for the frozen node:\n" << describe(lines);

  frozen.thaw();
  const std::optional<Clock::duration> up = waitFor(150s, [&] { return nodeUp(frozen.address()); }, 1s);
  figure("thaw to up", up ? seconds(*up) : "not up 150 s after the thaw");
  EXPECT_TRUE(up) << rowsText(pageRows(get().body)) << "\nits client said:\n" << clientLog(frozen.address());
  selfCheckFigure("after the thaw");
}

TEST_F(RealTunnel, ChangedKeyIsHealedByTheSupervisorAndNoKeyReachesTheLogs) {
  const std::string oldKey = freshKey("old");
  const std::string newKey = freshKey("new");
  RealServer& a = addServer(oldKey);
  RealServer& b = addServer(oldKey);
  connectAll(oldKey);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitFor(30s, [&] { return !processesOf(supervisor()).empty(); })) << "no supervisor runs";

  // The service gives the account a new key, and its nodes take it.
  ASSERT_NE(standinPost("/control/key", newKey).find("\"status\":1"), std::string::npos);
  const Clock::time_point changed = Clock::now();
  a.stop();
  b.stop();
  ASSERT_TRUE(a.start(newKey));
  ASSERT_TRUE(b.start(newKey));
  // Healed: each node up, and its client's own output says that its
  // session works again (a refused attempt's open connection would
  // otherwise pass for one). A client the supervisor restarted before it
  // tried the old key on the new server has no refusal to come after.
  auto working = [&](const RealServer& s) {
    const std::string log = clientLog(s.address());
    const std::size_t ok = log.rfind("Successful connection");
    const std::size_t refused = log.rfind("Validation key");
    return ok != std::string::npos && (refused == std::string::npos || ok > refused) && nodeUp(s.address());
  };
  const std::optional<Clock::duration> healed = waitFor(120s, [&] { return working(a) && working(b); });
  figure("key change to every node up (the supervisor)",
         healed ? seconds(Clock::now() - changed) : "not within 120 s of the servers' restart");
  EXPECT_TRUE(healed) << "the supervisor did not heal the changed key: " << rowsText(pageRows(get().body))
                      << "\nactivity log:\n" << readLog();
  if (!healed) {
    // The owner's stop and connect, so that what the logs keep is looked at
    // all the same.
    postForm("action=stop");
    postForm("action=start");
    ASSERT_TRUE(waitFor(60s, [&] { return working(a) && working(b); })) << rowsText(pageRows(get().body));
  }

  const testutil::CgiAnswer logs = get("view=logs");
  const testutil::CgiAnswer download = get("view=logs&download=1");
  ASSERT_EQ(logs.status, 200);
  ASSERT_EQ(download.status, 200);
  // The clients' refusals, where there were any, are there only without the key.
  for (const std::string& key : {oldKey, newKey}) {
    EXPECT_EQ(logs.body.find(key), std::string::npos) << "?view=logs shows a key:\n" << placesOf(logs.body, key);
    EXPECT_EQ(download.body.find(key), std::string::npos) << "the download shows a key:\n"
                                                          << placesOf(download.body, key);
    EXPECT_EQ(get("view=status").body.find(key), std::string::npos) << "the status view shows a key";
  }
}

TEST_F(RealTunnel, KilledClientsRowKeepsItsAddressAndTheHistoryDrawsOneBarPerNode) {
  // The supervisor samples often and restarts late: the dead client stays
  // dead while the page is looked at.
  setEnv("QUORVELAN_SAMPLE_INTERVAL", "0.5");
  setEnv("QUORVELAN_SUPERVISE_INTERVAL", "60");
  const std::string key = freshKey("killed");
  RealServer& a = addServer(key);
  RealServer& b = addServer(key);
  connectAll(key);
  ASSERT_FALSE(HasFatalFailure());
  const std::string history = varDir() + "/link_history";
  ASSERT_TRUE(waitFor(30s, [&] { return testutil::readFile(history).find("\tup\t" + b.address()) != std::string::npos; }))
      << testutil::readFile(history);

  const pid_t pid = std::atoi(testutil::readFile(varDir() + "/npc_pids/npc_" + tokenOf(b.address()) + ".pid").c_str());
  ASSERT_GT(pid, 0);
  const std::size_t recorded = testutil::readFile(history).size();
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Once the sampler has seen it dead (a supervisor that brings it back
  // at once may leave no such line: the rows and bars are judged anyway).
  const std::optional<Clock::duration> sampled = waitFor(
      30s, [&] { return testutil::readFile(history).find("\tdown\t", recorded) != std::string::npos; }, 200ms);
  figure("kill to the history's down line", sampled ? seconds(*sampled) : "none in 30 s");

  const std::set<std::string> wanted = {a.address(), b.address()};
  std::vector<std::string> wrong;
  const Clock::time_point end = Clock::now() + 10s;
  std::vector<Row> rows;
  while (Clock::now() < end) {
    rows = pageRows(get().body);
    std::set<std::string> named;
    for (const Row& r : rows) named.insert(r.node);
    for (const Row& r : viewRows(statusView())) named.insert(r.node);
    for (const std::string& n : named) {
      if (!wanted.contains(n)) wrong.push_back(n);
    }
    reap();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(wrong.empty()) << "a row named " << wrong.front() << " instead of " << b.address();
  const std::optional<Row> row = rowOf(rows, b.address());
  EXPECT_TRUE(row) << rowsText(rows);
  figure("killed client's row", rowsText(rows));

  for (const std::string& markup : {statusView().value("history", ""), get().body}) {
    std::vector<std::string> bars;
    for (const std::string& head : pieces(markup, "<li class=\"hist-node\">", "</span>")) bars.push_back(textOf(head));
    EXPECT_EQ(std::set<std::string>(bars.begin(), bars.end()), wanted);
    EXPECT_EQ(bars.size(), 2u) << "bars for: " << testing::PrintToString(bars);
    figure("history bars", testing::PrintToString(bars));
  }
}

TEST_F(RealTunnel, PublicSideReachesTheNasPageThroughTheTunnel) {
  // The page on the NAS side, which only the tunnel makes public.
  const std::string marker = "quorvelan-nas-page-" + randomHex(12);
  service::testing::TestServer nasPage([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(marker, "text/plain"); });
  });
  const int target = nasPage.port();
  ASSERT_GT(target, 0);

  int publicPort = 0;
  for (int i = 0; i < 50 && publicPort == 0; ++i) {
    const int p = choosePortPair();
    if (p != 0 && portFree(p + 2)) publicPort = p + 2;
  }
  ASSERT_GT(publicPort, 0);
  const std::string key = freshKey("path");
  RealServer& server = addServer(key, {std::to_string(publicPort) + ":127.0.0.1:" + std::to_string(target)});
  connectAll(key);
  ASSERT_FALSE(HasFatalFailure());

  std::string got;
  const std::optional<Clock::duration> answered = waitFor(60s, [&] {
    httplib::Client client("127.0.0.1", publicPort);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    const httplib::Result res = client.Get("/");
    got = res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
    return res && res->status == 200 && res->body == marker;
  });
  figure("up to the NAS page answering through the tunnel", answered ? seconds(*answered) : "no answer in 60 s");
  EXPECT_TRUE(answered) << "127.0.0.1:" << publicPort << " answered: " << got << "\nserver:\n" << server.output();
  EXPECT_TRUE(nodeUp(server.address())) << rowsText(pageRows(get().body));
}

TEST_F(RealTunnel, LineCutBothWaysReadsNotUpWithin90sAndUpAgainAfterTheCut) {
  enterPrivateNetwork();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string key = freshKey("cut");
  RealServer& cut = addServer(key);
  RealServer& other = addServer(key);
  connectAll(key);
  ASSERT_FALSE(HasFatalFailure());

  cutPort(cut.port());
  ASSERT_FALSE(HasFatalFailure());
  const std::optional<Clock::duration> notUp = waitFor(90s, [&] { return nodeNotUp(cut.address()); }, 2s);
  figure("cut to not-up", notUp ? seconds(*notUp) : "still up after 90 s");
  EXPECT_TRUE(notUp) << rowsText(pageRows(get().body));
  EXPECT_TRUE(viewUp(other.address())) << "the other node: " << rowsText(viewRows(statusView()));
  if (const std::optional<Row> row = rowOf(pageRows(get().body), cut.address())) {
    figure("row while cut", row->link + ": " + row->text);
  }
  selfCheckFigure("while cut");

  endCut();
  ASSERT_FALSE(HasFatalFailure());
  const std::optional<Clock::duration> up = waitFor(150s, [&] { return nodeUp(cut.address()); }, 1s);
  figure("end of the cut to up", up ? seconds(*up) : "not up 150 s after the cut ended");
  EXPECT_TRUE(up) << rowsText(pageRows(get().body)) << "\nits client said:\n" << clientLog(cut.address());
  selfCheckFigure("after the cut");
}

}  // namespace
}  // namespace realtunnel

namespace realtunnel {
namespace {

// The owner's alert of a drop, from the real client's side: a server
// stopped, the supervisor's threshold at one minute, a loopback webhook.
TEST_F(RealTunnel, StoppedServerIsToldToTheWebhookAfterTheThreshold) {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> arrived;
  alert::testing::Receiver receiver([&](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    std::lock_guard lock(mu);
    arrived.emplace_back(Clock::now(), req.body);
  });
  auto downAt = [&]() -> std::optional<std::pair<Clock::time_point, std::string>> {
    std::lock_guard lock(mu);
    for (const auto& a : arrived) {
      if (a.second.find("\"event\":\"down\"") != std::string::npos) return a;
    }
    return std::nullopt;
  };
  fs::create_directories(varDir());
  testutil::writeFile(varDir() + "/alerts.json",
                      R"({"format":1,"channels":[{"id":"c1","kind":"webhook","url":")" + receiver.base() +
                          R"(/hook/Rt9Secr3tH00k","device_key":"","secret":""}],"events":{},"down_minutes":5})");
  ::chmod((varDir() + "/alerts.json").c_str(), 0600);
  setEnv("QUORVELAN_ALERT_DOWN_SECONDS", "60");

  const std::string key = freshKey("alert");
  RealServer& stopped = addServer(key);
  addServer(key);
  connectAll(key);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitFor(30s, [&] { return !processesOf(supervisor()).empty(); })) << "no supervisor runs";

  const Clock::time_point stop = Clock::now();
  stopped.stop();
  ASSERT_TRUE(waitFor(240s, [&] { return downAt().has_value(); })) << "no alert within 240 s:\n" << readLog();
  const auto [at, body] = *downAt();
  figure("stop to the alert at the webhook (threshold 60 s)", seconds(at - stop));
  // The supervisor counts the outage in whole seconds of its samples' stamps:
  // a drop sampled late in one second is told up to a second early.
  EXPECT_GE(at - stop, 59s);
  EXPECT_NE(body.find(stopped.address()), std::string::npos) << body;
  const std::size_t text = body.find("\"text\":\"");
  figure("alert text", text == std::string::npos ? body : body.substr(text + 8, body.find('"', text + 8) - text - 8));
  EXPECT_NE(readLog().find("提醒已发送：Webhook …H00k"), std::string::npos) << readLog();
}

}  // namespace
}  // namespace realtunnel
