#include "tunnel/link_state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "reserved_port.h"
#include "target_command.h"
#include "service/test_server.h"
#include "tunnel/test_support.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;

// Rows as a little-endian kernel prints them. Our client (pid 4242) holds
// the sockets 1001 and 1002; 9999 belongs to some other process.
constexpr char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr char kHeading6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// Only the fields that vary between cases are parameters. The tcp6 table has the same columns, so
// IPv6 rows are built here too.
std::string row4(const char* local, const char* remote, const char* state, const char* inode) {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

// The remote side of a listening socket: it has no peer, so address and port are zero.
constexpr char kAny4[] = "00000000:0000";
// The address is one 32-bit word in host order, so the bytes 7F 00 00 01 read backwards, while the
// port is plain hex: 0xC350 = 50000.
constexpr char kLocal4[] = "0100007F:C350";             // 127.0.0.1:50000
constexpr char kNode4[] = "0100007F:4668";              // 127.0.0.1:18024
constexpr char kOther4[] = "0900000A:4668";             // 10.0.0.9:18024
constexpr char kListen4[] = "0100007F:4668";            // listening on 18024 ourselves
// An IPv6 address is four such words, each reversed by itself: in the mapped address below, the
// bytes 00 00 FF FF become FFFF0000.
constexpr char kLocal6[] = "00000000000000000000000001000000:C350";
constexpr char kNode6[] = "00000000000000000000000001000000:4668";    // [::1]:18024
constexpr char kMapped6[] = "0000000000000000FFFF00000100007F:4668";  // [::ffff:127.0.0.1]:18024

class LinkStateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/4242/fd");
    fs::create_directories(root_ + "/net");
    fs::create_symlink("/dev/null", root_ + "/4242/fd/0");
    fs::create_symlink("socket:[1001]", root_ + "/4242/fd/3");
    fs::create_symlink("socket:[1002]", root_ + "/4242/fd/4");
    fs::create_symlink("pipe:[1003]", root_ + "/4242/fd/5");
  }
  void tables(const std::string& tcp, const std::string& tcp6) {
    std::ofstream(root_ + "/net/tcp") << kHeading << tcp;
    std::ofstream(root_ + "/net/tcp6") << kHeading6 << tcp6;
  }

  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
};

TEST_F(LinkStateFixture, EstablishedToTheNodeFromOurOwnSocketIsUp) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows are written little-endian";
  struct Case {
    const char* name;
    std::string tcp;
    std::string tcp6;
    const char* node;
    pid_t pid;
    LinkState want;
  };
  const Case cases[] = {
      {"established IPv4", row4(kLocal4, kNode4, "01", "1001"), "", "127.0.0.1:18024", 4242, LinkState::up},
      {"second socket of ours", row4(kLocal4, kOther4, "01", "1001") + row4(kLocal4, kNode4, "01", "1002"), "",
       "127.0.0.1:18024", 4242, LinkState::up},
      {"only listening on that port", row4(kListen4, kAny4, "0A", "1001"), "", "127.0.0.1:18024", 4242,
       LinkState::connecting},
      {"connect still in SYN_SENT", row4(kLocal4, kNode4, "02", "1001"), "", "127.0.0.1:18024", 4242,
       LinkState::connecting},
      {"peer closed, CLOSE_WAIT", row4(kLocal4, kNode4, "08", "1001"), "", "127.0.0.1:18024", 4242,
       LinkState::connecting},
      {"another process's connection", row4(kLocal4, kNode4, "01", "9999"), "", "127.0.0.1:18024", 4242,
       LinkState::connecting},
      {"same port, other address", row4(kLocal4, kOther4, "01", "1001"), "", "127.0.0.1:18024", 4242,
       LinkState::connecting},
      {"established IPv6", "", row4(kLocal6, kNode6, "01", "1002"), "[::1]:18024", 4242, LinkState::up},
      {"IPv6 node, IPv4 row to the same port", row4(kLocal4, kNode4, "01", "1001"), "", "[::1]:18024", 4242,
       LinkState::connecting},
      {"IPv4-mapped row in tcp6", "", row4(kLocal6, kMapped6, "01", "1001"), "127.0.0.1:18024", 4242,
       LinkState::up},
      {"host name: the port decides", row4(kLocal4, kOther4, "01", "1001"), "", "Relay-A:18024", 4242,
       LinkState::up},
      {"host name, other port", row4(kLocal4, "0900000A:4669", "01", "1001"), "", "Relay-A:18024", 4242,
       LinkState::connecting},
      {"node without a port", row4(kLocal4, kNode4, "01", "1001"), "", "127.0.0.1", 4242,
       LinkState::connecting},
      {"no socket tables", "", "", "127.0.0.1:18024", 4242, LinkState::connecting},
      {"dead pid", row4(kLocal4, kNode4, "01", "1001"), "", "127.0.0.1:18024", 4343, LinkState::down},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tables(c.tcp, c.tcp6);
    EXPECT_EQ(linkStateName(linkStateAt(root_, c.pid, c.node)), linkStateName(c.want));
  }
}

