#include "frame/history_view.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

#include "base/text.h"
#include "frame/escape.h"

namespace frame {
namespace {

constexpr double kBarWidth = 1440;
// Outages take the bar's whole height, every other state its middle half:
// the shape tells an outage apart where the colours do not (a colour-blind
// owner, a faded screen).
constexpr int kBarHeight = 12;
constexpr int kCalmTop = 3;
constexpr int kCalmHeight = 6;

// Text and attribute values, white space kept: the page's own escape.
void appendEscaped(std::string& out, std::string_view text) {
  frame::appendEscaped(out, text, {Escape::pre});
}

std::string escaped(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

// Two decimals at most, no trailing zeros, '.' whatever the locale.
std::string number(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

// The zone's offset from UTC over the window a markup draws, looked up twice
// per markup instead of once per time it shows (thousands of segments and
// their titles). Zones change their offset at most twice a year, months
// apart: the same offset at both ends of a window of a day or two holds
// throughout it. Without one (a change inside), each time asks the zone.
struct WindowZone {
  bool fixed = false;
  std::int64_t from = 0;
  std::int64_t to = 0;
  long offset = 0;
};
WindowZone g_zone;

std::optional<long> offsetAt(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

class ZoneOfWindow {
 public:
  ZoneOfWindow(std::int64_t from, std::int64_t to) : saved_(g_zone) {
    const std::optional<long> a = offsetAt(from);
    const std::optional<long> b = offsetAt(to);
    g_zone = {a && b && *a == *b, from, to, a.value_or(0)};
  }
  ~ZoneOfWindow() { g_zone = saved_; }
  ZoneOfWindow(const ZoneOfWindow&) = delete;
  ZoneOfWindow& operator=(const ZoneOfWindow&) = delete;

 private:
  WindowZone saved_;
};

// Local hour, minute, second and day number of t.
bool localClock(std::int64_t t, int& hour, int& minute, int& second, std::int64_t& day) {
  if (g_zone.fixed && t >= g_zone.from && t <= g_zone.to) {
    const std::int64_t local = t + g_zone.offset;
    const std::int64_t s = ((local % 86400) + 86400) % 86400;
    day = (local - s) / 86400;
    hour = static_cast<int>(s / 3600);
    minute = static_cast<int>(s / 60 % 60);
    second = static_cast<int>(s % 60);
    return true;
  }
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return false;
  hour = tm.tm_hour;
  minute = tm.tm_min;
  second = tm.tm_sec;
  day = static_cast<std::int64_t>(tm.tm_year) * 400 + tm.tm_yday;
  return true;
}

std::string clockText(std::int64_t t) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t day = 0;
  if (!localClock(t, hour, minute, second, day)) return "--:--";
  char buf[8];
  buf[0] = static_cast<char>('0' + hour / 10);
  buf[1] = static_cast<char>('0' + hour % 10);
  buf[2] = ':';
  buf[3] = static_cast<char>('0' + minute / 10);
  buf[4] = static_cast<char>('0' + minute % 10);
  return std::string(buf, 5);
}

std::string_view stateLabel(std::string_view state) {
  if (state == "up") return "在线";
  if (state == "connecting") return "连接中";
  if (state == "down") return "未运行";
  if (state == "stopped") return "已停止";
  return "无记录";
}

bool isOutage(std::string_view state) { return state == "connecting" || state == "down"; }

std::string longestText(const page::NodeHistoryInfo& node) {
  return node.LongestOutage > 0 ? "最长中断 " + base::durationText(node.LongestOutage) : std::string("无中断");
}

// The local times where the hour is a multiple of six, as fractions of the
// window. A quarter-hour grid finds them in zones whose offset is not whole
// hours, too.
std::vector<std::pair<double, std::string>> hourMarks(std::int64_t from, std::int64_t to) {
  std::vector<std::pair<double, std::string>> marks;
  if (to <= from) return marks;
  for (std::int64_t t = (from / 900 + 1) * 900; t < to; t += 900) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t day = 0;
    if (!localClock(t, hour, minute, second, day)) continue;
    if (minute == 0 && second == 0 && hour % 6 == 0) {
      marks.emplace_back(static_cast<double>(t - from) / static_cast<double>(to - from), clockText(t));
    }
  }
  return marks;
}

// Worse states win a bucket: an outage must not hide behind the minutes
// around it.
int severity(std::string_view state) {
  if (state == "down") return 4;
  if (state == "connecting") return 3;
  if (state == "unknown") return 2;
  if (state == "stopped") return 1;
  return 0;
}

// One rect to draw: a stretch as recorded, or a bucket of several short
// stretches shown as the worst of them (`changes` > 0).
struct DrawnSpan {
  page::HistorySpanInfo span;
  int changes = 0;
};

// A link that flaps every minute would otherwise cost one rect per minute
// (thousands a day, in an answer polled every few seconds). Runs of two or
// more stretches shorter than a bucket are drawn per bucket instead, at the
// bucket's worst state; a lone short stretch between long ones keeps its
// own rect and its exact times.
std::vector<DrawnSpan> drawnSpans(const std::vector<page::HistorySpanInfo>& spans, std::int64_t from) {
  std::vector<DrawnSpan> drawn;
  // The last stretch is the present: it always keeps its own rect, so the
  // bar's right end says what the row says.
  auto bucketable = [&spans](std::size_t j) {
    return j + 1 < spans.size() && spans[j].End - spans[j].Start < kHistoryBucketSeconds;
  };
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t end = i;
    while (end < spans.size() && bucketable(end)) ++end;
    if (end - i < 2) {
      // A stretch summed up by the sampler tells its own changes.
      drawn.push_back({spans[i], spans[i].Changes > 0 ? spans[i].Changes + 1 : 0});
      ++i;
      continue;
    }
    // Buckets are aligned to the window, so that a poll a few seconds later
    // draws the same rects.
    const std::int64_t runStart = spans[i].Start;
    const std::int64_t runEnd = spans[end - 1].End;
    std::size_t k = i;
    std::int64_t first = runStart - from;
    first -= ((first % kHistoryBucketSeconds) + kHistoryBucketSeconds) % kHistoryBucketSeconds;
    for (std::int64_t b = from + first; b < runEnd;
         b += kHistoryBucketSeconds) {
      DrawnSpan bucket{{std::max(b, runStart), std::min(b + kHistoryBucketSeconds, runEnd), "up"}, 0};
      int worst = -1;
      for (std::size_t j = k; j < end && spans[j].Start < bucket.span.End; ++j) {
        if (spans[j].End <= bucket.span.Start) {
          k = j + 1;
          continue;
        }
        bucket.changes += 1 + spans[j].Changes;
        if (severity(spans[j].State) > worst) {
          worst = severity(spans[j].State);
          bucket.span.State = spans[j].State;
        }
      }
      if (bucket.span.End > bucket.span.Start) drawn.push_back(bucket);
    }
    i = end;
  }
  return drawn;
}

// What a segment says, in its title and in the line under its bar.
std::string segmentText(const DrawnSpan& d) {
  const page::HistorySpanInfo& s = d.span;
  std::string text = clockText(s.Start) + "–" + clockText(s.End) + " " + std::string(stateLabel(s.State)) + " " +
                     base::durationText(s.End - s.Start);
  if (d.changes > 1) text += "，其间状态变化 " + std::to_string(d.changes - 1) + " 次";
  return text;
}

// data-s, the start, is how the page script finds a chosen segment again in
// the next poll's markup; only the present segment is a tab stop (the
// script moves it), so that a bar is one stop, not hundreds.
void appendRect(std::string& out, const DrawnSpan& d, double x, double width, bool present) {
  const page::HistorySpanInfo& s = d.span;
  const bool outage = isOutage(s.State);
  out += "<rect class=\"seg ";
  appendEscaped(out, s.State);
  out += "\" x=\"" + number(x) + "\" y=\"" + std::to_string(outage ? 0 : kCalmTop) + "\" width=\"" + number(width) +
         "\" height=\"" + std::to_string(outage ? kBarHeight : kCalmHeight) + "\" data-s=\"" + std::to_string(s.Start) +
         "\"";
  if (present) out += " tabindex=\"0\"";
  out += "><title>";
  appendEscaped(out, segmentText(d));
  out += "</title></rect>";
}

// "04:05", or "昨天 23:10" before the local midnight of the window's end.
std::string eventTime(std::int64_t at, std::int64_t to) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t dayA = 0;
  std::int64_t dayB = 0;
  if (localClock(at, hour, minute, second, dayA) && localClock(to, hour, minute, second, dayB) && dayA != dayB) {
    return "昨天 " + clockText(at);
  }
  return clockText(at);
}

// The service's connection flag against the NAS's nodes (the lines of
// tunnel/service_view.h).
std::string serviceViewEventText(const page::HistoryEventInfo& e) {
  const std::string side = e.Detail == "nas-up" ? "服务端显示未连接，但本机节点在线" : "服务端显示已连接，但本机没有在线的节点";
  if (e.Kind == "service-mismatch") return side + "（已持续 " + base::durationText(e.Seconds) + "）";
  return "服务端与本机的连接状态恢复一致（不一致持续 " + base::durationText(e.Seconds) + "）";
}

std::string causedBy(const std::string& why) { return why.empty() ? std::string() : "（起因：" + why + "）"; }
std::string colonThen(const std::string& text) { return text.empty() ? std::string() : "：" + text; }

}  // namespace

