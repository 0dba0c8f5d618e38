#include "tunnel/link_history.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <string>
#include <vector>

#include "base/file.h"
#include "frame/history_view.h"
#include "temp_dir.h"

namespace tunnel {
namespace {

// A window of one hour ending at 10000 (from 6400); the sampler's interval
// 5 s, so a state holds 615 s past its last line (one restating and three
// samples).
constexpr std::int64_t kNow = 10000;

// Ends each entry with a newline, the last one included. A case that needs a torn last line has to
// append it to the result by hand.
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// "<t>\t<kind>\t<text>" from "t kind text".
std::string L(std::int64_t t, std::string_view kind, std::string_view text = {}) {
  std::string out = std::to_string(t) + "\t" + std::string(kind);
  // An empty text leaves out the tab as well, so L(6100, "down", "") gives a line of two fields, a
  // state without a node.
  if (!text.empty()) out += "\t" + std::string(text);
  return out;
}

// A node up from `from` to 10000, restated every 600 s as a sampler does.
std::vector<std::string> upUntilNow(std::int64_t from, std::string_view node = "A") {
  std::vector<std::string> out;
  // The bound is strict, so no line is stamped at the window's end. From 7300 the lines are 7300,
  // 7900, 8500, 9100 and 9700; the last one holds for 615 s, past 10000, which is why the final up
  // span reaches kNow.
  for (std::int64_t t = from; t < kNow; t += 600) out.push_back(L(t, "up", node));
  return out;
}

// The head holds the lines a case is about, the tail usually the steady state after them. Nothing
// is sorted: lines stay in the order given, so a case can place an older line after a newer one.
std::string history(std::initializer_list<std::string> head, const std::vector<std::string>& tail = {}) {
  std::string out = lines(head);
  for (const std::string& l : tail) out += l + "\n";
  return out;
}

// One expected span, in unix seconds. Spans adjoin, each starting where the one before ends, so a
// row also shows that the window is covered without holes.
struct Want {
  std::int64_t start, end;
  const char* state;
};

std::vector<std::string> spansOfNode(const page::NodeHistoryInfo& node) {
  std::vector<std::string> out;
  for (const page::HistorySpanInfo& s : node.Spans) {
    out.push_back(std::to_string(s.Start) + "-" + std::to_string(s.End) + " " + s.State);
  }
  return out;
}

TEST(LinkHistory, TableOfHistories) {
  struct Case {
    const char* name;
    std::string text;
    bool samplerRunning;
    std::vector<Want> spans;
    std::int64_t up, meant, drops, longest;
  };
  const Case cases[] = {
      {"transitions only, restated while unchanged",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(6600, "up", "A"), L(7000, "connecting", "A")},
               upUntilNow(7300)),
       true,
       {{6400, 7000, "up"}, {7000, 7300, "connecting"}, {7300, kNow, "up"}},
       3300, 3600, 1, 300},
      {"a gap the sampler noticed is unknown",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(6600, "up", "A"), L(8000, "gap", "6700")},
               upUntilNow(8000)),
       true,
       {{6400, 6700, "up"}, {6700, 8000, "unknown"}, {8000, kNow, "up"}},
       2300, 2300, 0, 0},
      {"a silence longer than a restating is unknown",
       history({L(6000, "sampling", "5"), L(6000, "up", "A")}, upUntilNow(8000)),
       true,
       {{6400, 6615, "up"}, {6615, 8000, "unknown"}, {8000, kNow, "up"}},
       2215, 2215, 0, 0},
      {"a sampler that died without its end line",
       history({L(6000, "sampling", "5"), L(6000, "down", "A"), L(6600, "down", "A"), L(9000, "sampling", "5")},
               upUntilNow(9000)),
       true,
       {{6400, 6615, "down"}, {6615, 9000, "unknown"}, {9000, kNow, "up"}},
       1000, 1215, 0, 215},
      {"a clock stepped back: a line is placed no later than the one after it",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(6600, "up", "A"), L(7000, "down", "A"),
                L(6500, "connecting", "A"), L(6900, "up", "A")},
               upUntilNow(7100)),
       true,
       {{6400, 6500, "up"}, {6500, 6900, "connecting"}, {6900, kNow, "up"}},
       3200, 3600, 1, 400},
      {"a drop written after the clock stepped back below the last line is drawn",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(6600, "up", "A"), L(7200, "up", "A"),
                L(7160, "down", "A")}),
       true,
       {{6400, 7160, "up"}, {7160, 7775, "down"}, {7775, kNow, "unknown"}},
       760, 1375, 1, 615},
      {"a torn last line, garbage and the future are skipped",
       history({L(6000, "sampling", "5"), "garbage", "x\tup\tA", L(6100, "down", ""), L(99999, "down", "A"),
                L(6000, "up", "A")},
               upUntilNow(6600)) +
           std::to_string(9990) + "\tdown\tA",
       true,
       {{6400, kNow, "up"}},
       3600, 3600, 0, 0},
      {"the owner's stop lasts until the start; samples meanwhile count for nothing",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(6600, "up", "A"), L(7200, "stop"),
                L(7201, "down", "A"), L(8000, "start"), L(8001, "sampling", "5")},
               upUntilNow(8005)),
       true,
       {{6400, 7200, "up"}, {7200, 8000, "stopped"}, {8000, 8005, "unknown"}, {8005, kNow, "up"}},
       2795, 2795, 0, 0},
      {"no sampler runs now and none ended in order: known for three samples",
       history({L(6000, "sampling", "5")}, upUntilNow(6000)),
       false,
       {{6400, 9615, "up"}, {9615, kNow, "unknown"}},
       3215, 3215, 0, 0},
      {"an ordered end: unknown from there",
       history({L(6000, "sampling", "5"), L(6000, "connecting", "A"), L(6500, "up", "A"), L(7000, "sampling-end")}),
       false,
       {{6400, 6500, "connecting"}, {6500, 7000, "up"}, {7000, kNow, "unknown"}},
       500, 600, 0, 100},
      {"two drops in a row of connecting then down is one outage",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(6600, "up", "A"), L(7000, "connecting", "A"),
                L(7100, "down", "A"),
                L(7200, "up", "A"), L(7800, "down", "A")},
               upUntilNow(7900)),
       true,
       {{6400, 7000, "up"}, {7000, 7100, "connecting"}, {7100, 7200, "down"}, {7200, 7800, "up"},
        {7800, 7900, "down"}, {7900, kNow, "up"}},
       3300, 3600, 2, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryView view{kNow, 3600, c.samplerRunning, false};
    page::LinkHistoryInfo info = summarizeHistory(c.text, view, {});
    EXPECT_EQ(info.From, 6400);
    EXPECT_EQ(info.To, kNow);
    ASSERT_EQ(info.Nodes.size(), 1u);
    const page::NodeHistoryInfo& node = info.Nodes[0];
    EXPECT_EQ(node.Node, "A");
    std::vector<std::string> got, want;
    for (const auto& s : node.Spans) got.push_back(std::to_string(s.Start) + "-" + std::to_string(s.End) + " " + s.State);
    for (const Want& w : c.spans) want.push_back(std::to_string(w.start) + "-" + std::to_string(w.end) + " " + w.state);
    EXPECT_EQ(got, want);
    EXPECT_EQ(node.UpSeconds, c.up);
    EXPECT_EQ(node.MeantSeconds, c.meant);
    EXPECT_EQ(node.Drops, c.drops);
    EXPECT_EQ(node.LongestOutage, c.longest);
  }
}