// One socket of a kernel's SOCK_DIAG answer, laid out as the kernel lays
// it out: header, inet_diag_msg, an INET_DIAG_INFO attribute with tcp_info.
struct Sock {
  unsigned inode;
  int family;
  const char* dst;
  std::uint16_t dport;
  std::uint8_t state;
  std::uint32_t lastRecvMs;
  std::uint32_t rttUs;
};

template <typename T>
void put(std::string& out, const T& v, std::size_t padTo) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
  out.append(padTo - sizeof v, '\0');
}

std::string diagMessage(const Sock& s) {
  inet_diag_msg m{};
  m.idiag_family = static_cast<std::uint8_t>(s.family);
  m.idiag_state = s.state;
  m.id.idiag_dport = htons(s.dport);
  EXPECT_EQ(::inet_pton(s.family, s.dst, m.id.idiag_dst), 1) << s.dst;
  m.idiag_inode = s.inode;
  tcp_info info{};
  info.tcpi_last_data_recv = s.lastRecvMs;
  info.tcpi_rtt = s.rttUs;
  info.tcpi_rttvar = s.rttUs / 4;
  rtattr a{};
  a.rta_type = INET_DIAG_INFO;
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof info));
  nlmsghdr h{};
  h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(NLMSG_ALIGN(sizeof m) + RTA_SPACE(sizeof info)));
  std::string out;
  put(out, h, NLMSG_HDRLEN);
  put(out, m, NLMSG_ALIGN(sizeof m));
  put(out, a, RTA_LENGTH(0));
  put(out, info, RTA_ALIGN(sizeof info));
  return out;
}

std::string controlMessage(std::uint16_t type) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(nlmsgerr)));
  std::string out;
  put(out, h, NLMSG_HDRLEN);
  put(out, nlmsgerr{}, NLMSG_ALIGN(sizeof(nlmsgerr)));
  return out;
}

