/*
 * Builds history records by hand, passes them to the bar, text and markup functions, and compares
 * the result with exact strings, so a change of wording or attribute order shows up here as well
 * as a wrong figure. The clock texts depend on the process-wide TZ variable, so the fixture pins
 * it before each of its tests and puts it back afterwards. Most expectations are literals worked
 * out for one fixed day. The test of zone changes instead takes its expected times from the C
 * library, so that they do not rest on the code under test.
 */
#include "frame/history_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/text.h"

namespace frame {
namespace {

// The NAS's local time for these tests: UTC+8 without a zone database.
class HistoryView : public ::testing::Test {
 protected:
  // POSIX counts offsets westward, so "CST-8" means eight hours ahead of UTC. The old value is
  // copied into a string first, because setenv may invalidate the pointer getenv returned. tzset
  // must follow setenv: localtime_r is not required to read TZ again by itself.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // nullopt means TZ was not set at all, which TearDown must tell apart from a value in order to
    // unset it again.
    saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  // Runs after a failed assertion too, so a test may switch TZ several times, as the one on zone
  // changes does, without restoring it.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// 2024-12-17 00:00 in UTC+8; the window is the day before.
constexpr std::int64_t kNow = 1734364800;
// Exactly one day, so one of the bar's 1440 units is one minute and the expected x and width can
// be read as minutes since local midnight.
constexpr std::int64_t kFrom = kNow - 86400;
constexpr std::int64_t kMin = 60;

// One day with each of the five states in it, the stretches joined end to end. The figures are set
// by hand beside the spans and must be kept in step with them, as nothing here derives one from
// the other.
page::NodeHistoryInfo fixedNode() {
  page::NodeHistoryInfo n;
  n.Node = "127.0.0.1:18024";
  n.Spans = {
      {kFrom, kFrom + 192 * kMin, "up"},                        // 00:00-03:12
      {kFrom + 192 * kMin, kFrom + 205 * kMin, "connecting"},   // 03:12-03:25
      {kFrom + 205 * kMin, kFrom + 600 * kMin, "up"},           // -10:00
      {kFrom + 600 * kMin, kFrom + 720 * kMin, "stopped"},      // -12:00
      {kFrom + 720 * kMin, kFrom + 900 * kMin, "unknown"},      // -15:00
      {kFrom + 900 * kMin, kNow - 60, "up"},                    // -23:59
      {kNow - 60, kNow, "down"},                                // the last minute
  };
  // The three up stretches in minutes: 192, then 600 - 205 = 395, then 1439 - 900 = 539, together
  // 1126.
  n.UpSeconds = (192 + 395 + 539) * kMin;
  // The 13 minutes connecting and the one down are added; stopped and unknown time is not. 1126 of
  // 1140 minutes gives 987 tenths, the 98.7% the tests expect.
  n.MeantSeconds = n.UpSeconds + 14 * kMin;
  n.Drops = 2;
  n.LongestOutage = 13 * kMin;
  return n;
}

// The last minute would lie at x 1439 with width 1. Widened to 8 it would pass the end, so it is
// moved back to 1440 - 8 = 1432, while its data-s and title keep the true times.
TEST_F(HistoryView, BarSegmentsPlacedSizedAndTitled) {
  const std::string svg = historyBarSvg(fixedNode(), kFrom, kNow);
  const char* want[] = {
      "<rect class=\"seg up\" x=\"0\" y=\"3\" width=\"192\" height=\"6\" data-s=\"1734278400\"><title>00:00–03:12 "
      "在线 3 小时 12 分钟</title></rect>",
      // An outage is twice as tall as the rest: a cue beside its colour.
      "<rect class=\"seg connecting\" x=\"192\" y=\"0\" width=\"13\" height=\"12\" data-s=\"1734289920\"><title>"
      "03:12–03:25 连接中 13 分钟</title></rect>",
      "<rect class=\"seg stopped\" x=\"600\" y=\"3\" width=\"120\" height=\"6\" data-s=\"1734314400\"><title>"
      "10:00–12:00 已停止 2 小时</title></rect>",
      "<rect class=\"seg unknown\" x=\"720\" y=\"3\" width=\"180\" height=\"6\" data-s=\"1734321600\"><title>"
      "12:00–15:00 无记录 3 小时</title></rect>",
      // One minute is widened to stay visible, and kept inside the bar; the
      // present is the bar's one tab stop.
      "<rect class=\"seg down\" x=\"1432\" y=\"0\" width=\"8\" height=\"12\" data-s=\"1734364740\" tabindex=\"0\">"
      "<title>23:59–00:00 未运行 1 分钟</title></rect>",
      "role=\"group\" aria-label=\"127.0.0.1:18024 最近 24 小时：在线率 98.7%，断线 2 次，最长中断 13 分钟\"",
  };
  for (const char* w : want) EXPECT_NE(svg.find(w), std::string::npos) << w << "\nin " << svg;
  // The outages come after the rest, drawn over their neighbours.
  EXPECT_LT(svg.find("seg stopped"), svg.find("seg connecting"));
  // First and last occurrence being equal rules out a second one; that there is one at all is
  // already required by the down rect above.
  EXPECT_EQ(svg.find("tabindex"), svg.rfind("tabindex")) << "one tab stop per bar";
  EXPECT_EQ(svg.find("<line"), std::string::npos) << "the hour marks are drawn beside the bar, not across it";
}

// The clock texts and the hour marks take the zone's offset once per
// markup: they must still read as the zone does, across a change of its
// offset inside the window and in a zone off the whole hour.
TEST_F(HistoryView, TimesReadAsTheZoneDoesAcrossItsChanges) {
  // The reference clock: it asks localtime_r for each time and never uses the offset remembered
  // for the window. strftime returns 5 for a full "HH:MM".
  auto zoneClock = [](std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    char buf[8];
    return ::localtime_r(&tt, &tm) != nullptr && std::strftime(buf, sizeof buf, "%H:%M", &tm) == 5
               ? std::string(buf)
               : std::string("--:--");
  };
  // Texts between two markers, in order.
  auto between = [](const std::string& text, std::string_view open, std::string_view close) {
    std::vector<std::string> out;
    // The closing marker is searched from the end of the opening one, so it cannot match text
    // before it.
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
      const std::size_t start = at + open.size();
      out.push_back(text.substr(start, text.find(close, start) - start));
    }
    return out;
  };
  // 2024-03-31 01:00 UTC: Berlin moves from +1 to +2 in the window's middle.
  constexpr std::int64_t kChange = 1711846800;
  // In the first case the change lies 12 hours before the end, so the offsets at the window's ends
  // differ and each time must be looked up. 200 days later Berlin is still on +2, so one offset
  // serves throughout. Kolkata is at +5:30, and CST-8 is the plain case.
  const struct {
    const char* zone;
    std::int64_t to;
  } cases[] = {{"Europe/Berlin", kChange + 43200}, {"Europe/Berlin", kChange + 200 * 86400},
               {"Asia/Kolkata", kNow}, {"CST-8", kNow}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.to));
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    page::LinkHistoryInfo h;
    h.Shown = true;
    h.To = c.to;
    h.From = c.to - 86400;
    page::NodeHistoryInfo node;
    node.Node = "127.0.0.1:18024";
    // Steps of 7 h 13 min give four stretches, the last cut to 2 h 21 min at the window's end. All
    // are far longer than a bucket, so each keeps its own rect and title.
    for (std::int64_t t = h.From; t < h.To; t += 7 * 3600 + 13 * 60) {
      node.Spans.push_back({t, std::min(t + 7 * 3600 + 13 * 60, h.To), "up"});
    }
    h.Nodes = {node};
    h.Events = {{h.From + 600, "stop", "", "", "", 0, 0, 0, 0}, {h.To - 600, "start", "", "", "", 0, 0, 0, 0}};
    const std::string html = historyMarkup(h);