TEST(LinkHistory, NodesReconnectsAndAStopBeforeTheTail) {
  // One reconnect before the window, two in it.
  const std::string text = history({L(6000, "sampling", "5"), L(6000, "up", "B"), L(6000, "up", "A"),
                                    L(6100, "reconnect"), L(6500, "reconnect"),
                                    L(6550, "reconnect-failed", "the service is out of reach"), L(6600, "up", "A"),
                                    L(7000, "reconnect"), L(7001, "login-refused"), L(7002, "gone", "B")},
                                   upUntilNow(7200));
  // The current rows come first; B, gone since, keeps its bar for the day.
  page::LinkHistoryInfo info = summarizeHistory(text, {kNow, 3600, true, false}, {"C", "A"});
  ASSERT_EQ(info.Nodes.size(), 3u);
  EXPECT_EQ(info.Nodes[0].Node, "C");
  EXPECT_EQ(info.Nodes[1].Node, "A");
  EXPECT_EQ(info.Nodes[2].Node, "B");
  ASSERT_EQ(info.Nodes[0].Spans.size(), 1u);
  EXPECT_EQ(info.Nodes[0].Spans[0].State, "unknown") << "a row without a line is never up";
  EXPECT_EQ(info.Nodes[2].Spans.back().State, "unknown");
  EXPECT_EQ(info.Reconnects, 2);
  EXPECT_EQ(info.LastReconnect, 7000);

  // The stop mark is set, and its line lies before what was read.
  info = summarizeHistory(lines({L(7000, "sampling-end")}), {kNow, 3600, false, true}, {});
  EXPECT_TRUE(info.Nodes.empty());
  info = summarizeHistory("", {kNow, 3600, false, true}, {"A"});
  ASSERT_EQ(info.Nodes.size(), 1u);
  ASSERT_EQ(info.Nodes[0].Spans.size(), 1u);
  EXPECT_EQ(info.Nodes[0].Spans[0].State, "stopped");
}

// An event as a test reads it: "kind at [node] [(reason)] [[detail]] [Ns]".
std::string described(const page::HistoryEventInfo& e) {
  std::string out = e.Kind + " " + std::to_string(e.At);
  if (!e.Node.empty()) out += " " + e.Node;
  if (!e.Reason.empty()) out += " (" + e.Reason + ")";
  if (!e.Detail.empty()) out += " [" + e.Detail + "]";
  if (e.Seconds > 0) out += " " + std::to_string(e.Seconds) + "s";
  return out;
}