// What the real client leaves behind, as the kernel answers for it: our
// client holds 1001-1004; 9999 is another process's.
TEST(SessionSocket, TheConnectionThatLastHeardTheNodeCarriesTheSession) {
  const Sock idleFirst{1001, AF_INET, "127.0.0.1", 24024, TCP_ESTABLISHED, 95'000, 800};
  const Sock liveMux{1002, AF_INET, "127.0.0.1", 24024, TCP_ESTABLISHED, 1'200, 41'000};
  const Sock staleAttempt{1003, AF_INET, "127.0.0.1", 24024, TCP_ESTABLISHED, 600'000, 300};
  const Sock closing{1004, AF_INET, "127.0.0.1", 24024, TCP_CLOSE_WAIT, 10, 5};
  const Sock foreign{9999, AF_INET, "127.0.0.1", 24024, TCP_ESTABLISHED, 0, 7};
  const Sock otherPort{1003, AF_INET, "127.0.0.1", 24025, TCP_ESTABLISHED, 0, 9};
  const Sock otherHost{1003, AF_INET, "127.0.0.2", 24024, TCP_ESTABLISHED, 0, 9};
  const Sock live6{1002, AF_INET6, "::1", 24024, TCP_ESTABLISHED, 900, 52'000};
  const Sock mapped{1002, AF_INET6, "::ffff:127.0.0.1", 24024, TCP_ESTABLISHED, 900, 61'000};
  struct Case {
    const char* name;
    std::vector<Sock> socks;
    const char* node;
    unsigned want;  // 0: none
    std::int64_t rttUs;
  };
  const Case cases[] = {
      {"live multiplexer beside the idle first connection", {idleFirst, liveMux}, "127.0.0.1:24024", 1002, 41'000},
      {"just connected, both heard the node at once: the later one",
       {Sock{1002, AF_INET, "127.0.0.1", 24024, TCP_ESTABLISHED, 300, 60},
        Sock{1001, AF_INET, "127.0.0.1", 24024, TCP_ESTABLISHED, 300, 5'148}},
       "127.0.0.1:24024", 1002, 60},
      {"a stale attempt's connection loses", {staleAttempt, liveMux, idleFirst}, "127.0.0.1:24024", 1002, 41'000},
      {"only the idle one: it carries what is left", {idleFirst}, "127.0.0.1:24024", 1001, 800},
      {"fresher but closing, or another process's", {closing, foreign, idleFirst}, "127.0.0.1:24024", 1001, 800},
      {"same port elsewhere, other port here", {otherHost, otherPort, idleFirst}, "127.0.0.1:24024", 1001, 800},
      {"a host name: the port decides", {otherHost, idleFirst}, "relay.example:24024", 1003, 9},
      {"IPv6", {idleFirst, live6}, "[::1]:24024", 1002, 52'000},
      {"IPv4-mapped for an IPv4 node", {mapped}, "127.0.0.1:24024", 1002, 61'000},
      {"nothing to the node", {closing, foreign, otherPort}, "127.0.0.1:24024", 0, -1},
  };
  const std::vector<unsigned long> ours{1001, 1002, 1003, 1004};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string datagram;
    for (const Sock& s : c.socks) datagram += diagMessage(s);
    datagram += controlMessage(NLMSG_DONE);
    std::vector<DiagSocket> rows;
    ASSERT_EQ(readDiagAnswer(datagram, ours, rows), DiagAnswer::done);
    for (const DiagSocket& r : rows) EXPECT_NE(r.inode, 9999u) << "another process's socket is not kept";
    const DiagSocket* s = sessionSocket(rows, c.node, ours);
    EXPECT_EQ(s == nullptr ? 0u : s->inode, c.want);
    EXPECT_EQ(s == nullptr ? -1 : s->rttUs, c.rttUs);
    if (s != nullptr) {
      EXPECT_EQ(s->rttVarUs, c.rttUs / 4);
    }
  }

  // A dump spans datagrams; an error ends it; a message cut short is not read.
  std::vector<DiagSocket> rows;
  EXPECT_EQ(readDiagAnswer(diagMessage(liveMux), ours, rows), DiagAnswer::more);
  EXPECT_EQ(readDiagAnswer(controlMessage(NLMSG_ERROR), ours, rows), DiagAnswer::failed);
  const std::string whole = diagMessage(idleFirst);
  EXPECT_EQ(readDiagAnswer(std::string_view(whole).substr(0, whole.size() - 8), ours, rows), DiagAnswer::more);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].inode, 1002u);
}

// The real kernel tables with a real client: a fake npc linked to a loopback
// listener of this test, and one whose node refuses.
class RecordedLinksTest : public testing::TunnelFixture {
 protected:
  // Polls: the fake client connects and notices a drop on its own time.
  std::vector<std::string> statesWithin(const std::vector<std::string>& want,
                                        const std::vector<std::string>& known) {
    std::vector<std::string> got;
    for (int i = 0; i < 1200; ++i) {
      got.clear();
      for (const NodeLink& l : recordedNodeLinks(known)) got.push_back(l.node + " " + std::string(linkStateName(l.state)));
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }
};

TEST_F(RecordedLinksTest, FollowsTheClientsOwnConnection) {
  int heldPort = 0;
  int held = service::testing::bindLoopback(heldPort);
  ASSERT_GE(held, 0);
  const ::testutil::ReservedPort refusing;
  const std::string heldNode = "127.0.0.1:" + std::to_string(heldPort);
  const std::string refusedNode = refusing.address();
  // File names order the rows: "npc_1..." before "npc_2...".
  startRecordedClient(heldNode, "npc_1_held.pid");
  pid_t refused = startRecordedClient(refusedNode, "npc_2_refused.pid");
  // A pid file naming some other program, and one naming nothing.
  pid_t other = spawn({"/bin/sleep", "60"});
  waitUntilExecuted(other);
  testing::writeText(paths_.pidDir + "/npc_3_other.pid", std::to_string(other) + "\n");
  testing::writeText(paths_.pidDir + "/npc_4_nine_9.pid", "garbage\n");

  const std::vector<std::string> known = {"unrelated:1", " 4.nine:9 "};
  EXPECT_EQ(statesWithin({heldNode + " up", refusedNode + " connecting", "3_other down", "4.nine:9 down"}, known),
            (std::vector<std::string>{heldNode + " up", refusedNode + " connecting", "3_other down",
                                      "4.nine:9 down"}));
  // The kernel's round trip of the up node's session, and none for the rest.
  auto rtts = [&] {
    std::vector<bool> got;
    for (const NodeLink& l : recordedNodeLinks(known)) got.push_back(l.rttUs >= 0);
    return got;
  };
  // A sample whose kernel query could not be made tells none; the next does.
  // qemu-user relays no socket diagnostics: there the tables alone answer,
  // and they tell no round trip.
  const std::vector<bool> wantRtts{!testutil::underEmulation(), false, false, false};
  std::vector<bool> gotRtts = rtts();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       gotRtts != wantRtts && std::chrono::steady_clock::now() < end; gotRtts = rtts()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(gotRtts, wantRtts);

  // The node goes away: the connection it had waiting is reset.
  ::close(held);
  const ::testutil::ReservedPort gone(heldPort);
  ::kill(refused, SIGTERM);
  reap(refused);
  EXPECT_EQ(statesWithin({heldNode + " connecting", "2_refused down", "3_other down", "4.nine:9 down"}, known),
            (std::vector<std::string>{heldNode + " connecting", "2_refused down", "3_other down",
                                      "4.nine:9 down"}));
  EXPECT_EQ(rtts(), (std::vector<bool>{false, false, false, false}));
}

// The real client leaves the connections of failed attempts open and never
// exits, so what it last said and how recently its session heard the node
// decide; an open socket alone never does.
TEST(JudgeSession, UpOnlyWhenTheLastWordIsNoFailureAndTheSessionHearsTheNode) {
  struct Case {
    const char* name;
    SessionEvidence evidence;
    LinkState state;
    Cause cause;
  };
  const std::int64_t fresh = 4'000;
  const std::int64_t stale = kSilentLimitMs + 1;
  const Case cases[] = {
      {"connected, hears the node", {true, true, fresh, LineEvent::connected, Cause::none}, LinkState::up, Cause::none},
      {"said nothing, fresh socket", {true, true, fresh, LineEvent::none, Cause::none}, LinkState::up, Cause::none},
      {"tables only, silence unknown", {true, true, -1, LineEvent::connected, Cause::none}, LinkState::up,
       Cause::none},
      {"refused key, its connection left open", {true, true, fresh, LineEvent::failed, Cause::keyRefused},
       LinkState::connecting, Cause::keyRefused},
      {"failure without a known cause", {true, true, fresh, LineEvent::failed, Cause::none}, LinkState::connecting,
       Cause::other},
      {"frozen server or cut line", {true, true, stale, LineEvent::connected, Cause::none}, LinkState::connecting,
       Cause::timedOut},
      {"just started, old socket", {true, true, fresh, LineEvent::started, Cause::none}, LinkState::connecting,
       Cause::none},
      {"connected, no socket to the node", {true, false, -1, LineEvent::connected, Cause::none},
       LinkState::connecting, Cause::none},
      {"no client", {false, true, fresh, LineEvent::connected, Cause::none}, LinkState::down, Cause::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkVerdict v = judgeSession(c.evidence);
    EXPECT_EQ(linkStateName(v.state), linkStateName(c.state));
    EXPECT_EQ(static_cast<int>(v.cause), static_cast<int>(c.cause));
  }
  EXPECT_EQ(judgeSession({true, true, 45'500, LineEvent::connected, Cause::none}).silentSeconds, 45);
}

TEST(LinkStateName, NamesThePageValues) {
  // linkTone counts rows whose Link is exactly "up", so this spelling matters beyond the page.
  EXPECT_EQ(linkStateName(LinkState::up), "up");
  EXPECT_EQ(linkStateName(LinkState::connecting), "connecting");
  EXPECT_EQ(linkStateName(LinkState::down), "down");
}

}  // namespace
}  // namespace tunnel
