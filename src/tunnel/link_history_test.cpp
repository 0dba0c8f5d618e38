#include "tunnel/link_history.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <string>
#include <vector>

#include "base/file.h"
#include "temp_dir.h"

namespace tunnel {
namespace {

// A window of one hour ending at 10000 (from 6400); the sampler's interval
// 5 s, so a state holds 615 s past its last line (one restating and three
// samples).
constexpr std::int64_t kNow = 10000;

std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// "<t>\t<kind>\t<text>" from "t kind text".
std::string L(std::int64_t t, std::string_view kind, std::string_view text = {}) {
  std::string out = std::to_string(t) + "\t" + std::string(kind);
  if (!text.empty()) out += "\t" + std::string(text);
  return out;
}

// A node up from `from` to 10000, restated every 600 s as a sampler does.
std::vector<std::string> upUntilNow(std::int64_t from, std::string_view node = "A") {
  std::vector<std::string> out;
  for (std::int64_t t = from; t < kNow; t += 600) out.push_back(L(t, "up", node));
  return out;
}

std::string history(std::initializer_list<std::string> head, const std::vector<std::string>& tail = {}) {
  std::string out = lines(head);
  for (const std::string& l : tail) out += l + "\n";
  return out;
}

struct Want {
  std::int64_t start, end;
  const char* state;
};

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
      {"a clock stepped back: the older lines are skipped",
       history({L(6000, "sampling", "5"), L(6000, "up", "A"), L(6600, "up", "A"), L(7000, "down", "A"),
                L(6500, "connecting", "A"), L(6900, "up", "A")},
               upUntilNow(7100)),
       true,
       {{6400, 7000, "up"}, {7000, 7100, "down"}, {7100, kNow, "up"}},
       3500, 3600, 1, 100},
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

class LinkHistoryFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/link_history"; }
  testutil::TempDir dir_;
};

std::string read(const std::string& path) {
  base::Result<std::string> text = base::readFile(path);
  return text ? *text : std::string();
}

// Seven and a half days of a node flapping every minute.
std::string flapping(std::int64_t now, std::int64_t days) {
  std::string out = L(now - days * 86400, "sampling", "5") + "\n";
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

TEST_F(LinkHistoryFile, CompactionKeepsTheLastSevenDays) {
  constexpr std::int64_t now = 1734364800;
  const std::string before = "garbage\n" + flapping(now, 9);
  testutil::writeFile(path(), before);
  ASSERT_TRUE(compactHistory(path(), now, before.size()));
  EXPECT_EQ(read(path()), before) << "a file within its bound stays as it is";

  ASSERT_TRUE(compactHistory(path(), now, 1000));
  const std::string after = read(path());
  // Exactly the lines of the last seven days, in order: the tail of the old file.
  std::string want;
  std::string_view rest = before;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl + 1);
    rest.remove_prefix(nl + 1);
    std::int64_t t = std::atoll(std::string(line).c_str());
    if (t >= now - kKeepSeconds && line != "garbage\n") want.append(line);
  }
  EXPECT_EQ(after, want);
  EXPECT_TRUE(before.ends_with(after));
  const HistoryView view{now, kHistoryWindow, true, false};
  page::LinkHistoryInfo a = summarizeHistory(before, view, {});
  page::LinkHistoryInfo b = readLinkHistory(path(), view, {});
  ASSERT_EQ(b.Nodes.size(), 1u);
  EXPECT_EQ(b.Nodes[0].Drops, a.Nodes[0].Drops) << "no line of the last day lost";
  EXPECT_EQ(b.Nodes[0].UpSeconds, a.Nodes[0].UpSeconds);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(LinkHistoryFile, SamplerWritesChangesRestatingsGapsAndGoneNodes) {
  std::vector<NodeLink> links = {{"A", LinkState::up}, {"B", LinkState::connecting}};
  LinkSampler sampler(path(), 5, [&] { return links; });
  sampler.begin(1000);
  sampler.sample(1000);
  sampler.sample(1005);  // unchanged: nothing
  links[1].state = LinkState::up;
  sampler.sample(1010);
  sampler.sample(1600);  // a restating of A (written at 1000) is due; the clock jumped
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

}  // namespace
}  // namespace tunnel
