#include "diagnostic/diagnostic.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "service/api.h"
#include "base/file.h"
#include "base/text.h"
#include "reserved_port.h"
#include "runtime/paths.h"
#include "service/test_server.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace diagnostic {
namespace {

namespace fs = std::filesystem;

// A loopback TCP listener that never accepts: the kernel completes the
// handshake on its own, which is all the port check looks at.
class Listener {
 public:
  explicit Listener(int backlog = 16) : fd_(service::testing::bindLoopback(port_, backlog)) {}
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Must stay declared before fd_. Members are initialized in declaration order, and fd_'s
  // initializer fills in this port; declared the other way round, the "= 0" here would run
  // afterwards and wipe it.
  int port_ = 0;
  int fd_ = -1;
};

class Diagnostic : public ::testing::Test {
 protected:
  // Creates the directory that holds the client program but not the program itself, so the first
  // line of a run fails unless the test writes the file.
  void SetUp() override {
    fs::create_directories(fs::path(npc()).parent_path());
    fs::create_directories(runtime::paths().pidDir);
    // No service: the node list fails at once with a connection error.
    runtime::setAPIBasesForTest({noService_.url()});
  }

  std::string npc() const { return runtime::paths().npcPath; }

  // paths_ is built from dir_, so the order of these two matters; destruction runs in reverse, so
  // the path override ends while the directory still exists.
  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
  testutil::ReservedPort noService_;
};

TEST_F(Diagnostic, NpcProgramLineNeedsAnExecuteBit) {
  struct Case {
    const char* name;
    int mode;  // -1: missing, -2: a directory
    bool ok;
  };
  // A single execute bit is enough, whoever it belongs to: 0744 has only the owner's and 0701 adds
  // only the one for others. The directory case shows that the kind of file counts too, since a
  // directory normally carries execute bits.
  const Case cases[] = {
      {"missing", -1, false}, {"directory", -2, false}, {"0644", 0644, false}, {"0600", 0600, false},
      {"0744", 0744, true},   {"0754", 0754, true},     {"0701", 0701, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a file or a directory under this name, and remove_all clears
    // either one, or nothing at all on the first pass.
    fs::remove_all(npc());
    if (c.mode == -2) {
      fs::create_directory(npc());
    } else if (c.mode >= 0) {
      ASSERT_TRUE(base::writeFile(npc(), "#!/bin/sh\n", 0600));
      // chmod is not subject to the umask, so the file ends up with exactly the mode in the table.
      ASSERT_EQ(::chmod(npc().c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    std::vector<page::DiagnosticResult> lines = runDiagnostic(state::Config{});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].Name, "NPC 程序");
    EXPECT_EQ(lines[0].OK, c.ok);
    EXPECT_EQ(lines[0].Message, c.ok ? "文件存在且可执行" : "文件不存在或不可执行");
    EXPECT_EQ(lines[0].Latency, "");
  }
}

TEST_F(Diagnostic, NpcProgramFollowsLinks) {
  fs::path target = dir_.file("npc-real");
  ASSERT_TRUE(base::writeFile(target.string(), "#!/bin/sh\n", 0755));
  // The link itself stays in place for both runs; only its target changes, so the second result
  // can come only from following the link.
  fs::create_symlink(target, npc());
  EXPECT_TRUE(runDiagnostic(state::Config{})[0].OK);
  fs::remove(target);  // now a dangling link
  EXPECT_FALSE(runDiagnostic(state::Config{})[0].OK);
}

TEST_F(Diagnostic, WithoutNodeListTheActionShowsFourLines) {
  page::PageData page;
  actionDiagnose(page::Form{}, state::Config{}, page);
  // A failed check is told in the lines and the verdict; the page's own message and its type stay
  // empty.
  EXPECT_EQ(page.Message, "");
  EXPECT_EQ(page.MessageType, "");
  const std::vector<page::DiagnosticResult>& lines = page.Diagnostics;
  // Program, name lookup, node list and process. With no list there are no nodes to connect to,
  // and with no pid files there are no sessions to report.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].Name, "DNS 解析");
  EXPECT_TRUE(lines[1].OK);
  EXPECT_EQ(lines[1].Message, std::string(runtime::siteHost()) + " 解析正常");
  EXPECT_EQ(lines[2].Name, "节点 API");
  EXPECT_FALSE(lines[2].OK);
  EXPECT_EQ(lines[2].Message, "网络连接失败，请检查网络和 DNS 后重试");
  EXPECT_EQ(lines[3].Name, "NPC 进程");
  EXPECT_FALSE(lines[3].OK);
  EXPECT_EQ(lines[3].Message, "运行节点数: 0");
  for (const page::DiagnosticResult& line : lines) EXPECT_EQ(line.Latency, "") << line.Name;
  // Each failed line says what to do next; a passed one says nothing more.
  EXPECT_THAT(lines[0].Hint, ::testing::HasSubstr("重新安装"));
  EXPECT_EQ(lines[1].Hint, "");
  EXPECT_THAT(lines[2].Hint, ::testing::HasSubstr("一键配置阿里云DNS"));
  EXPECT_THAT(lines[3].Hint, ::testing::HasSubstr("“连接”按钮"));
  // Three names fit in the verdict, so all are given with no "等" after them; the lookup, which
  // passed, is neither counted nor named.
  EXPECT_EQ(page.DiagnosticVerdict, "发现 3 项异常：NPC 程序、节点 API、NPC 进程");
  EXPECT_TRUE(
      page.DiagnosticText.starts_with("【网络自检】发现 3 项异常：NPC 程序、节点 API、NPC 进程\n异常  NPC 程序："))
      << page.DiagnosticText;
}

// The whole check against a stand-in service listing three nodes, the
// second of them closed.
TEST_F(Diagnostic, NodeLinesFollowTheListInOrder) {
  // The closed port sits between two open ones, so a result stored in order of completion, or a
  // failure moved to the end, would show up as a wrong name at index 3, 4 or 5.
  Listener first;
  Listener third;
  const testutil::ReservedPort refusing;
  const int closed = refusing.port();
  // The handler holds the listeners by reference and reads their addresses at each request. The
  // server is declared after them and so is destroyed first.
  service::testing::TestServer server([&](httplib::Server& s) {
    s.Get("/api/smartdnsclientservers", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":1,"verify_key":"vk","primary":")" + first.address() +
                          R"(","servers":[{"addr":"127.0.0.1:)" + std::to_string(closed) + R"("},{"addr":")" +
                          third.address() + R"("}]})",
                      "application/json");
    });
  });
  runtime::setAPIBasesForTest({server.base()});

  state::Config cfg;
  cfg.Username = "demo";
  cfg.Password = "demo123";
  std::vector<page::DiagnosticResult> lines = runDiagnostic(cfg);
  EXPECT_FALSE(server.received().empty());

  // Three fixed lines, three nodes and the process line. The primary counts as a node and comes
  // before the two in "servers", which is why the list line below says 3.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2].Name, "节点 API");
  EXPECT_TRUE(lines[2].OK);
  EXPECT_EQ(lines[2].Message, "获取到 3 个节点");
  EXPECT_EQ(lines[3].Name, first.address());
  EXPECT_TRUE(lines[3].OK);
  EXPECT_EQ(lines[3].Message, "端口可连接");
  EXPECT_EQ(lines[4].Name, "127.0.0.1:" + std::to_string(closed));
  EXPECT_FALSE(lines[4].OK);
  EXPECT_EQ(lines[4].Message, "connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  EXPECT_THAT(lines[4].Hint, ::testing::HasSubstr("连接被拒绝"));
  EXPECT_EQ(lines[3].Hint, "");
  EXPECT_EQ(lines[5].Name, third.address());
  EXPECT_TRUE(lines[5].OK);
  EXPECT_EQ(lines[5].Hint, "");
  // Every node line has its time, the refused one how long it took to fail.
  for (int i : {3, 4, 5}) EXPECT_TRUE(lines[i].Latency.ends_with(" ms")) << lines[i].Latency;
  EXPECT_EQ(lines[6].Name, "NPC 进程");
}