TEST(LinkHistory, EventsNewestFirstAndReconnectsByOutcome) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> events;  // newest first
    std::int64_t reconnects, ok, failed;
  };
  const Case cases[] = {
      {"a drop with the client's cause, and the recovery with the outage's length",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(7000, "connecting", "A"),
                L(7000, "cause", "key-refused A"), L(7060, "up", "A")}),
       {"recover 7060 A 60s", "drop 7000 A (连接密钥被拒绝)"},
       0, 0, 0},
      {"a client gone is a drop without a cause; a cause later in the outage is its own event",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(7000, "down", "A"),
                L(7100, "connecting", "A"), L(7105, "cause", "timed-out A")}),
       {"reason 7105 A (节点无应答（超时）)", "drop 7000 A (客户端未运行)"},
       0, 0, 0},
      {"a node never up says why, and a first connect is no recovery",
       history({L(9900, "sampling", "5"), L(9900, "connecting", "A"), L(9900, "cause", "connection-refused A"),
                L(9900, "up", "B")}),
       {"connected 9900 B", "reason 9900 A (节点拒绝连接（端口无服务）)"},
       0, 0, 0},
      {"reconnects: old-style and new-style successes, a failure, a refused login, one cut by a stop, one under way",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(6100, "reconnect", "the client of A has ended"),
                L(6500, "reconnect", "the client of A has ended"), L(6510, "up", "A"),
                L(7000, "reconnect", "no working session with A for 180 s"), L(7001, "reconnected"),
                L(7100, "reconnect"), L(7101, "reconnect-failed", "the clients did not stay up"),
                L(7200, "reconnect"), L(7201, "login-refused"), L(7300, "reconnect"), L(7301, "stop"),
                L(7400, "start"), L(7500, "reconnect", "the node A refused the connection key")}),
       {"reconnect 7500 (节点 A 拒绝了连接密钥)", "start 7400", "stop 7301", "reconnect-cut 7300",
        "reconnect-failed 7200 [服务拒绝登录]", "reconnect-failed 7100 [客户端未能保持连接]",
        "reconnected 7000 (节点 A 已 3 分钟没有可用的会话)", "reconnected 6500 (节点 A 的客户端已退出)"},
       6, 2, 2},
      {"giving up and an alert sent are events, not attempts; words of no known shape stay as written",
       history({L(6000, "sampling", "5"), L(7000, "reconnect-failed", "connection key refused"),
                L(7100, "alert", "邮件 owner@example.invalid"), L(7200, "reconnect"),
                L(7201, "reconnect-failed", "API 未返回可用节点")}),
       {"reconnect-failed 7200 [API 未返回可用节点]", "alert 7100 [邮件 owner@example.invalid]",
        "gave-up 7000 (连接密钥被拒绝)"},
       1, 0, 1},
      {"a flapping summary is one event with its last cause; the state after it is no drop of its own",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(7300, "flapping", "9 4 150 20 down A"),
                L(7300, "down", "A"), L(7300, "cause", "timed-out A"), L(7400, "up", "A")}),
       {"recover 7400 A 100s", "flapping 7300 A (节点无应答（超时）) 1300s"},
       0, 0, 0},
      {"after the owner's stop, a start connects afresh",
       history({L(6000, "sampling", "5"), L(7000, "up", "A"), L(7100, "stop"), L(7101, "gone", "A"),
                L(7102, "sampling-end"), L(7200, "start"), L(7201, "sampling", "5"), L(7201, "connecting", "A"),
                L(7205, "up", "A")}),
       {"connected 7205 A", "start 7200", "stop 7100", "connected 7000 A"},
       0, 0, 0},
      {"the service's flag against the nodes: a lasting disagreement and its end; odd shapes are skipped",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(7000, "service-mismatch", "nas-up 300"),
                L(7600, "service-agreed", "nas-up 900"), L(7700, "service-mismatch", "nas-sideways 300"),
                L(7701, "service-mismatch", "nas-down"), L(7702, "service-agreed", "nas-down -5")}),
       {"service-agreed 7600 [nas-up] 900s", "service-mismatch 7000 [nas-up] 300s"},
       0, 0, 0},
      {"lines of a newer version, and causes it knows no word for, are skipped",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(7000, "connecting", "A"),
                L(7000, "cause", "moon-phase A"), L(7001, "teleported", "A"), L(7002, "cause", "key-refused")}),
       {"drop 7000 A"},
       0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const page::LinkHistoryInfo info = summarizeHistory(c.text, {kNow, 3600, true, false}, {});
    std::vector<std::string> events;
    for (const page::HistoryEventInfo& e : info.Events) events.push_back(described(e));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(info.Reconnects, c.reconnects);
    EXPECT_EQ(info.ReconnectsOk, c.ok);
    EXPECT_EQ(info.ReconnectsFailed, c.failed);
  }
}

TEST(LinkHistory, CauseLinesChangeNoBarAndTheListKeepsTheNewest) {
  // The bars read the same with and without the cause lines: a reader that
  // skips them (an older version) draws what this one draws.
  std::vector<std::string> with = {L(6000, "sampling", "5"), L(6000, "up", "A")};
  std::vector<std::string> without = with;
  for (std::int64_t t = 6500; t < 9500; t += 50) {
    with.push_back(L(t, "connecting", "A"));
    with.push_back(L(t, "cause", "closed-by-server A"));
    with.push_back(L(t + 20, "up", "A"));
    without.push_back(L(t, "connecting", "A"));
    without.push_back(L(t + 20, "up", "A"));
  }
  const page::LinkHistoryInfo a = summarizeHistory(history({}, with), {kNow, 3600, true, false}, {});
  const page::LinkHistoryInfo b = summarizeHistory(history({}, without), {kNow, 3600, true, false}, {});
  ASSERT_EQ(a.Nodes.size(), 1u);
  ASSERT_EQ(b.Nodes.size(), 1u);
  EXPECT_EQ(spansOfNode(a.Nodes[0]), spansOfNode(b.Nodes[0]));
  EXPECT_EQ(a.Nodes[0].Drops, 60);
  // 60 drops and 60 recoveries: the newest 50, the rest counted.
  ASSERT_EQ(a.Events.size(), kMaxHistoryEvents);
  EXPECT_EQ(a.HiddenEvents, 70);
  EXPECT_EQ(described(a.Events.front()), "recover 9470 A 20s");
  EXPECT_EQ(described(a.Events.back()), "drop 8250 A (连接被节点关闭)");
}

// GoogleTest builds a new fixture object for each test, so each starts with its own directory and
// no history file.
class LinkHistoryFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/link_history"; }
  testutil::TempDir dir_;
};

std::string read(const std::string& path) {
  base::Result<std::string> text = base::readFile(path);
  // A file that cannot be read comes back as empty text, so a comparison with expected lines fails
  // instead of the helper stopping the test.
  return text ? *text : std::string();
}

// Seven and a half days of a node flapping every minute.
std::string flapping(std::int64_t now, std::int64_t days) {
  std::string out = L(now - days * 86400, "sampling", "5") + "\n";
  // The state follows the parity of the minute since the epoch. With the now used below, both now
  // and the day boundaries before it fall on even minutes, so each day starts with up and ends
  // with down.
  for (std::int64_t t = now - days * 86400; t < now; t += 60) {
    out += L(t, (t / 60) % 2 == 0 ? "up" : "down", "127.0.0.1:18024") + "\n";
  }
  return out;
}