std::string eventText(const page::HistoryEventInfo& e) {
  const std::string node = "节点 " + e.Node;
  const std::string_view k = e.Kind;
  if (k == "drop") return node + " 断线" + colonThen(e.Reason);
  if (k == "recover") return node + " 恢复在线（中断 " + base::durationText(e.Seconds) + "）";
  if (k == "connected") return node + " 已连上";
  if (k == "reason") return node + " 未连上" + colonThen(e.Reason);
  if (k == "flapping") {
    std::string out = node + " 频繁断线：" + base::durationText(e.Seconds) + "内状态变化 " + std::to_string(e.Changes) +
                      " 次，断线 " + std::to_string(e.Drops) + " 次，最长中断 " + base::durationText(e.Longest);
    if (!e.Reason.empty()) out += "，最近原因：" + e.Reason;
    return out;
  }
  if (k == "reconnect") return "正在自动重连" + causedBy(e.Reason);
  if (k == "reconnected") return "自动重连成功" + causedBy(e.Reason);
  if (k == "reconnect-cut") return "自动重连未完成" + causedBy(e.Reason);
  if (k == "reconnect-failed") return "自动重连失败" + colonThen(e.Detail) + causedBy(e.Reason);
  if (k == "gave-up") return "已停止自动重连" + colonThen(e.Reason);
  if (k == "login-refused") return "服务拒绝登录，自动重连暂停";
  if (k == "stop") return "已手动停止";
  if (k == "start") return "已连接（手动）";
  if (k == "alert") {
    // A try that did not get through says so first (alert/dispatch.h).
    if (e.Detail.starts_with("未送达")) return "提醒" + e.Detail;
    return "已发送提醒" + colonThen(e.Detail);
  }
  if (k == "service-mismatch" || k == "service-agreed") return serviceViewEventText(e);
  return {};
}