    std::vector<std::string> titles;
    for (const page::HistorySpanInfo& span : node.Spans) titles.push_back(zoneClock(span.Start) + "–" + zoneClock(span.End));
    std::vector<std::string> shown;
    // The text between these markers is the two clock times alone, since the state label follows
    // them after a space.
    for (const std::string& t : between(html, "<title>", " 在线")) shown.push_back(t);
    // Sorting both lists makes the comparison independent of the order in which the rects are
    // written.
    std::sort(shown.begin(), shown.end());
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(shown, titles);

    std::vector<std::string> marks;
    // The same quarter-hour grid as the code's: a mark exactly at either end of the window is left
    // out. In Kolkata local midnight is 18:30 UTC, which a grid of whole UTC hours would miss.
    for (std::int64_t t = (h.From / 900 + 1) * 900; t < h.To; t += 900) {
      const std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      ASSERT_NE(::localtime_r(&tt, &tm), nullptr);
      if (tm.tm_min == 0 && tm.tm_hour % 6 == 0) marks.push_back(zoneClock(t));
    }
    std::vector<std::string> axis;
    // Only the axis labels follow a percentage that closes a style attribute; the node has no
    // recorded uptime, so its figures hold no percent sign.
    for (const std::string& m : between(html, "%\">", "</span>")) axis.push_back(m);
    EXPECT_EQ(axis, marks);
    // The stop was yesterday where the zone's midnight lies between.
    const std::time_t a = static_cast<std::time_t>(h.From + 600);
    const std::time_t b = static_cast<std::time_t>(h.To);
    std::tm ta{};
    std::tm tb{};
    ASSERT_NE(::localtime_r(&a, &ta), nullptr);
    ASSERT_NE(::localtime_r(&b, &tb), nullptr);
    // The end of the window decides which day is today. In CST-8 it is midnight itself, already
    // the new day, so the stop at 00:10 reads as yesterday.
    const std::string stopTime = (ta.tm_yday != tb.tm_yday ? "昨天 " : "") + zoneClock(h.From + 600);
    EXPECT_NE(html.find("<span class=\"ev-time\">" + stopTime + "</span> 已手动停止"), std::string::npos) << stopTime;
  }
}