// Each self-check logs in to the service and connects to every node; a tab
// reloading it, or a link on another page, must not make that a flood.
TEST_F(Diagnostic, ARepeatWithinSecondsShowsTheLastRun) {
  // Atomic because the handler counts on the server's threads while the test reads the count on
  // its own.
  std::atomic<int> requests{0};
  httplib::Server server;
  server.Get("/api/smartdnsclientservers", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({"status":1,"verify_key":"vk","primary":"127.0.0.1:1"})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  runtime::setAPIBasesForTest({"http://127.0.0.1:" + std::to_string(port)});
  state::Config cfg;
  cfg.Username = "demo";
  cfg.Password = "demo123";
  const std::int64_t now = base::nowUnix();
  // Runs or repeats the check as if at the given second, so the 10 s window is tested without
  // waiting. Each line is flattened to text with its latency, so the stored lines must come back
  // complete, measured times included.
  auto shown = [&](std::int64_t at) {
    std::vector<std::string> out;
    for (const page::DiagnosticResult& r : diagnoseOrRepeat(cfg, at)) {
      out.push_back(r.Name + "|" + r.Message + "|" + r.Latency + "|" + r.Hint);
    }
    return out;
  };
  const std::vector<std::string> first = shown(now);
  // How many requests one run makes is measured rather than assumed; the later checks only ask for
  // whole multiples of it.
  const int once = requests;
  EXPECT_GT(once, 0);
  // Ages of 0, 5 and 9 s all fall inside the window. The repeats must not restart it either, or
  // the run at now + 10 below would still count as a repeat.
  for (std::int64_t at : {now, now + 5, now + 9}) EXPECT_EQ(shown(at), first) << at - now;
  EXPECT_EQ(requests, once);
  // Ten seconds on, or by a clock that went back, it runs again.
  (void)shown(now + 10);
  EXPECT_EQ(requests, 2 * once);
  (void)shown(now - 1);
  // The run before was recorded at now + 10, so now - 1 lies 11 s in its past. A negative age must
  // not pass for "less than 10 s".
  EXPECT_EQ(requests, 3 * once);
  // Another account's check runs; the last run goes with an account switch.
  cfg.Username = "other";
  (void)shown(now);
  // The last run was recorded at now - 1 and is just 1 s old, so the changed user name is the only
  // reason to run again.
  EXPECT_EQ(requests, 4 * once);
  // Account and second are the same as in the run before, so without this call the next one would
  // be a repeat and the count would stay at four runs.
  EXPECT_TRUE(forgetLastRun());
  (void)shown(now);
  EXPECT_EQ(requests, 5 * once);
  // stop() makes listen_after_bind return, without which join() would wait forever. This test uses
  // EXPECT and no ASSERT because an early return would destroy a joinable thread, and that ends
  // the whole test program.
  server.stop();
  thread.join();
}

// Every recorded client gets a session line after the process line, named
// as the status rows name it: a client that has ended by the configured
// node with its token, or else by the token.
TEST_F(Diagnostic, SessionLinesFollowTheRecordedClients) {
  // Gives a process id that belonged to a real process which has ended. The child leaves through
  // _exit so that it runs none of the test program's exit handlers.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  // Reaping matters: until then the ended child is a zombie that still holds its id, and a probe
  // of that id would find it.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path pids = runtime::paths().pidDir;
  ASSERT_TRUE(base::writeFile((pids / "npc_10_0_0_5_8024.pid").string(), std::to_string(gone) + "\n", 0640));
  // Neither the token nor the content is usable here: "zz" matches no configured node and "junk"
  // is no process id. The client still gets its line, under the bare token.
  ASSERT_TRUE(base::writeFile((pids / "npc_zz.pid").string(), "junk\n", 0640));
  state::Config cfg;
  cfg.Server = " 10.0.0.5:8024 ";

  std::vector<page::DiagnosticResult> lines = runDiagnostic(cfg);
  // The four lines of a run without a node list, then one for each pid file.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3].Name, "NPC 进程");
  EXPECT_EQ(lines[4].Name, "会话 10.0.0.5:8024");
  EXPECT_EQ(lines[5].Name, "会话 zz");
  for (int i = 4; i <= 5; ++i) {
    EXPECT_FALSE(lines[i].OK);
    EXPECT_EQ(lines[i].Message, "客户端未运行");
    EXPECT_THAT(lines[i].Hint, ::testing::HasSubstr("“连接”按钮"));
  }
}

// What the line says for each state of a session, in the order the causes
// outrank each other.
TEST(SessionLine, SaysWhatStandsInTheWay) {
  using tunnel::Cause;
  using tunnel::LinkState;
  auto sentence = [](Cause c) { return std::string(tunnel::causeSentence(c)); };
  struct Case {
    const char* name;
    LinkState state;
    Cause cause;
    // Seconds since the node last answered on a connection the client still holds; -1 when it
    // holds none.
    int silentSeconds;
    std::string message;
    std::string hint;  // a part of it; empty: no hint
  };
  // Several rows set two causes at once to fix which one wins. A refused key beats 40 s of
  // silence, 31 s of silence beats a plain time-out, and a refused connection beats 120 s of
  // silence. The limit itself is included: 30 s counts as silent, while 29 s still reads as
  // connecting.
  const Case cases[] = {
      {"up", LinkState::up, Cause::none, 3, "会话正常", ""},
      {"key refused, old connection silent", LinkState::connecting, Cause::keyRefused, 40, "连接密钥被拒绝",
       "请重新登录以获取新的连接密钥，或到服务网站检查该子客户端是否有效"},
      {"silent and timed out", LinkState::connecting, Cause::timedOut, 31, tunnel::silenceReason(31), "无应答"},
      {"silent from 30 s", LinkState::connecting, Cause::none, 30, tunnel::silenceReason(30), "无应答"},
      {"not yet silent", LinkState::connecting, Cause::none, 29, "正在连接节点", "稍后重新检测"},
      {"a named failure beats the silence", LinkState::connecting, Cause::connectionRefused, 120,
       sentence(Cause::connectionRefused), "连接被拒绝"},
      {"timed out, no connection held", LinkState::connecting, Cause::timedOut, -1, sentence(Cause::timedOut),
       "出站连接"},
      {"name not found", LinkState::connecting, Cause::nameNotFound, -1, sentence(Cause::nameNotFound),
       "一键配置阿里云DNS"},
      {"unreachable", LinkState::connecting, Cause::unreachable, -1, sentence(Cause::unreachable), "网关"},
      {"version mismatch", LinkState::connecting, Cause::versionMismatch, 2, sentence(Cause::versionMismatch), "更新"},
      {"closed by the server", LinkState::connecting, Cause::closedByServer, -1, sentence(Cause::closedByServer),
       "自动重连"},
      {"an unknown failure", LinkState::connecting, Cause::other, -1, "会话未建立", "运行日志"},
      {"no client", LinkState::down, Cause::none, -1, "客户端未运行", "“连接”按钮"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::NodeLink link;
    link.node = "127.0.0.1:8024";
    link.state = c.state;
    // Keeps the record consistent with its state: no process id for a client that is down, some
    // non-zero one for the others.
    link.pid = c.state == LinkState::down ? 0 : 4242;
    link.cause = c.cause;
    link.silentSeconds = c.silentSeconds;
    const page::DiagnosticResult line = sessionLine(link);
    EXPECT_EQ(line.Name, "会话 127.0.0.1:8024");
    EXPECT_EQ(line.OK, c.state == LinkState::up);
    EXPECT_FALSE(line.Message.empty());
    EXPECT_EQ(line.Message, c.message);
    EXPECT_EQ(line.Latency, "");
    if (c.hint.empty()) {
      EXPECT_EQ(line.Hint, "");
    } else {
      EXPECT_THAT(line.Hint, ::testing::HasSubstr(c.hint));
    }
  }
}

TEST(CheckServerConnected, ReportsEachOutcome) {
  Listener open;
  const testutil::ReservedPort refusing;
  const std::string closed = std::to_string(refusing.port());
  const std::string port = std::to_string(open.port());
  struct Case {
    std::string address;
    std::string error;  // empty: connected
  };
  const Case cases[] = {
      {open.address(), ""},
      // localhost may list ::1 first, where nothing listens: the next
      // address still counts.
      {"localhost:" + port, ""},
      {"127.0.0.1:" + closed, "connect 127.0.0.1:" + closed + ": Connection refused"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"", "address : missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ConnectResult r = checkServerConnected(c.address);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, which is the only time error()
      // may be called on the status.
      EXPECT_TRUE(r.status.has_value()) << r.status.error().text();
    } else {
      ASSERT_FALSE(r.status.has_value());
      EXPECT_EQ(r.status.error().text(), c.error);
    }
    EXPECT_GE(r.seconds, 0);
  }
}

TEST(CheckServerConnected, BracketedIPv6Address) {
  // The port is left at 0 so that the kernel picks a free one; getsockname reads it back after the
  // bind. Where the machine has no IPv6 loopback the test is skipped, not failed.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ConnectResult r = checkServerConnected("[::1]:" + std::to_string(ntohs(a.sin6_port)));
  ::close(fd);
  EXPECT_TRUE(r.status.has_value()) << r.status.error().text();
}

TEST(CheckServerConnected, GivesUpAfterTheTimeLimit) {
  // With a backlog of 0 the listener's queue is full after one pending
  // connection, and the kernel drops further handshakes: the next attempt
  // hangs until the check's own limit.
  Listener full(0);
  // Non-blocking, so the connect below can't hang the test. The socket has to stay open until the
  // check is over, since its pending connection is what fills the queue.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(full.port()));
  ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ConnectResult r = checkServerConnected(full.address());
  ::close(filler);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().text(), "connect " + full.address() + ": connection timed out, no answer within 4 s");
  EXPECT_TRUE(latencyText(r.seconds).ends_with(" ms"));
}

TEST(CheckServerConnected, SeveralNodesAtOnceKeepTheirOrderAndOwnClocks) {
  // A node that never answers first, then one that accepts, one that
  // refuses and a second silent one. Every check runs at the same time, so
  // the accepting node's time is its own and not the first node's 4 s.
  Listener full(0), full2(0), open;
  std::vector<int> fillers;
  // Each silent node needs a filler of its own, because the queues belong to the separate
  // listeners.
  for (const Listener* l : {&full, &full2}) {
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(l->port()));
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(filler);
  }
  const testutil::ReservedPort refusing;
  const std::string closed = refusing.address();
  const std::vector<std::string> nodes = {full.address(), open.address(), closed, full2.address()};
  std::vector<ConnectResult> r = checkServersConnected(nodes);
  for (int fd : fillers) ::close(fd);

  ASSERT_EQ(r.size(), 4u);
  const std::string timedOut = ": connection timed out, no answer within 4 s";
  ASSERT_FALSE(r[0].status.has_value());
  EXPECT_EQ(r[0].status.error().text(), "connect " + full.address() + timedOut);
  EXPECT_TRUE(r[1].status.has_value());
  // Run one after another on a shared clock, the accepting node would show the first node's 4 s
  // plus its own time; with its own clock it shows just its own.
  EXPECT_LT(r[1].seconds, r[0].seconds);
  ASSERT_FALSE(r[2].status.has_value());
  EXPECT_EQ(r[2].status.error().text(), "connect " + closed + ": Connection refused");
  ASSERT_FALSE(r[3].status.has_value());
  EXPECT_EQ(r[3].status.error().text(), "connect " + full2.address() + timedOut);
  // The last node gets the full limit as well, not whatever the others left over.
  EXPECT_GE(r[3].seconds, 4.0);
  // The kind of each failure, which picks the hint under its line.
  const std::vector<Trouble> troubles = {r[0].trouble, r[1].trouble, r[2].trouble, r[3].trouble};
  EXPECT_EQ(troubles, (std::vector<Trouble>{Trouble::timedOut, Trouble::none, Trouble::refused, Trouble::timedOut}));
  EXPECT_THAT(troubleHint(Trouble::timedOut), ::testing::HasSubstr("出站连接"));
  EXPECT_EQ(troubleHint(Trouble::none), "");
  EXPECT_EQ(troubleHint(Trouble::other), "");
}