std::string_view linkLabel(std::string_view link) {
  if (link == "up") return "在线";
  if (link == "connecting") return "连接中";
  return "未运行";
}

std::int64_t linksUp(const std::vector<page::NodeLinkInfo>& links) {
  return std::count_if(links.begin(), links.end(), [](const page::NodeLinkInfo& l) { return l.Link == "up"; });
}

std::string linkSummary(const std::vector<page::NodeLinkInfo>& links) {
  return std::to_string(linksUp(links)) + "/" + std::to_string(links.size()) + " 个节点在线";
}

namespace {

// "12 ms"; a loopback or LAN round trip rounds to 0 and reads "<1 ms".
std::string millis(std::int64_t ms) { return ms == 0 ? std::string("<1 ms") : std::to_string(ms) + " ms"; }

}  // namespace

std::string rttText(std::int64_t ms) { return ms < 0 ? std::string() : "延迟 " + millis(ms); }

std::string rttDayText(const page::NodeHistoryInfo& node, std::string_view between) {
  if (node.RttSamples <= 0 || node.RttMedianMs < 0) return {};
  return "延迟 中位 " + millis(node.RttMedianMs) + std::string(between) + "最差 " + millis(node.RttWorstMs);
}

namespace {

// The middle of a non-empty set, the mean of the two middles for an even
// count.
std::int64_t medianOf(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

std::vector<bool> latencyOutliers(const std::vector<page::NodeLinkInfo>& links) {
  std::vector<bool> out(links.size(), false);
  auto measured = [](const page::NodeLinkInfo& l) { return l.Link == "up" && l.RttMs >= 0; };
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!measured(links[i])) continue;
    std::vector<std::int64_t> others;
    for (std::size_t j = 0; j < links.size(); ++j) {
      if (j != i && measured(links[j])) others.push_back(links[j].RttMs);
    }
    if (others.empty()) continue;
    // Both bounds: a ratio alone flags 4 ms against 1 ms, a margin alone
    // 350 ms against 300 ms; neither is worth the owner's attention.
    const std::int64_t median = medianOf(std::move(others));
    out[i] = links[i].RttMs > kOutlierRatio * median && links[i].RttMs >= median + kOutlierMarginMs;
  }
  return out;
}