TEST_F(LinkHistoryFile, TheTailReadsAsTheWholeFile) {
  constexpr std::int64_t now = 1734364800;
  testutil::writeFile(path(), flapping(now, 3));
  const HistoryView view{now, kHistoryWindow, true, false};
  page::LinkHistoryInfo whole = summarizeHistory(read(path()), view, {});
  page::LinkHistoryInfo tail = readLinkHistory(path(), view, {});
  ASSERT_EQ(tail.Nodes.size(), 1u);
  ASSERT_EQ(whole.Nodes.size(), 1u);
  EXPECT_EQ(tail.Nodes[0].Spans.size(), whole.Nodes[0].Spans.size());
  EXPECT_EQ(tail.Nodes[0].Spans.front().Start, whole.Nodes[0].Spans.front().Start);
  EXPECT_EQ(tail.Nodes[0].Spans.front().State, whole.Nodes[0].Spans.front().State);
  EXPECT_EQ(tail.Nodes[0].UpSeconds, 43200);
  EXPECT_EQ(tail.Nodes[0].Drops, 720);
  EXPECT_EQ(tail.Nodes[0].LongestOutage, 60);
  // A missing file is an empty history.
  EXPECT_TRUE(readLinkHistory(path() + ".none", view, {}).Nodes.empty());
}

// The lines of a text, whole, in order.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

TEST_F(LinkHistoryFile, CompactionWritesNoMoreThanItRemovesAndKeepsTheNewest) {
  constexpr std::int64_t now = 1734364800;
  // Three days of a node flapping every minute: all of it within a week.
  const std::string before = flapping(now, 3);
  testutil::writeFile(path(), before);
  ASSERT_TRUE(compactHistory(path(), now, before.size()));
  EXPECT_EQ(read(path()), before) << "a file within its bound stays as it is";

  const std::size_t limit = before.size() - 1;
  ASSERT_TRUE(compactHistory(path(), now, limit));
  const std::string after = read(path());
  EXPECT_LE(after.size(), limit / 2);
  EXPECT_LE(after.size(), before.size() - after.size()) << "the rewrite costs no more than what it removes";
  // The newest lines, whole, after what still decides the state at the
  // cut: the session's sampling line and the node's last line.
  const std::vector<std::string> kept = linesOf(after);
  ASSERT_GT(kept.size(), 3u);
  EXPECT_EQ(kept[0], L(now - 3 * 86400, "sampling", "5"));
  EXPECT_TRUE(before.ends_with(after.substr(after.find('\n', after.find('\n') + 1) + 1)));
  const std::vector<std::string> all = linesOf(before);
  EXPECT_NE(std::find(all.begin(), all.end(), kept[1]), all.end());
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(LinkHistoryFile, CompactionNeverDropsALineForTheClock) {
  constexpr std::int64_t now = 1734364800;
  // Nine days: the first two are older than a week by the file's own lines.
  const std::string before = "garbage\n" + flapping(now, 9);
  std::string results[3];
  const std::int64_t clocks[] = {now, now - 400 * 86400, now + 30 * 86400};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("clock at " + std::to_string(clocks[i]));
    testutil::writeFile(path(), before);
    ASSERT_TRUE(compactHistory(path(), clocks[i], before.size() - 1));
    results[i] = read(path());
    EXPECT_GT(results[i].size(), before.size() / 4) << "the newest half stays";
  }
  EXPECT_TRUE(results[1] == results[0]) << "a clock far behind the file: " << results[1].size() << " bytes kept, not "
                                        << results[0].size();
  EXPECT_TRUE(results[2] == results[0]) << "a clock far ahead of the file: " << results[2].size() << " bytes kept, not "
                                        << results[0].size();
}

TEST_F(LinkHistoryFile, AFullVolumeNeverTearsALine) {
  const std::string head = lines({L(1000, "sampling", "5"), L(1000, "up", "127.0.0.1:18024")});
  testutil::writeFile(path(), head);
  // The volume fills in the middle of the next line: a file size limit cuts
  // the write short as ENOSPC would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(head.size() + 10), static_cast<rlim_t>(head.size() + 10)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    appendHistoryAt(path(), 1001, "down", "127.0.0.1:18024");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(read(path()), head) << "the cut line is gone whole";

  // A line torn by some earlier writer (a crash) is ended before the next.
  testutil::writeFile(path(), head + "1001\tdown\t127.0.0.1:180");
  appendHistoryAt(path(), 1002, "up", "127.0.0.2:18025");
  const page::LinkHistoryInfo info = summarizeHistory(read(path()), {1100, 3600, true, false}, {});
  std::vector<std::string> nodes;
  for (const page::NodeHistoryInfo& n : info.Nodes) nodes.push_back(n.Node);
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::string>{"127.0.0.1:18024", "127.0.0.2:18025"})) << read(path());
  // Glued lines, from a writer that did not do so, are no node either.
  const page::LinkHistoryInfo glued =
      summarizeHistory(head + "1001\tdown\t127.0.0.1:1801002\tup\t127.0.0.2:18025\n", {1100, 3600, true, false}, {});
  ASSERT_EQ(glued.Nodes.size(), 1u);
  EXPECT_EQ(glued.Nodes[0].Node, "127.0.0.1:18024");
}