// More host names than lookups run at once all get their turn; once the
// request's budget is used up, nodes are skipped, and their lines say so.
TEST(CheckServerConnected, LookupsTakeTurnsWithinTheRequestsBudget) {
  // The listener never accepts, so all twelve connections stay in its queue; its default backlog
  // of 16 leaves room for them.
  Listener open;
  const std::vector<std::string> many(12, "localhost:" + std::to_string(open.port()));
  for (const ConnectResult& r : checkServersConnected(many)) {
    EXPECT_TRUE(r.status.has_value()) << r.status.error().text();
  }

  service::setRequestBudgetForTest(std::chrono::milliseconds(1));
  (void)service::requestTimeLeft();  // the budget runs from here
  // Sleeps well past the 1 ms budget, so no time is left when the check starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One literal address and one name, so that both the node that needs a lookup and the one that
  // doesn't are seen to be skipped.
  const std::vector<std::string> nodes = {open.address(), "localhost:" + std::to_string(open.port())};
  std::vector<ConnectResult> r = checkServersConnected(nodes);
  // Restored before the ASSERTs, which return early on failure and would otherwise leave later
  // tests with a budget of 1 ms.
  service::setRequestBudgetForTest(std::chrono::seconds(50));
  ASSERT_EQ(r.size(), 2u);
  for (const ConnectResult& c : r) {
    ASSERT_FALSE(c.status.has_value());
    EXPECT_EQ(c.status.error().text(), "已跳过：本次请求的时间已用完");
  }
}