std::string uptimeText(const page::NodeHistoryInfo& node) {
  if (node.MeantSeconds <= 0) return "在线率 -";
  // A rate over a few seconds reads as a verdict on the day: below an hour
  // it says how much it rests on.
  const std::string span =
      node.MeantSeconds < 3600 ? "（记录 " + base::durationText(node.MeantSeconds) + "）" : std::string();
  if (node.UpSeconds <= 0) return "一直未连上" + span;
  if (node.UpSeconds >= node.MeantSeconds) return "在线率 100%" + span;
  // Tenths of a percent, rounded down, in integers: no 99.96 shown as 100.0.
  const std::int64_t tenths = node.UpSeconds * 1000 / node.MeantSeconds;
  return "在线率 " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%" + span;
}

// What counts is told in tunnel/link_history.h: the supervisor's restarts of
// the clients, not the client's own retries, which its row's reason quotes.
std::string reconnectText(const page::LinkHistoryInfo& history) {
  std::string out = "自动重连（重启客户端）：";
  if (history.Reconnects <= 0) return out + "无";
  out += "成功 " + std::to_string(history.ReconnectsOk) + " 次，失败 " + std::to_string(history.ReconnectsFailed) + " 次";
  const std::int64_t open = history.Reconnects - history.ReconnectsOk - history.ReconnectsFailed;
  if (open > 0) out += "，未完成 " + std::to_string(open) + " 次";
  if (history.LastReconnect > 0) out += "，最近 " + clockText(history.LastReconnect);
  return out;
}

// A node never up in the window has no drops and no outage worth a figure:
// it says so instead.
std::string nodeStatsText(const page::NodeHistoryInfo& node, std::string_view between) {
  if (node.MeantSeconds > 0 && node.UpSeconds <= 0) return uptimeText(node);
  return uptimeText(node) + std::string(between) + "断线 " + std::to_string(node.Drops) + " 次" +
         std::string(between) + longestText(node);
}

// The figures beside a bar: its link's, then its round trips' where the
// day has any.
std::string nodeFiguresText(const page::NodeHistoryInfo& node, std::string_view between) {
  std::string out = nodeStatsText(node, between);
  if (const std::string rtt = rttDayText(node, between); !rtt.empty()) out += std::string(between) + rtt;
  return out;
}

std::string nodeHistorySummary(const page::NodeHistoryInfo& node) {
  return node.Node + " 最近 24 小时：" + nodeFiguresText(node, "，");
}

namespace {

// The bar and the text of its present segment, which the line under the
// bar shows until a segment is chosen.
std::string barSvg(const page::NodeHistoryInfo& node, std::int64_t from, std::int64_t to, std::string* presentText) {
  std::string out = "<svg class=\"hist-bar\" viewBox=\"0 0 1440 " + std::to_string(kBarHeight) +
                    "\" preserveAspectRatio=\"none\" role=\"group\" aria-label=\"";
  appendEscaped(out, nodeHistorySummary(node));
  out += "\">";
  if (to > from) {
    const double span = static_cast<double>(to - from);
    std::vector<DrawnSpan> drawn = drawnSpans(node.Spans, from);
    std::size_t present = drawn.size();
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      if (present == drawn.size() || drawn[i].span.Start > drawn[present].span.Start) present = i;
    }
    if (present < drawn.size() && presentText != nullptr) *presentText = segmentText(drawn[present]);
    // Outages last, on top of their neighbours, so that widening one to the
    // visible minimum covers them and not the reverse.
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      const DrawnSpan& d = drawn[i];
      if (isOutage(d.span.State)) continue;
      appendRect(out, d, static_cast<double>(d.span.Start - from) / span * kBarWidth,
                 static_cast<double>(d.span.End - d.span.Start) / span * kBarWidth, i == present);
    }
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      const DrawnSpan& d = drawn[i];
      if (!isOutage(d.span.State)) continue;
      double x = static_cast<double>(d.span.Start - from) / span * kBarWidth;
      double w = static_cast<double>(d.span.End - d.span.Start) / span * kBarWidth;
      if (w < kMinOutageWidth) {
        w = kMinOutageWidth;
        x = std::clamp(x, 0.0, kBarWidth - w);
      }
      appendRect(out, d, x, w, i == present);
    }
  }
  out += "</svg>";
  return out;
}

}  // namespace

