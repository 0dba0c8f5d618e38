#include "tunnel/presence.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "state/timestamps.h"
#include "tunnel/link_history.h"
#include "tunnel/stop_mark.h"

namespace tunnel {
namespace {

// Right after a connect the clients need a few handshakes before a node is
// up: no reason to alarm the owner yet.
constexpr std::int64_t kConnectingGrace = 30;

struct Stretch {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The recorded stretches in which at least one node was up, merged, in
// time order.
std::vector<Stretch> upStretches(const page::LinkHistoryInfo& history) {
  std::vector<Stretch> ups;
  for (const page::NodeHistoryInfo& node : history.Nodes) {
    for (const page::HistorySpanInfo& span : node.Spans) {
      if (span.State == "up" && span.End > span.Start) ups.push_back({span.Start, span.End});
    }
  }
  std::sort(ups.begin(), ups.end(), [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
  std::vector<Stretch> merged;
  for (const Stretch& s : ups) {
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

bool anyUp(const std::vector<page::NodeLinkInfo>& links) {
  return std::any_of(links.begin(), links.end(), [](const page::NodeLinkInfo& l) { return l.Link == "up"; });
}

// Since when a node has been up without a break. The history is sampled
// every few seconds and clipped to its window: a stretch reaching back to
// the window's start began earlier, when the tunnel was connected; a
// connect after the stretch began restarts the count, as it restarts the
// clients.
std::int64_t upSince(const page::PageData& page, const std::vector<Stretch>& ups, std::int64_t now) {
  const std::int64_t connected = page.ConnectStartUnix > 0 && page.ConnectStartUnix <= now ? page.ConnectStartUnix : 0;
  const bool recent = !ups.empty() && ups.back().end >= now - 3 * kSampleSeconds;
  if (!recent) {
    // Either it came up since the last sample, or nothing samples the
    // links (no supervisor): then the connect is all there is to go by.
    const bool sampledNow = std::any_of(page.History.Nodes.begin(), page.History.Nodes.end(), [&](const auto& n) {
      return !n.Spans.empty() && n.Spans.back().State != "unknown" && n.Spans.back().End >= now - 3 * kSampleSeconds;
    });
    // Nothing to go by at all: no start, the page keeps the text it got.
    if (!sampledNow && connected == 0) return 0;
    return sampledNow ? now : connected;
  }
  const std::int64_t start = ups.back().start;
  if (start <= page.History.From) return connected > 0 ? connected : start;
  return std::max(start, connected);
}

std::string ago(std::int64_t seconds) { return seconds < 60 ? "刚刚" : elapsedText(seconds) + "前"; }

}  // namespace

std::string elapsedText(std::int64_t seconds) {
  if (seconds < 60) return "不到 1 分钟";
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " 分钟";
  const std::int64_t hours = minutes / 60;
  if (hours < 24) {
    std::string out = std::to_string(hours) + " 小时";
    if (minutes % 60 > 0) out += " " + std::to_string(minutes % 60) + " 分钟";
    return out;
  }
  std::string out = std::to_string(hours / 24) + " 天";
  if (hours % 24 > 0) out += " " + std::to_string(hours % 24) + " 小时";
  return out;
}

page::PresenceInfo presence(const page::PageData& page, const PresenceInput& in) {
  page::PresenceInfo p;
  const std::int64_t now = in.now;
  const std::vector<Stretch> ups = upStretches(page.History);
  if (page.Connected && (page.NodeLinks.empty() || anyUp(page.NodeLinks))) {
    p.State = "up";
    p.Badge = "已连接";
    p.Note = page.LinkToneNote;
    p.DurationLabel = "已连接";
    p.UpSince = upSince(page, ups, now);
    return p;
  }
  if (page.Connected) {
    p.State = "trouble";
    // Whether a node was up since this connect. The connect's time is
    // written once its clients run, when the supervisor may have sampled
    // them up already: a stretch ending in that second counts.
    const std::int64_t connected = page.ConnectStartUnix;
    const bool droppedSinceConnect = !ups.empty() && ups.back().end >= connected;
    // A client that has said why it is not connected is past its start.
    const bool silent = std::all_of(page.NodeLinks.begin(), page.NodeLinks.end(),
                                    [](const page::NodeLinkInfo& l) { return l.Reason.empty(); });
    const bool starting = silent && !droppedSinceConnect && connected > 0 && now - connected >= 0 &&
                          now - connected < kConnectingGrace;
    p.Badge = starting ? "正在连接" : "连接异常";
    p.Note = page.LinkToneNote;
    p.DurationLabel = "已断开";
    if (droppedSinceConnect) {
      p.DurationText = elapsedText(now - ups.back().end);
    } else if (connected > 0 && now >= connected) {
      p.DurationText = "尚未连上任何节点（已尝试 " + elapsedText(now - connected) + "）";
    } else {
      p.DurationText = "尚未连上任何节点";
    }
    p.AddressNote = starting ? "正在连接节点，地址暂不可用" : "没有节点在线，地址暂不可用";
    return p;
  }
  if (in.ownerStopped) {
    p.State = "stopped";
    p.Badge = "已手动停止";
    p.DurationLabel = "已手动停止";
    p.DurationText = in.stoppedAt > 0 && now >= in.stoppedAt ? ago(now - in.stoppedAt) : "";
    const std::string when = in.stoppedAt > 0 ? base::localTimeText(in.stoppedAt) : std::string();
    p.Note = when.size() >= 16 ? "于 " + when.substr(11, 5) + " 停止，进程守护已暂停；点击“连接”恢复"
                               : std::string("进程守护已暂停；点击“连接”恢复");
    p.AddressNote = "隧道已手动停止，地址暂不可用";
    return p;
  }
  p.State = "off";
  p.Badge = page.Status;
  p.DurationLabel = "已断开";
  if (page.DisconnectTime == "-") {
    p.DurationText = "请点击连接按钮";
  } else if (const std::int64_t at = state::connectStartUnix(page.DisconnectTime); at > 0 && now >= at) {
    p.DurationText = elapsedText(now - at);
  } else {
    p.DurationText = page.DisconnectTime;
  }
  p.AddressNote = "隧道未连接，地址暂不可用";
  return p;
}

void fillPresence(page::PageData& page) {
  PresenceInput in;
  // The history is told as of the end of its minute (endAtMinute): the
  // durations here count to the wall clock, as the actions' times do.
  in.now = base::nowUnix();
  in.ownerStopped = stopMarked();
  if (in.ownerStopped) in.stoppedAt = state::connectStartUnix(page.DisconnectTime);
  page.Presence = presence(page, in);
}

}  // namespace tunnel