// A link that flaps every minute for the whole day: the bar stays a few
// hundred rects, and no bucket with a drop in it is drawn as up.
TEST_F(HistoryView, AFlappingLinkIsDrawnPerBucketAtItsWorst) {
  // 720 pairs of 90 seconds up and 30 seconds out, all shorter than the 300-second bucket, so
  // everything but the last stretch is drawn in buckets.
  page::NodeHistoryInfo n;
  n.Node = "127.0.0.1:18024";
  for (std::int64_t t = kFrom; t < kNow; t += 2 * kMin) {
    n.Spans.push_back({t, t + 90, "up"});
    // The zone is a whole number of hours from UTC, so this picks the first pair of each local
    // hour for "down".
    n.Spans.push_back({t + 90, t + 2 * kMin, t % (60 * kMin) == 0 ? "down" : "connecting"});
  }
  const std::string svg = historyBarSvg(n, kFrom, kNow);
  std::size_t rects = 0;
  // Each rect is one drawn span here: the bar alone does not carry the hatching pattern, which has
  // rects of its own.
  for (std::size_t at = svg.find("<rect"); at != std::string::npos; at = svg.find("<rect", at + 1)) ++rects;
  // The buckets, and the present stretch on its own at the right end.
  EXPECT_EQ(rects, 86400u / kHistoryBucketSeconds + 1);
  EXPECT_NE(svg.find("<title>23:59–00:00 连接中 30 秒</title>"), std::string::npos);
  // An outage comes every two minutes, so no five-minute bucket is without one.
  EXPECT_EQ(svg.find("seg up"), std::string::npos);
  // Each hour's first bucket holds its drop, the others only reconnects.
  EXPECT_NE(svg.find("<rect class=\"seg down\" x=\"0\" y=\"0\" width=\"8\" height=\"12\" data-s=\"1734278400\"><title>"
                     "00:00–00:05 未运行 5 分钟，其间状态变化 4 次</title>"),
            std::string::npos)
      << svg.substr(0, 400);
  // Five minutes are 5 units, widened to 8 from the bucket's own start, so it overlaps the next
  // bucket. The up stretch from 00:04 to 00:05:30 touches two buckets and counts in both: the
  // first bucket holds five stretches, hence the four changes in its title.
  EXPECT_NE(svg.find("<rect class=\"seg connecting\" x=\"5\" y=\"0\" width=\"8\" height=\"12\" data-s=\"1734278700\"><title>"
                     "00:05–00:10 连接中"),
            std::string::npos);
}