std::string historyBarSvg(const page::NodeHistoryInfo& node, std::int64_t from, std::int64_t to) {
  const ZoneOfWindow zone(std::min(from, to), std::max(from, to));
  return barSvg(node, from, to, nullptr);
}

std::string historyMarkup(const page::LinkHistoryInfo& history) {
  if (!history.Shown) return {};
  // The events and the last reconnect lie in the window; a day before its
  // start covers a clock slightly off, too.
  const ZoneOfWindow zone(std::min(history.From, history.To) - 86400, std::max(history.From, history.To));
  std::string out;
  out += "<p class=\"hist-reconnects\">";
  appendEscaped(out, reconnectText(history));
  out += "</p>";
  out +=
      "<p class=\"hist-legend\"><span class=\"key up\">在线</span><span class=\"key connecting\">连接中</span>"
      "<span class=\"key down\">未运行</span><span class=\"key stopped\">已停止</span>"
      "<span class=\"key unknown\">无记录</span></p>";
  if (history.Nodes.empty()) {
    out += "<p class=\"hist-empty\">暂无记录</p>";
  } else {
    // The hatching of "no record", once for every bar of the page.
    out +=
        "<svg class=\"hist-defs\" width=\"0\" height=\"0\" aria-hidden=\"true\" focusable=\"false\"><defs>"
        "<pattern id=\"histHatch\" patternUnits=\"userSpaceOnUse\" width=\"6\" height=\"6\" "
        "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#f7f8fb\"/>"
        "<rect width=\"3\" height=\"6\" fill=\"#718096\"/></pattern></defs></svg>";
    out += "<p class=\"hist-hint\">点按色条或用方向键查看各时段</p>";
    out += "<ul class=\"hist-list\">";
    for (const page::NodeHistoryInfo& node : history.Nodes) {
      out += "<li class=\"hist-node\"><div class=\"hist-head\"><span class=\"node\">";
      appendEscaped(out, node.Node);
      out += "</span><span class=\"hist-stats\" aria-hidden=\"true\">";
      appendEscaped(out, nodeStatsText(node, " · "));
      // The day's latency wraps as a whole on a phone, not inside itself.
      if (const std::string rtt = rttDayText(node); !rtt.empty()) {
        out += " · <span class=\"hist-rtt\">";
        appendEscaped(out, rtt);
        out += "</span>";
      }
      out += "</span></div>";
      std::string present;
      out += barSvg(node, history.From, history.To, &present);
      // The chosen segment's words, for eyes; a screen reader hears the
      // focused segment's own name.
      out += "<p class=\"hist-detail\" aria-hidden=\"true\">";
      appendEscaped(out, present);
      out += "</p></li>";
    }
    out += "</ul><div class=\"hist-axis\" aria-hidden=\"true\">";
    // A mark near either end is aligned to it, so that its label stays
    // inside the section.
    for (const auto& [at, label] : hourMarks(history.From, history.To)) {
      const char* edge = at < 0.08 ? " class=\"start\"" : at > 0.92 ? " class=\"end\"" : "";
      out += "<span" + std::string(edge) + " style=\"left:" + number(at * 100) + "%\">" + escaped(label) + "</span>";
    }
    out += "</div>";
    // Names the service no longer lists can pile up in a day; the page shows
    // the newest and counts the rest.
    if (history.HiddenNodes > 0) {
      out += "<p class=\"hist-more\">另有 " + std::to_string(history.HiddenNodes) + " 个节点的记录未显示</p>";
    }
  }
  out += "<h4 class=\"hist-events-title\">事件</h4>";
  if (history.Events.empty()) {
    out += "<p class=\"hist-empty\">最近 24 小时无事件</p>";
    return out;
  }
  out += "<ol class=\"hist-events\">";
  for (const page::HistoryEventInfo& e : history.Events) {
    const std::string text = eventText(e);
    if (text.empty()) continue;
    out += "<li class=\"ev ";
    appendEscaped(out, e.Kind);
    out += "\"><span class=\"ev-time\">";
    appendEscaped(out, eventTime(e.At, history.To));
    out += "</span> ";
    appendEscaped(out, text);
    out += "</li>";
  }
  out += "</ol>";
  if (history.HiddenEvents > 0) {
    out += "<p class=\"hist-more\">另有 " + std::to_string(history.HiddenEvents) + " 条更早的事件</p>";
  }
  return out;
}

}  // namespace frame