// Every node line has the attempt's time, a failed one too (how long it
// took to fail); the page labels that one as the attempt's time.
TEST(NodeLatency, EveryAttemptHasItsTime) {
  auto failure = [](const char* text, int err) { return std::unexpected(base::Error::fromErrno(text, err)); };
  struct Case {
    const char* name;
    ConnectResult result;
    const char* want;
  };
  // The figure depends on the seconds alone, whether or not the attempt connected: 0.0356 s is
  // 35.6 ms and gives "36 ms", 4.0012 s is 4001.2 ms and gives "4001 ms". An address that can't be
  // parsed never starts an attempt and has 0 seconds.
  const Case cases[] = {
      {"connected", {0.0356, {}, Trouble::none}, "36 ms"},
      {"connected at once", {0, {}, Trouble::none}, "0 ms"},
      {"refused", {0.0004, failure("connect 127.0.0.1:1: Connection refused", ECONNREFUSED), Trouble::refused},
       "0 ms"},
      {"timed out",
       {4.0012, failure("connect 127.0.0.1:1: connection timed out, no answer within 4 s", ETIMEDOUT),
        Trouble::timedOut},
       "4001 ms"},
      {"no port", {0, base::fail("address 127.0.0.1: missing port in address"), Trouble::other}, "0 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nodeLatency(c.result), c.want);
  }
}

// Each line's hint read against the others. Every failed line comes with
// the hint "own"; the table gives a part of the hint each line ends with.
TEST(WeighHints, ReadsTheLinesTogether) {
  struct L {
    Check check;
    bool ok;
    Trouble trouble;
    const char* node;
  };
  const L dnsOK{Check::nameResolution, true, Trouble::none, ""};
  const L dnsFailed{Check::nameResolution, false, Trouble::nameResolution, ""};
  const L listOK{Check::nodeList, true, Trouble::none, ""};
  const L listUnreachable{Check::nodeList, false, Trouble::unreachable, ""};
  // The list failed, but not for want of a connection, so its trouble is "other" and a failed
  // lookup must not be blamed for it.
  const L listRefused{Check::nodeList, false, Trouble::other, ""};
  auto node = [](const char* n, bool ok, Trouble t = Trouble::none) { return L{Check::node, ok, t, n}; };
  auto session = [](const char* n, bool ok, Trouble t = Trouble::none) { return L{Check::session, ok, t, n}; };
  auto pub = [](bool ok, Trouble t) { return L{Check::publicAccess, ok, t, ""}; };
  const std::string own = "own";
  const std::string thatNode = "其他节点能正常连接，该节点可能已停机";
  const std::string outbound = "所有节点都无应答，所在网络可能拦截了出站连接";
  const std::string dns = "多半是 DNS 的问题";
  struct Case {
    const char* name;
    std::vector<L> lines;
    std::vector<std::string> hints;  // "" for a passed line
  };
  const Trouble timedOut = Trouble::timedOut;
  // Cases come in near pairs that differ in one fact. A refusal on a:1 leaves b:1's hint alone,
  // since it neither shows a node that works nor lets every node count as timed out. A timed-out
  // session is put down to its node only when a different node works; its own node's open port
  // proves nothing about the others. When every node times out, the session on b:1 with another
  // kind of failure still keeps its own hint.
  const Case cases[] = {
      {"a node timed out while another answered",
       {dnsOK, listOK, node("a:1", true), node("b:1", false, timedOut)},
       {"", "", "", thatNode}},
      {"every node timed out while lookup and list work",
       {dnsOK, listOK, node("a:1", false, timedOut), node("b:1", false, timedOut), session("a:1", false, timedOut),
        session("b:1", false, Trouble::other)},
       {"", "", outbound, outbound, outbound, own}},
      {"every node timed out, the lookup failed too",
       {dnsFailed, listOK, node("a:1", false, timedOut)},
       {own, "", own}},
      {"a refusal is no answer",
       {dnsOK, listOK, node("a:1", false, Trouble::refused), node("b:1", false, timedOut)},
       {"", "", own, own}},
      {"a session timed out while another node's session works",
       {dnsOK, listOK, node("a:1", true), node("b:1", true), session("a:1", true), session("b:1", false, timedOut)},
       {"", "", "", "", "", thatNode}},
      {"a session timed out, only its own node answers",
       {dnsOK, listOK, node("a:1", true), session("a:1", false, timedOut)},
       {"", "", "", own}},
      {"a node list out of reach with a failed lookup", {dnsFailed, listUnreachable}, {own, dns}},
      {"a node list out of reach, the lookup works", {dnsOK, listUnreachable}, {"", own}},
      {"a refused account with a failed lookup", {dnsFailed, listRefused}, {own, own}},
      // A public address whose name does not resolve is the owner's DNS when
      // the service's name fails too; a time-out there is no node's.
      {"a public name unresolved with a failed lookup", {dnsFailed, listOK, pub(false, Trouble::nameResolution)},
       {own, "", "改用公共 DNS"}},
      {"a public name unresolved, the lookup works", {dnsOK, listOK, pub(false, Trouble::nameResolution)},
       {"", "", own}},
      {"a public address timed out beside a node that answered",
       {dnsOK, listOK, node("a:1", true), pub(false, timedOut)},
       {"", "", "", own}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CheckedLine> lines;
    for (const L& l : c.lines) {
      // The node's address also serves as the line's name. Only failed lines start with a hint, so
      // a hint on a passed line would have to come from the weighing.
      lines.push_back({{l.node, l.ok, l.ok ? "ok" : "failed", "", l.ok ? "" : own}, l.check, l.trouble, l.node});
    }
    // The function takes its lines by value, so the originals are still here to compare with
    // below.
    const std::vector<page::DiagnosticResult> weighed = weighHints(lines);
    ASSERT_EQ(weighed.size(), c.hints.size());
    for (std::size_t i = 0; i < weighed.size(); ++i) {
      SCOPED_TRACE(i);
      // Empty and unchanged hints are compared exactly: a search for the empty string succeeds in
      // any text and would let a stray hint through.
      if (c.hints[i].empty() || c.hints[i] == own) {
        EXPECT_EQ(weighed[i].Hint, c.hints[i]);
      } else {
        EXPECT_THAT(weighed[i].Hint, ::testing::HasSubstr(c.hints[i]));
      }
      // Weighing may replace the hint but must leave the line's own message as it was.
      EXPECT_EQ(weighed[i].Message, lines[i].line.Message);
    }
  }
}

TEST(Verdict, CountsAndNamesTheFailedLines) {
  auto lines = [](std::initializer_list<std::pair<const char*, bool>> named) {
    std::vector<page::DiagnosticResult> out;
    for (const auto& [name, ok] : named) out.push_back({name, ok, "m", "", ""});
    return out;
  };
  struct Case {
    std::vector<page::DiagnosticResult> lines;
    const char* want;
  };
  // At most three names are given. Exactly three failures list them all, while five (a, b, c, e,
  // f) keep the full count and end in "等" after the third. No lines at all give an empty verdict,
  // not "全部正常".
  const Case cases[] = {
      {{}, ""},
      {lines({{"NPC 程序", true}, {"DNS 解析", true}}), "全部正常"},
      {lines({{"NPC 程序", true}, {"NPC 进程", false}}), "发现 1 项异常：NPC 进程"},
      {lines({{"a", false}, {"b", true}, {"c", false}, {"d", false}}), "发现 3 项异常：a、c、d"},
      {lines({{"a", false}, {"b", false}, {"c", false}, {"d", true}, {"e", false}, {"f", false}}),
       "发现 5 项异常：a、b、c 等"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(verdict(c.lines), c.want);
  }
}

// What the owner pastes for help: every line with its result, each node's
// time (a failed attempt's labelled as such), each failed line's hint, and
// no secret.
TEST(ResultText, EveryLinePlainAndMasked) {
  // The first line carries a hint although it passed, to show that the text leaves it out. The
  // password is masked because it is handed in as a secret; "vk9" is not handed in and must be
  // masked all the same, from the wording around it. The failed lines without a latency get no
  // bracket for the attempt's time.
  const std::vector<page::DiagnosticResult> lines = {
      {"DNS 解析", true, "localhost 解析正常", "", "never shown on a passed line"},
      {"127.0.0.1:8024", true, "端口可连接", "3 ms", ""},
      {"127.0.0.1:8025", false, "connect 127.0.0.1:8025: Connection refused", "0 ms", "连接被拒绝：请稍后重新检测。"},
      {"节点 API", false, "login s3cret-Pass refused", "", ""},
      {"会话 127.0.0.1:8025", false, "Validation key vk9 incorrect", "", "连接密钥被拒绝"},
  };
  EXPECT_EQ(resultText(lines, {"s3cret-Pass"}),
            "【网络自检】发现 3 项异常：127.0.0.1:8025、节点 API、会话 127.0.0.1:8025\n"
            "正常  DNS 解析：localhost 解析正常\n"
            "正常  127.0.0.1:8024：端口可连接 3 ms\n"
            "异常  127.0.0.1:8025：connect 127.0.0.1:8025: Connection refused（尝试用时 0 ms）\n"
            "      提示：连接被拒绝：请稍后重新检测。\n"
            "异常  节点 API：login **** refused\n"
            "异常  会话 127.0.0.1:8025：Validation key **** incorrect\n"
            "      提示：连接密钥被拒绝\n");
  // With no lines there is no heading either.
  EXPECT_EQ(resultText({}, {}), "");
}

TEST(LatencyText, RoundsHalvesToEven) {
  struct Case {
    double seconds;
    const char* want;
  };
  // The halves tell the rounding rules apart: 0.5 ms gives 0 and 2.5 ms gives 2, where rounding
  // halves up would give 1 and 3. 1.5 ms gives 2 under both, which rules out simply cutting off
  // the fraction.
  const Case cases[] = {
      {0.0004, "0 ms"}, {0.0356, "36 ms"}, {0.0005, "0 ms"}, {0.0015, "2 ms"},
      {0.0025, "2 ms"}, {0, "0 ms"},       {4.0012, "4001 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(latencyText(c.seconds), c.want);
  }
}

}  // namespace
}  // namespace diagnostic