TEST_F(HistoryView, FiguresAndTexts) {
  struct Case {
    std::int64_t up, meant;
    const char* want;
  };
  // Below an hour recorded, a rate says what it rests on; a node never up
  // says that, and no drops or outage beside it.
  const Case uptimes[] = {{0, 0, "在线率 -"},
                          {3600, 3600, "在线率 100%"},
                          {3599, 3600, "在线率 99.9%"},
                          {86399, 86400, "在线率 99.9%"},
                          {1, 3, "在线率 33.3%（记录 3 秒）"},
                          {7, 37, "在线率 18.9%（记录 37 秒）"},
                          {48, 60, "在线率 80.0%（记录 1 分钟）"},
                          {60, 60, "在线率 100%（记录 1 分钟）"},
                          {0, 46, "一直未连上（记录 46 秒）"},
                          {0, 7200, "一直未连上"}};
  // Rates are cut, not rounded: 86399 of 86400 seconds is 999 tenths, so 99.9%, and 7 of 37 is 189
  // tenths.
  for (const Case& c : uptimes) {
    page::NodeHistoryInfo n;
    n.Node = "A";
    n.UpSeconds = c.up;
    n.MeantSeconds = c.meant;
    n.LongestOutage = c.meant - c.up;
    EXPECT_EQ(uptimeText(n), c.want) << c.up << "/" << c.meant;
    const std::string summary = nodeHistorySummary(n);
    // The drop count must be missing exactly when time was recorded and none of it was up. With
    // nothing recorded at all, the summary still gives it.
    EXPECT_EQ(c.up == 0 && c.meant > 0, summary.find("断线") == std::string::npos) << summary;
  }
  // The smaller remainder is dropped, so 3599 seconds read as 59 minutes, and hours go on counting
  // past a day.
  const std::pair<std::int64_t, const char*> durations[] = {
      {0, "0 秒"}, {59, "59 秒"}, {60, "1 分钟"}, {3599, "59 分钟"}, {3600, "1 小时"}, {3660, "1 小时 1 分钟"}, {90000, "25 小时"}};
  for (const auto& [s, w] : durations) EXPECT_EQ(base::durationText(s), w) << s;

  struct Reconnects {
    std::int64_t all, ok, failed;
    const char* want;
  };
  const Reconnects reconnects[] = {
      {0, 0, 0, "自动重连（重启客户端）：无"},
      {17, 1, 16, "自动重连（重启客户端）：成功 1 次，失败 16 次，最近 03:25"},
      {3, 1, 1, "自动重连（重启客户端）：成功 1 次，失败 1 次，未完成 1 次，最近 03:25"},
  };
  // What is neither a success nor a failure is unfinished: 3 - 1 - 1 leaves one in the last case.
  for (const Reconnects& r : reconnects) {
    page::LinkHistoryInfo h;
    h.Shown = true;
    h.Reconnects = r.all;
    h.ReconnectsOk = r.ok;
    h.ReconnectsFailed = r.failed;
    // 205 minutes after local midnight is 03:25. No markup is being made here, so the clock text
    // asks the zone directly.
    h.LastReconnect = r.all > 0 ? kFrom + 205 * kMin : 0;
    EXPECT_EQ(reconnectText(h), r.want);
  }

  std::vector<page::NodeLinkInfo> links = {{"a", "up", ""}, {"b", "connecting", ""}, {"c", "down", ""}};
  EXPECT_EQ(linkSummary(links), "1/3 个节点在线");
  EXPECT_EQ(linkLabel("connecting"), "连接中");
  EXPECT_EQ(linkLabel("down"), "未运行");
}

