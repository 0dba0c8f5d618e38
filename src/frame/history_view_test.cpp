#include "frame/history_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace frame {
namespace {

// The NAS's local time for these tests: UTC+8 without a zone database.
class HistoryView : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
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
constexpr std::int64_t kFrom = kNow - 86400;
constexpr std::int64_t kMin = 60;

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
  n.UpSeconds = (192 + 395 + 539) * kMin;
  n.MeantSeconds = n.UpSeconds + 14 * kMin;
  n.Drops = 2;
  n.LongestOutage = 13 * kMin;
  return n;
}

TEST_F(HistoryView, BarSegmentsPlacedSizedAndTitled) {
  const std::string svg = historyBarSvg(fixedNode(), kFrom, kNow);
  const char* want[] = {
      "<rect class=\"seg up\" x=\"0\" y=\"0\" width=\"192\" height=\"10\"><title>00:00–03:12 在线 3 小时 12 分钟</title></rect>",
      "<rect class=\"seg connecting\" x=\"192\" y=\"0\" width=\"13\" height=\"10\"><title>03:12–03:25 连接中 13 分钟</title></rect>",
      "<rect class=\"seg stopped\" x=\"600\" y=\"0\" width=\"120\" height=\"10\"><title>10:00–12:00 已停止 2 小时</title></rect>",
      "<rect class=\"seg unknown\" x=\"720\" y=\"0\" width=\"180\" height=\"10\"><title>12:00–15:00 无记录 3 小时</title></rect>",
      // One minute is widened to stay visible, and kept inside the bar.
      "<rect class=\"seg down\" x=\"1432\" y=\"0\" width=\"8\" height=\"10\"><title>23:59–00:00 未运行 1 分钟</title></rect>",
      // The hour marks at 06:00, 12:00 and 18:00 local time.
      "<line class=\"tick\" x1=\"360\" x2=\"360\"", "<line class=\"tick\" x1=\"720\" x2=\"720\"",
      "<line class=\"tick\" x1=\"1080\" x2=\"1080\"",
      "role=\"img\" aria-label=\"127.0.0.1:18024 最近 24 小时：在线率 98.7%，断线 2 次，最长中断 13 分钟\"",
  };
  for (const char* w : want) EXPECT_NE(svg.find(w), std::string::npos) << w << "\nin " << svg;
  // The outages come after the rest, drawn over their neighbours.
  EXPECT_LT(svg.find("seg stopped"), svg.find("seg connecting"));
  EXPECT_EQ(svg.find("x1=\"0\""), std::string::npos) << "no mark at the window's own edge";
}

// A link that flaps every minute for the whole day: the bar stays a few
// hundred rects, and no bucket with a drop in it is drawn as up.
TEST_F(HistoryView, AFlappingLinkIsDrawnPerBucketAtItsWorst) {
  page::NodeHistoryInfo n;
  n.Node = "127.0.0.1:18024";
  for (std::int64_t t = kFrom; t < kNow; t += 2 * kMin) {
    n.Spans.push_back({t, t + 90, "up"});
    n.Spans.push_back({t + 90, t + 2 * kMin, t % (60 * kMin) == 0 ? "down" : "connecting"});
  }
  const std::string svg = historyBarSvg(n, kFrom, kNow);
  std::size_t rects = 0;
  for (std::size_t at = svg.find("<rect"); at != std::string::npos; at = svg.find("<rect", at + 1)) ++rects;
  // The buckets, and the present stretch on its own at the right end.
  EXPECT_EQ(rects, 86400u / kHistoryBucketSeconds + 1);
  EXPECT_NE(svg.find("<title>23:59–00:00 连接中 30 秒</title>"), std::string::npos);
  EXPECT_EQ(svg.find("seg up"), std::string::npos);
  // Each hour's first bucket holds its drop, the others only reconnects.
  EXPECT_NE(svg.find("<rect class=\"seg down\" x=\"0\" y=\"0\" width=\"8\" height=\"10\"><title>00:00–00:05 未运行 5 "
                     "分钟，其间状态变化 4 次</title>"),
            std::string::npos)
      << svg.substr(0, 400);
  EXPECT_NE(svg.find("<rect class=\"seg connecting\" x=\"5\" y=\"0\" width=\"8\" height=\"10\"><title>00:05–00:10 连接中"),
            std::string::npos);
}

TEST_F(HistoryView, FiguresAndTexts) {
  struct Case {
    std::int64_t up, meant;
    const char* want;
  };
  const Case uptimes[] = {{0, 0, "在线率 -"},         {3600, 3600, "在线率 100%"}, {3599, 3600, "在线率 99.9%"},
                          {1, 3, "在线率 33.3%"},     {0, 60, "在线率 0.0%"},      {86399, 86400, "在线率 99.9%"}};
  for (const Case& c : uptimes) {
    page::NodeHistoryInfo n;
    n.UpSeconds = c.up;
    n.MeantSeconds = c.meant;
    EXPECT_EQ(uptimeText(n), c.want) << c.up << "/" << c.meant;
  }
  const std::pair<std::int64_t, const char*> durations[] = {
      {0, "0 秒"}, {59, "59 秒"}, {60, "1 分钟"}, {3599, "59 分钟"}, {3600, "1 小时"}, {3660, "1 小时 1 分钟"}, {90000, "25 小时"}};
  for (const auto& [s, w] : durations) EXPECT_EQ(spanDuration(s), w) << s;

  page::LinkHistoryInfo h;
  h.Shown = true;
  EXPECT_EQ(reconnectText(h), "自动重连 0 次");
  h.Reconnects = 2;
  h.LastReconnect = kFrom + 205 * kMin;
  EXPECT_EQ(reconnectText(h), "自动重连 2 次，最近一次 03:25");

  std::vector<page::NodeLinkInfo> links = {{"a", "up", ""}, {"b", "connecting", ""}, {"c", "down", ""}};
  EXPECT_EQ(linkSummary(links), "1/3 个节点在线");
  EXPECT_EQ(linkLabel("connecting"), "连接中");
  EXPECT_EQ(linkLabel("down"), "未运行");
}

TEST_F(HistoryView, MarkupEscapesTheNodeAndIsEmptyWhenNotShown) {
  page::LinkHistoryInfo h;
  EXPECT_EQ(historyMarkup(h), "");
  h.Shown = true;
  h.From = kFrom;
  h.To = kNow;
  EXPECT_NE(historyMarkup(h).find("暂无记录"), std::string::npos);
  page::NodeHistoryInfo n = fixedNode();
  n.Node = "<img src=x onerror=alert(1)>\"'&";
  h.Nodes.push_back(n);
  const std::string html = historyMarkup(h);
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  EXPECT_EQ(html.find("\"'&"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"hist-reconnects\">自动重连 0 次</p>"), std::string::npos);
  EXPECT_NE(html.find("在线率 98.7% · 断线 2 次 · 最长中断 13 分钟"), std::string::npos);
  EXPECT_NE(html.find("<span style=\"left:25%\">06:00</span>"), std::string::npos);
}

}  // namespace
}  // namespace frame