TEST_F(LinkHistoryFile, NothingIsWrittenWhileNothingChanges) {
  // The heartbeat goes to a memory file system; here, a directory of the test.
  ::setenv("QUORVELAN_RUN_DIR", dir_.path().c_str(), 1);
  std::vector<NodeLink> links = {{"A", LinkState::up}, {"B", LinkState::up}};
  LinkSampler sampler(path(), 5, [&] { return links; });
  sampler.begin(1000);
  sampler.sample(1000);
  const std::string first = read(path());
  // Half an hour, a sample every 5 s, nothing changing.
  for (std::int64_t t = 1005; t <= 1000 + 1800; t += 5) sampler.sample(t);
  EXPECT_EQ(read(path()), first) << "an idle half hour wrote to the data directory";
  // A change is written at once.
  links[1].state = LinkState::connecting;
  sampler.sample(2805);
  EXPECT_EQ(read(path()), first + lines({L(2805, "connecting", "B")}));
  ::unsetenv("QUORVELAN_RUN_DIR");
}

std::vector<std::string> linesOfKind(const std::string& text, std::string_view kind) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.find("\t" + std::string(kind) + "\t") != std::string_view::npos) out.emplace_back(line);
  }
  return out;
}

// One figure per node and five minutes of up samples, kept in the run
// directory while nothing else is written; appended with the next line
// written anyway, or after kRttHoldSeconds; read from both files.
TEST_F(LinkHistoryFile, RoundTripsWaitInTheRunDirectoryUntilTheDiskIsWrittenAnyway) {
  const std::string run = dir_.path() + "/run";
  std::filesystem::create_directories(run);
  const std::string beat = run + "/link_sampler.alive";
  const std::string pending = pendingRttPath(beat);
  std::vector<NodeLink> links = {{"A", LinkState::up}, {"B", LinkState::up}, {"C", LinkState::connecting}};
  links[1].rttUs = 900;  // rounds to 1 ms
  // A: 20 ms, a minute of 300 ms at 1300 (the five minutes' median hides
  // it), 85 ms from 4000 on. C tells a figure but is not up.
  auto rttOfA = [](std::int64_t t) -> std::int64_t { return t >= 4000 ? 85'000 : t >= 1300 && t < 1360 ? 300'000 : 20'000; };
  links[2].rttUs = 5'000;
  LinkSampler sampler(path(), 5, [&] { return links; }, beat);
  sampler.begin(1000);
  links[0].rttUs = rttOfA(1000);
  sampler.sample(1000);
  const std::string first = read(path());
  for (std::int64_t t = 1005; t <= 4600; t += 5) {
    links[0].rttUs = rttOfA(t);
    sampler.sample(t);
  }
  EXPECT_EQ(read(path()), first) << "an idle hour wrote to the data directory";
  // Periods from 1000, 1300 ... 4300: twelve figures a node, none for C.
  const std::string waiting = read(pending);
  EXPECT_EQ(linesOfKind(waiting, "rtt").size(), 24u) << waiting;
  EXPECT_EQ(linesOfKind(waiting, "rtt")[0], L(1000, "rtt", "20 0 A"));
  EXPECT_EQ(linesOfKind(waiting, "rtt")[1], L(1000, "rtt", "1 0 B"));
  EXPECT_EQ(linesOfKind(waiting, "rtt")[3], L(1300, "rtt", "1 0 B"));
  EXPECT_EQ(linesOfKind(waiting, "rtt")[2], L(1300, "rtt", "20 0 A"));

  HistoryView view{4600, kHistoryWindow, true, false};
  view.pendingRtt = waiting;
  auto figures = [&](const std::string& text) {
    std::vector<std::string> out;
    for (const page::NodeHistoryInfo& n : summarizeHistory(text, view, {"A", "B", "C"}).Nodes) {
      out.push_back(n.Node + " " + std::to_string(n.RttSamples) + " " + std::to_string(n.RttMedianMs) + " " +
                    std::to_string(n.RttWorstMs));
    }
    return out;
  };
  const std::vector<std::string> want = {"A 12 20 85", "B 12 1 1", "C 0 -1 -1"};
  EXPECT_EQ(figures(read(path())), want) << "read from the run directory";

  // A state line takes them along, each stamped now with its age.
  links[1].state = LinkState::connecting;
  sampler.sample(4605);
  const std::string written = read(path());
  EXPECT_EQ(read(pending), "");
  const std::vector<std::string> rtt = linesOfKind(written, "rtt");
  ASSERT_EQ(rtt.size(), 24u);
  EXPECT_EQ(rtt.front(), L(4605, "rtt", "20 3605 A"));
  EXPECT_EQ(rtt.back(), L(4605, "rtt", "1 305 B"));
  view.now = 4605;
  view.pendingRtt.clear();
  EXPECT_EQ(figures(written), want) << "read from the history";
  // A sampler killed between the append and emptying its file: counted
  // once, whether the figures still wait or the next sampler wrote them too.
  view.pendingRtt = waiting;
  EXPECT_EQ(figures(written), want);
  view.pendingRtt.clear();
  std::string twice = written;
  for (const std::string& l : rtt) twice += l + "\n";
  EXPECT_EQ(figures(twice), want);
  // The figures change no bar.
  std::string without;
  for (const char* kind : {"sampling", "up", "connecting"}) {
    for (const std::string& l : linesOfKind(written, kind)) without += l + "\n";
  }
  EXPECT_EQ(spansOfNode(summarizeHistory(written, view, {"A"}).Nodes[0]),
            spansOfNode(summarizeHistory(without, view, {"A"}).Nodes[0]));

  // Steady for a day: the figures wait kRttHoldSeconds, then go alone.
  std::size_t writes = 0;
  std::string before = read(path());
  for (std::int64_t t = 4610; t <= 4605 + 86400; t += 5) {
    sampler.sample(t);
    if (const std::string now = read(path()); now != before) {
      ++writes;
      // Six hours of A; the first also B's last period, which its drop cut.
      EXPECT_EQ(linesOfKind(now.substr(before.size()), "rtt").size(),
                static_cast<std::size_t>(kRttHoldSeconds / kRttSeconds) + (writes == 1 ? 1 : 0))
          << t;
      EXPECT_EQ(now.substr(before.size()).find("\tup\t"), std::string::npos);
      before = now;
    }
  }
  EXPECT_EQ(writes, static_cast<std::size_t>(86400 / kRttHoldSeconds));
  // The end writes what waits, drops the period cut short, and removes the file.
  sampler.end(4605 + 86400 + 1);
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_EQ(linesOfKind(read(path()), "rtt").size(), 24u + 1u + 288u) << "no figure lost or doubled";
}

// A sampler that died left its figures; the next one writes them with its
// first lines.
TEST_F(LinkHistoryFile, TheNextSamplerWritesWhatADeadOneLeftWaiting) {
  const std::string beat = dir_.path() + "/link_sampler.alive";
  std::vector<NodeLink> links = {{"A", LinkState::up}};
  links[0].rttUs = 30'000;
  {
    LinkSampler dying(path(), 5, [&] { return links; }, beat);
    dying.begin(1000);
    for (std::int64_t t = 1000; t <= 1900; t += 5) dying.sample(t);
  }  // no end: killed
  EXPECT_EQ(linesOfKind(read(pendingRttPath(beat)), "rtt").size(), 3u);
  EXPECT_TRUE(linesOfKind(read(path()), "rtt").empty());
  LinkSampler next(path(), 5, [&] { return links; }, beat);
  next.begin(2000);
  EXPECT_EQ(linesOfKind(read(path()), "rtt"),
            (std::vector<std::string>{L(2000, "rtt", "30 1000 A"), L(2000, "rtt", "30 700 A"),
                                      L(2000, "rtt", "30 400 A")}));
  EXPECT_EQ(read(pendingRttPath(beat)), "");
}

TEST_F(LinkHistoryFile, SamplerWritesACauseOncePerChangeAndTellsTheActivityLog) {
  std::vector<NodeLink> links = {{"A", LinkState::up}, {"B", LinkState::up}};
  std::vector<std::string> told;
  LinkSampler sampler(path(), 5, [&] { return links; }, "", [&](std::string_view l) { told.emplace_back(l); });
  sampler.begin(1000);
  sampler.sample(1000);
  links[1].state = LinkState::connecting;
  links[1].cause = Cause::keyRefused;
  sampler.sample(1005);
  // Unchanged for half an hour: nothing written, nothing told.
  const std::string atDrop = read(path());
  for (std::int64_t t = 1010; t <= 2800; t += 5) sampler.sample(t);
  EXPECT_EQ(read(path()), atDrop);
  links[1].cause = Cause::timedOut;  // still out, another cause: one line
  sampler.sample(2805);
  sampler.sample(2810);
  links[1].state = LinkState::up;
  links[1].cause = Cause::none;
  sampler.sample(2815);
  links[0].state = LinkState::down;  // its client ended
  sampler.sample(2820);
  EXPECT_EQ(read(path()), lines({L(1000, "sampling", "5"), L(1000, "up", "A"), L(1000, "up", "B"),
                                 L(1005, "connecting", "B"), L(1005, "cause", "key-refused B"),
                                 L(2805, "cause", "timed-out B"), L(2815, "up", "B"), L(2820, "down", "A")}));
  EXPECT_EQ(told, (std::vector<std::string>{"节点 B 断线：连接密钥被拒绝", "节点 B 恢复在线（中断 30 分钟）",
                                            "节点 A 断线：客户端未运行"}));
}

TEST_F(LinkHistoryFile, AFlappingNodeTellsTheActivityLogOncePerSummary) {
  constexpr std::int64_t start = 1734307200;  // a multiple of the bucket
  std::vector<NodeLink> links = {{"A", LinkState::up}};
  std::vector<std::string> told;
  LinkSampler sampler(path(), 5, [&] { return links; }, "", [&](std::string_view l) { told.emplace_back(l); });
  sampler.begin(start);
  // Twenty minutes, a change at every sample: four buckets.
  std::int64_t t = start;
  for (; t < start + 1200; t += 5) {
    links[0].state = (t - start) / 5 % 2 == 0 ? LinkState::up : LinkState::connecting;
    links[0].cause = links[0].state == LinkState::up ? Cause::none : Cause::timedOut;
    sampler.sample(t);
  }
  links[0].state = LinkState::up;
  links[0].cause = Cause::none;
  sampler.sample(t);
  std::size_t summaries = 0;
  for (const std::string& l : told) {
    if (l.starts_with("节点 A 频繁断线：")) ++summaries;
  }
  EXPECT_EQ(summaries, 4u);
  // Within a bucket, the changes written one by one before it filled.
  EXPECT_LE(told.size(), 4u * (kBucketLines + 1)) << told.size() << " lines for 240 changes";
  EXPECT_EQ(told.front(), "节点 A 断线：节点无应答（超时）");
  EXPECT_NE(std::find(told.begin(), told.end(),
                      "节点 A 频繁断线：4 分钟内状态变化 57 次，断线 29 次，最长中断 5 秒，现未连上"),
            told.end())
      << told[4];
}

TEST_F(LinkHistoryFile, SamplerWritesChangesGapsAndGoneNodes) {
  std::vector<NodeLink> links = {{"A", LinkState::up}, {"B", LinkState::connecting}};
  LinkSampler sampler(path(), 5, [&] { return links; }, "");
  sampler.begin(1000);
  sampler.sample(1000);
  sampler.sample(1005);  // unchanged: nothing
  links[1].state = LinkState::up;
  sampler.sample(1010);
  sampler.sample(1600);  // the clock jumped: a gap, and every node afresh
  links.pop_back();
  sampler.sample(1605);
  sampler.end(1610);
  // Lines that would break a line in two or name another field lose that power.
  appendHistoryAt(path(), 1611, "reconnect-failed", "bad\nnews\tfrom\x01 afar");
  EXPECT_EQ(read(path()), lines({L(1000, "sampling", "5"), L(1000, "up", "A"), L(1000, "connecting", "B"),
                                 L(1010, "up", "B"), L(1600, "gap", "1010"), L(1600, "up", "A"), L(1600, "up", "B"),
                                 L(1605, "gone", "B"), L(1610, "sampling-end"),
                                 L(1611, "reconnect-failed", "bad news from  afar")}));
}

TEST_F(LinkHistoryFile, AFlappingNodeFillsADayBoundedlyAndItsFiguresHold) {
  // A node that changes at every sample for a whole day.
  ::setenv("QUORVELAN_RUN_DIR", dir_.path().c_str(), 1);
  constexpr std::int64_t start = 1734307200;  // a multiple of the bucket
  std::vector<NodeLink> links = {{"127.0.0.1:18024", LinkState::up}};
  LinkSampler sampler(path(), 5, [&] { return links; });
  ::unsetenv("QUORVELAN_RUN_DIR");
  sampler.begin(start);
  std::int64_t t = start;
  for (; t < start + 86400; t += 5) {
    links[0].state = (t - start) / 5 % 2 == 0 ? LinkState::up : LinkState::down;
    sampler.sample(t);
  }
  links[0].state = LinkState::up;
  sampler.sample(t);
  const std::string text = read(path());
  EXPECT_LT(text.size(), 200u * 1024) << "one node's day";
  const page::LinkHistoryInfo info = summarizeHistory(text, {t, kHistoryWindow, true, false}, {});
  ASSERT_EQ(info.Nodes.size(), 1u);
  const page::NodeHistoryInfo& node = info.Nodes[0];
  // Up half of the day, down 8640 times, never longer than one sample.
  EXPECT_NEAR(static_cast<double>(node.UpSeconds), 43200, 30);
  EXPECT_EQ(node.MeantSeconds, 86400);
  EXPECT_NEAR(static_cast<double>(node.Drops), 8640, 2);
  EXPECT_EQ(node.LongestOutage, 5);
}

// Lines of one boot, "0000000a", stamped as the sampler does.
constexpr const char* kBoot = "0000000a";
std::string S(std::int64_t wall, std::int64_t mono, std::string_view kind, std::string_view text = {}) {
  return L(wall, kind, text).replace(0, std::to_string(wall).size(),
                                     std::to_string(wall) + "+" + kBoot + ":" + std::to_string(mono));
}

HistoryView bootView(std::int64_t now, std::int64_t nowMono, bool running) {
  HistoryView view{now, 3600, running, false};
  view.boot = kBoot;
  view.nowMono = nowMono;
  return view;
}

std::vector<std::string> spansOf(const page::NodeHistoryInfo& node) {
  std::vector<std::string> out;
  for (const auto& s : node.Spans) out.push_back(std::to_string(s.Start) + "-" + std::to_string(s.End) + " " + s.State);
  return out;
}

// Polls a few seconds apart within one minute must see the same day, or
// every poll redraws the bars; the lines stay where the clocks put them.
TEST(LinkHistory, ToldAsOfTheEndOfItsMinute) {
  // Wall stamps 50 s off: this boot's lines are placed by the boot clock.
  const std::string text = lines({S(5050, 100, "sampling", "5"), S(5050, 100, "up", "A"),
                                  S(5987, 1037, "connecting", "A")});
  auto told = [&](std::int64_t now) {
    const page::LinkHistoryInfo h = summarizeHistory(text, endAtMinute(bootView(now, now - 5000, true)), {"A"});
    std::vector<std::string> out = spansOf(h.Nodes.at(0));
    out.push_back(std::to_string(h.From) + ".." + std::to_string(h.To) + " up " +
                  std::to_string(h.Nodes[0].UpSeconds) + "/" + std::to_string(h.Nodes[0].MeantSeconds));
    return out;
  };
  const std::vector<std::string> endOf6059 = {"2460-5100 unknown", "5100-6037 up", "6037-6060 connecting",
                                              "2460..6060 up 937/960"};
  const struct {
    std::int64_t now;
    std::vector<std::string> want;
  } cases[] = {
      {6001, endOf6059},
      {6030, endOf6059},
      {6059, endOf6059},
      // On the minute itself: nothing moves.
      {6060, {"2460-5100 unknown", "5100-6037 up", "6037-6060 connecting", "2460..6060 up 937/960"}},
      {6061, {"2520-5100 unknown", "5100-6037 up", "6037-6120 connecting", "2520..6120 up 937/1020"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(told(c.now), c.want);
  }
  const HistoryView whole = endAtMinute(bootView(6060, 1060, true));
  EXPECT_EQ(whole.now, 6060);
  EXPECT_EQ(whole.nowMono, 1060);
}

TEST(LinkHistory, LinesOfThisBootArePlacedByItsClock) {
  // Up, then the clock steps back 60 s, then the node drops 40 s after it
  // came up: its line's wall time lies before the up line's.
  const std::string text = lines({S(1000, 100, "sampling", "5"), S(1000, 100, "up", "A"), S(980, 140, "down", "A")});
  // Seen 100 s after the start, by the stepped clock.
  page::LinkHistoryInfo info = summarizeHistory(text, bootView(1040, 200, true), {"A"});
  ASSERT_EQ(info.Nodes.size(), 1u);
  EXPECT_EQ(spansOf(info.Nodes[0]), (std::vector<std::string>{"-2560-940 unknown", "940-980 up", "980-1040 down"}));
  EXPECT_EQ(info.Nodes[0].Drops, 1);
  EXPECT_EQ(info.Nodes[0].UpSeconds, 40);
  // Seen in the next boot, those lines have only their wall times, each
  // no later than the next; their sampler died with the boot, after its
  // last line: unknown from there.
  HistoryView next = bootView(1200, 50, true);
  next.boot = "0000000b";
  info = summarizeHistory(text + lines({L(1100, "sampling", "5"), L(1100, "up", "A")}), next, {"A"});
  EXPECT_EQ(spansOf(info.Nodes[0]), (std::vector<std::string>{"-2400-1100 unknown", "1100-1200 up"}));
}

TEST_F(LinkHistoryFile, AKilledSamplerCountsToItsHeartbeatAPowerLossToItsLastLine) {
  std::filesystem::create_directories(dir_.path() + "/run");
  const std::string beat = dir_.path() + "/run/link_sampler.alive";
  std::vector<NodeLink> links = {{"A", LinkState::up}};
  {
    LinkSampler sampler(path(), 5, [&] { return links; }, beat);
    sampler.begin(Stamp(1000, kBoot, 100));
    for (std::int64_t m = 100; m <= 400; m += 5) sampler.sample(Stamp(1000 + m - 100, kBoot, m));
    // Killed here: no end line, its heartbeat stays.
  }
  EXPECT_EQ(read(path()), lines({S(1000, 100, "sampling", "5"), S(1000, 100, "up", "A")}));
  HistoryView view = viewNow(beat);
  EXPECT_EQ(view.aliveSession, "1000+0000000a:100");
  auto seen = [&](HistoryView v) {
    page::LinkHistoryInfo info = summarizeHistory(read(path()), v, {"A"});
    return spansOf(info.Nodes.at(0));
  };
  HistoryView later = bootView(1600, 700, false);
  later.aliveSession = view.aliveSession;
  later.lastAlive = view.lastAlive;
  EXPECT_EQ(seen(later), (std::vector<std::string>{"-2000-1000 unknown", "1000-1300 up", "1300-1600 unknown"}));
  // After a power loss the heartbeat is gone (or of another boot).
  HistoryView rebooted = bootView(1600, 30, false);
  rebooted.boot = "0000000b";
  rebooted.aliveSession = view.aliveSession;
  rebooted.lastAlive = view.lastAlive;
  EXPECT_EQ(seen(rebooted), (std::vector<std::string>{"-2000-1600 unknown"}));

  // The next sampler of the same boot writes the dead one's last beat down.
  LinkSampler next(path(), 5, [&] { return links; }, beat);
  next.begin(Stamp(1600, kBoot, 700));
  next.sample(Stamp(1600, kBoot, 700));
  EXPECT_EQ(seen(bootView(1700, 800, true)),
            (std::vector<std::string>{"-1900-1000 unknown", "1000-1300 up", "1300-1600 unknown", "1600-1700 up"}));
  next.end(Stamp(1700, kBoot, 800));
  EXPECT_FALSE(std::filesystem::exists(beat)) << "an ordered end leaves no heartbeat";
}

TEST(LinkHistory, ManyNodeNamesShowTheCurrentAndTheNewestAndCountTheRest) {
  // 600 reconnects, each to a node of a new name, in the last day.
  std::string text = lines({L(1000, "sampling", "5")});
  for (int i = 0; i < 600; ++i) {
    const std::string node = "127.0.0." + std::to_string(i % 250 + 1) + ":" + std::to_string(20000 + i);
    text += lines({L(1000 + 100 * i, "up", node), L(1050 + 100 * i, "gone", node)});
  }
  text += lines({L(61000, "up", "127.0.0.1:18024")});
  const page::LinkHistoryInfo info = summarizeHistory(text, {62000, kHistoryWindow, true, false}, {"127.0.0.1:18024"});
  ASSERT_EQ(info.Nodes.size(), 12u);
  EXPECT_EQ(info.Nodes[0].Node, "127.0.0.1:18024");
  EXPECT_EQ(info.Nodes[1].Node, "127.0.0.100:20599") << "then the newest";
  EXPECT_EQ(info.Nodes[11].Node, "127.0.0.90:20589");
  const std::string markup = frame::historyMarkup(info);
  EXPECT_NE(markup.find("另有 589 个节点的记录未显示"), std::string::npos);
  EXPECT_LT(markup.size(), 40u * 1024);
}

TEST_F(LinkHistoryFile, APurgeDropsNodesGoneForAWeekAndKeepsWhatDecidesAState) {
  // A session of nine days: B went nine days ago, A has been up since then.
  const std::int64_t day = 86400;
  const std::string old = lines({S(1000, 100, "sampling", "5"), S(1000, 100, "up", "A"), S(1000, 100, "up", "B"),
                                 S(1100, 200, "gone", "B"), S(1200, 300, "reconnect")});
  const std::string recent = lines({S(1000 + 8 * day, 100 + 8 * day, "reconnect"),
                                    S(1000 + 9 * day, 100 + 9 * day, "connecting", "C")});
  testutil::writeFile(path(), old + recent);
  ASSERT_TRUE(purgeHistory(path()));
  EXPECT_EQ(read(path()), lines({S(1000, 100, "sampling", "5"), S(1000, 100, "up", "A")}) + recent);
  // Nothing older than a week is left: a second purge writes nothing.
  const auto written = std::filesystem::last_write_time(path());
  ASSERT_TRUE(purgeHistory(path()));
  EXPECT_EQ(std::filesystem::last_write_time(path()), written);
  // A clock stepped a year ahead in between measures nothing: no age.
  testutil::writeFile(path(), old + lines({S(1000 + 400 * day, 400, "reconnect")}));
  ASSERT_TRUE(purgeHistory(path()));
  EXPECT_EQ(read(path()), old + lines({S(1000 + 400 * day, 400, "reconnect")}));
}

}  // namespace
}  // namespace tunnel