// Which up node's round trip stands out: ms per node, -1 unknown; a node
// marked 'c' is connecting.
TEST(LatencyOutliers, FarAboveThePeersByBothBoundsOnly) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ms;
    std::vector<bool> want;
    // The default matches no index, so every node in the case is up.
    int connecting = -1;  // the index of a node not up
  };
  // For 300 among 10, 12 and 14 the median is 12, and 300 passes both 36 and 62. For 40 beside 1
  // and 2 the halved sum is cut to 1: 40 is above 3 but below 51. Against a median of 0 the ratio
  // always holds for a positive time, so the margin alone decides for 51.
  const Case cases[] = {
      {"one node alone, however slow", {900}, {false}},
      {"two alike", {30, 40}, {false, false}},
      {"one far above the other", {20, 200}, {false, true}},
      {"the median of the others, not their mean", {10, 12, 300, 14}, {false, false, true, false}},
      {"three times but not 50 ms above", {1, 2, 40}, {false, false, false}},
      {"50 ms above but not three times", {300, 320, 380}, {false, false, false}},
      {"exactly three times is not above", {30, 30, 90}, {false, false, false}},
      {"loopback peers under a millisecond", {0, 0, 51}, {false, false, true}},
      {"a peer without a figure is no peer", {-1, 400}, {false, false}},
      {"a peer not up is no peer", {20, 400}, {false, false}, 0},
      {"two slow ones among fast", {10, 10, 10, 250, 260}, {false, false, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<page::NodeLinkInfo> links;
    for (std::size_t i = 0; i < c.ms.size(); ++i) {
      page::NodeLinkInfo l{"n" + std::to_string(i), static_cast<int>(i) == c.connecting ? "connecting" : "up", ""};
      l.RttMs = c.ms[i];
      links.push_back(l);
    }
    // Comparing whole vectors also checks that there is one flag per link, in the links' order.
    EXPECT_EQ(latencyOutliers(links), c.want);
  }
}

TEST_F(HistoryView, RoundTripsOfTheRowAndOfTheDay) {
  EXPECT_EQ(rttText(-1), "");
  EXPECT_EQ(rttText(0), "延迟 <1 ms");
  EXPECT_EQ(rttText(12), "延迟 12 ms");
  page::LinkHistoryInfo h;
  h.Shown = true;
  h.From = kFrom;
  h.To = kNow;
  // Two nodes alike but for name and round trips, so a figure shown beside the wrong one would be
  // noticed.
  h.Nodes = {fixedNode(), fixedNode()};
  h.Nodes[1].Node = "127.0.0.1:18025";
  // One sample for each five minutes of the day: 86400 / 300.
  h.Nodes[1].RttSamples = 288;
  h.Nodes[1].RttMedianMs = 12;
  h.Nodes[1].RttWorstMs = 85;
  EXPECT_EQ(rttDayText(h.Nodes[0]), "");
  EXPECT_EQ(rttDayText(h.Nodes[1]), "延迟 中位 12 ms · 最差 85 ms");
  const std::string markup = historyMarkup(h);
  // Beside the uptime of the node with figures, in its text alternative too;
  // nothing beside the other.
  EXPECT_NE(markup.find("最长中断 13 分钟 · <span class=\"hist-rtt\">延迟 中位 12 ms · 最差 85 ms</span></span>"),
            std::string::npos)
      << markup;
  // The text alternative joins the same figures with a comma instead of a dot, and the closing
  // quote shows that they end the label.
  EXPECT_NE(markup.find("最长中断 13 分钟，延迟 中位 12 ms，最差 85 ms\""), std::string::npos) << markup;
  EXPECT_EQ(markup.find("延迟"), markup.find("延迟 中位 12 ms · 最差 85 ms")) << "only the second node tells one";
  // Zero is a measured time, not a missing one: the text is left out only for a negative median or
  // when there are no samples.
  h.Nodes[1].RttMedianMs = 0;
  h.Nodes[1].RttWorstMs = 0;
  EXPECT_EQ(rttDayText(h.Nodes[1]), "延迟 中位 <1 ms · 最差 <1 ms");
}

TEST_F(HistoryView, MarkupEscapesTheNodeAndIsEmptyWhenNotShown) {
  page::LinkHistoryInfo h;
  EXPECT_EQ(historyMarkup(h), "");
  h.Shown = true;
  h.From = kFrom;
  h.To = kNow;
  EXPECT_NE(historyMarkup(h).find("暂无记录"), std::string::npos);
  page::NodeHistoryInfo n = fixedNode();
  // Holds all five characters that need escaping. The name goes into an attribute, the bar's
  // label, as well as into the visible text, so both places are covered.
  n.Node = "<img src=x onerror=alert(1)>\"'&";
  h.Nodes.push_back(n);
  const std::string html = historyMarkup(h);
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  EXPECT_EQ(html.find("\"'&"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"hist-reconnects\">自动重连（重启客户端）：无</p>"), std::string::npos);
  EXPECT_NE(html.find("在线率 98.7% · 断线 2 次 · 最长中断 13 分钟"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"hist-detail\" aria-hidden=\"true\">23:59–00:00 未运行 1 分钟</p>"), std::string::npos)
      << "the line under the bar tells the present until a segment is chosen";
  // Six of 24 hours is 25%, written without decimals, and a mark this far from both ends gets no
  // class.
  EXPECT_NE(html.find("<span style=\"left:25%\">06:00</span>"), std::string::npos);
  EXPECT_NE(html.find("最近 24 小时无事件"), std::string::npos);
  EXPECT_EQ(html, historyMarkup(h)) << "the same history, the same markup";

  // Marks near either end are aligned to it, their labels inside.
  h.From = kFrom - 10 * kMin;
  // The window now starts at 23:50, so midnight lies 10 of 1440 minutes in: 0.69%, below the 8%
  // limit for the start alignment.
  h.To = kNow - 10 * kMin;
  const std::string shifted = historyMarkup(h);
  EXPECT_NE(shifted.find("<span class=\"start\" style=\"left:0.69%\">00:00</span>"), std::string::npos) << shifted;
  h.From = kFrom + 10 * kMin;
  // Moved the other way, midnight is 1430 of 1440 minutes in: 99.31%, above the 92% limit.
  h.To = kNow + 10 * kMin;
  EXPECT_NE(historyMarkup(h).find("<span class=\"end\" style=\"left:99.31%\">00:00</span>"), std::string::npos);
}

TEST_F(HistoryView, EventsNewestFirstWithTheirReasonsAndTheRestCounted) {
  page::LinkHistoryInfo h;
  h.Shown = true;
  // Noon: the window began yesterday at noon.
  h.To = kNow + 720 * kMin;
  h.From = h.To - 86400;
  // Fills the members by name and leaves the durations and counts at their defaults; the events
  // that need them get them below.
  auto ev = [](std::int64_t at, std::string kind, std::string node = {}, std::string reason = {},
               std::string detail = {}) {
    page::HistoryEventInfo e;
    e.At = at;
    e.Kind = std::move(kind);
    e.Node = std::move(node);
    e.Reason = std::move(reason);
    e.Detail = std::move(detail);
    return e;
  };
  page::HistoryEventInfo mismatchUp = ev(kNow + 258 * kMin, "service-mismatch", {}, {}, "nas-up");
  mismatchUp.Seconds = 360;
  // Any detail other than "nas-up" gives the sentence for the opposite side.
  page::HistoryEventInfo mismatchDown = ev(kNow + 257 * kMin, "service-mismatch", {}, {}, "nas-down");
  mismatchDown.Seconds = 300;
  page::HistoryEventInfo agreed = ev(kNow + 259 * kMin, "service-agreed", {}, {}, "nas-up");
  agreed.Seconds = 720;
  page::HistoryEventInfo back = ev(kNow + 246 * kMin, "recover", "127.0.0.1:22082");
  back.Seconds = 60;
  page::HistoryEventInfo flap = ev(kNow + 250 * kMin, "flapping", "127.0.0.1:22082", "节点无应答（超时）");
  flap.Seconds = 300;
  flap.Changes = 9;
  flap.Drops = 4;
  flap.Longest = 20;
  // Listed newest first, because the markup keeps the order it is given and does not sort. Minutes
  // after kNow are minutes after local midnight, so 258 is 04:18; the alert's extra 30 seconds do
  // not show.
  const std::pair<page::HistoryEventInfo, const char*> cases[] = {
      {ev(kNow + 600 * kMin, "drop", "127.0.0.1:22082", "连接密钥被拒绝"), "10:00 节点 127.0.0.1:22082 断线：连接密钥被拒绝"},
      {agreed, "04:19 服务端与本机的连接状态恢复一致（不一致持续 12 分钟）"},
      {mismatchUp, "04:18 服务端显示未连接，但本机节点在线（已持续 6 分钟）"},
      {mismatchDown, "04:17 服务端显示已连接，但本机没有在线的节点（已持续 5 分钟）"},
      {ev(kNow + 255 * kMin, "stop"), "04:15 已手动停止"},
      {ev(kNow + 254 * kMin, "start"), "04:14 已连接（手动）"},
      {ev(kNow + 253 * kMin, "reconnect-failed", {}, "客户端未能保持连接", "the service is out of reach"),
       "04:13 自动重连失败：the service is out of reach（起因：客户端未能保持连接）"},
      {ev(kNow + 252 * kMin, "reconnected", {}, "节点 127.0.0.1:22082 的客户端已退出"),
       "04:12 自动重连成功（起因：节点 127.0.0.1:22082 的客户端已退出）"},
      {ev(kNow + 251 * kMin, "gave-up", {}, "连接密钥被拒绝"), "04:11 已停止自动重连：连接密钥被拒绝"},
      {flap, "04:10 节点 127.0.0.1:22082 频繁断线：5 分钟内状态变化 9 次，断线 4 次，最长中断 20 秒，最近原因：节点无应答（超时）"},
      {ev(kNow + 249 * kMin + 30, "alert", {}, {}, "未送达：节点断线 → Webhook …9876（第 1 次：HTTP 503，稍后重试）"),
       "04:09 提醒未送达：节点断线 → Webhook …9876（第 1 次：HTTP 503，稍后重试）"},
      {ev(kNow + 249 * kMin, "alert", {}, {}, "邮件"), "04:09 已发送提醒：邮件"},
      {ev(kNow + 248 * kMin, "login-refused"), "04:08 服务拒绝登录，自动重连暂停"},
      {ev(kNow + 247 * kMin, "reason", "127.0.0.1:22082", "节点拒绝连接（端口无服务）"),
       "04:07 节点 127.0.0.1:22082 未连上：节点拒绝连接（端口无服务）"},
      {back, "04:06 节点 127.0.0.1:22082 恢复在线（中断 1 分钟）"},
      {ev(kNow + 245 * kMin, "connected", "127.0.0.1:22082"), "04:05 节点 127.0.0.1:22082 已连上"},
      // Before the local midnight, the day is named.
      {ev(kNow - 5 * kMin, "drop", "127.0.0.1:22082"), "昨天 23:55 节点 127.0.0.1:22082 断线"},
  };
  for (const auto& [e, want] : cases) h.Events.push_back(e);
  // An unknown kind has no text, so its item must be left out entirely, not shown as a bare time.
  h.Events.push_back(ev(kNow - 6 * kMin, "a kind of a newer version"));
  h.HiddenEvents = 7;
  const std::string html = historyMarkup(h);
  std::vector<std::string> shown;
  for (std::size_t at = html.find("<li class=\"ev "); at != std::string::npos; at = html.find("<li class=\"ev ", at + 1)) {
    std::string item = html.substr(at, html.find("</li>", at) - at);
    std::string text;
    // Drops the tags, both brackets included, and keeps the space between the time and the text.
    // Entities are not decoded, so the expected texts must not contain characters that get
    // escaped.
    for (bool inTag = false; char c : item) {
      if (c == '<') inTag = true;
      if (!inTag) text += c;
      if (c == '>') inTag = false;
    }
    shown.push_back(text);
  }
  std::vector<std::string> want;
  for (const auto& [e, w] : cases) want.emplace_back(w);
  // Equality of the whole list checks the order, the wording and that nothing was added for the
  // unknown kind.
  EXPECT_EQ(shown, want);
  EXPECT_NE(html.find("<p class=\"hist-more\">另有 7 条更早的事件</p>"), std::string::npos);
}

}  // namespace
}  // namespace frame
