#include "tunnel/presence.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tunnel {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

page::NodeHistoryInfo node(std::vector<page::HistorySpanInfo> spans) {
  page::NodeHistoryInfo n;
  n.Node = "127.0.0.1:8024";
  n.Spans = std::move(spans);
  return n;
}

// What the badge and the duration box say is decided by the nodes: the
// live rows for now, the history for since when, the connect and stop
// times where the history does not reach.
TEST(PresenceTest, TheWordsFollowTheNodesNotTheProcesses) {
  struct Case {
    const char* name;
    bool connected;
    const char* link;  // the one row's link; nullptr: no rows
    std::vector<page::HistorySpanInfo> spans;
    std::int64_t connectStart;
    bool ownerStopped;
    std::int64_t stoppedAt;
    std::string disconnectTime;
    const char* state;
    const char* badge;
    std::int64_t upSince;
    const char* text;
  };
  const std::int64_t from = kNow - 86400;
  const Case cases[] = {
      {"up since the stretch began after the connect", true, "up",
       {{from, kNow - 600, "connecting"}, {kNow - 600, kNow, "up"}}, kNow - 3600, false, 0, "-",
       "up", "已连接", kNow - 600, ""},
      {"up all day: the connect days ago is the start", true, "up", {{from, kNow, "up"}}, kNow - 3 * 86400,
       false, 0, "-", "up", "已连接", kNow - 3 * 86400, ""},
      {"a connect after the stretch began restarts the count", true, "up", {{kNow - 600, kNow, "up"}},
       kNow - 60, false, 0, "-", "up", "已连接", kNow - 60, ""},
      {"came up since the last sample", true, "up", {{kNow - 600, kNow, "connecting"}}, kNow - 600, false, 0,
       "-", "up", "已连接", kNow, ""},
      {"nothing samples the links: the connect is the start", true, "up", {{from, kNow, "unknown"}},
       kNow - 7200, false, 0, "-", "up", "已连接", kNow - 7200, ""},
      {"nothing to go by", true, "up", {}, 0, false, 0, "-", "up", "已连接", 0, ""},
      {"no node up since a drop 12 minutes ago", true, "connecting",
       {{kNow - 3600, kNow - 720, "up"}, {kNow - 720, kNow, "connecting"}}, kNow - 7200, false, 0, "-",
       "trouble", "连接异常", 0, "12 分钟"},
      {"just connected, not up yet", true, "connecting", {{kNow - 10, kNow, "connecting"}}, kNow - 10, false, 0,
       "-", "trouble", "正在连接", 0, "尚未连上任何节点（已尝试 不到 1 分钟）"},
      {"up in the very second the connect was written", true, "connecting",
       {{kNow - 61, kNow - 60, "up"}, {kNow - 60, kNow, "connecting"}}, kNow - 60, false, 0, "-", "trouble",
       "连接异常", 0, "1 分钟"},
      {"never up since a connect 10 minutes ago", true, "connecting",
       {{kNow - 3600, kNow - 900, "up"}, {kNow - 900, kNow, "connecting"}}, kNow - 600, false, 0, "-",
       "trouble", "连接异常", 0, "尚未连上任何节点（已尝试 10 分钟）"},
      {"stopped by the owner 3 minutes ago", false, nullptr, {{kNow - 180, kNow, "stopped"}}, 0, true,
       kNow - 180, "", "stopped", "已手动停止", 0, "3 分钟前"},
      {"never connected", false, nullptr, {}, 0, false, 0, "-", "off", "未连接", 0, "请点击连接按钮"},
      {"down, not by the owner", false, "down", {}, 0, false, 0, base::localTimeText(kNow - 2 * 3600 - 300),
       "off", "未连接", 0, "2 小时 5 分钟"},
      {"an unreadable disconnect time is shown as it is", false, nullptr, {}, 0, false, 0, "12ab", "off",
       "未连接", 0, "12ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page::PageData page;
    page.Connected = c.connected;
    page.Status = c.connected ? "已连接" : "未连接";
    if (c.link != nullptr) page.NodeLinks.push_back({"127.0.0.1:8024", c.link, ""});
    page.History.Shown = true;
    page.History.From = from;
    page.History.To = kNow;
    if (!c.spans.empty()) page.History.Nodes.push_back(node(c.spans));
    page.ConnectStartUnix = c.connectStart;
    page.DisconnectTime = c.disconnectTime;
    const page::PresenceInfo p = presence(page, {kNow, c.ownerStopped, c.stoppedAt});
    EXPECT_EQ(p.State, c.state);
    EXPECT_EQ(p.Badge, c.badge);
    EXPECT_EQ(p.UpSince, c.upSince);
    EXPECT_EQ(p.DurationText, c.text);
    // The addresses can work only while a node is up.
    EXPECT_EQ(p.AddressNote.empty(), std::string(c.state) == "up");
  }
}

TEST(PresenceTest, TheOwnersStopSaysWhenAndThatTheSupervisorIsPaused) {
  page::PageData page;
  page.Status = "未连接";
  const std::string when = base::localTimeText(kNow - 180);
  const page::PresenceInfo p = presence(page, {kNow, true, kNow - 180});
  EXPECT_EQ(p.Note, "于 " + when.substr(11, 5) + " 停止，进程守护已暂停；点击“连接”恢复");
  EXPECT_EQ(presence(page, {kNow, true, 0}).Note, "进程守护已暂停；点击“连接”恢复");
}

}  // namespace
}  // namespace tunnel
