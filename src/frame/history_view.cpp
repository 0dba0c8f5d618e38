#include "frame/history_view.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "frame/escape.h"

namespace frame {
namespace {

constexpr double kBarWidth = 1440;
constexpr int kBarHeight = 10;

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

std::string clockText(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return "--:--";
  char buf[8];
  buf[0] = static_cast<char>('0' + tm.tm_hour / 10);
  buf[1] = static_cast<char>('0' + tm.tm_hour % 10);
  buf[2] = ':';
  buf[3] = static_cast<char>('0' + tm.tm_min / 10);
  buf[4] = static_cast<char>('0' + tm.tm_min % 10);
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
  return node.LongestOutage > 0 ? "最长中断 " + spanDuration(node.LongestOutage) : std::string("无中断");
}

// The local times where the hour is a multiple of six, as fractions of the
// window. A quarter-hour grid finds them in zones whose offset is not whole
// hours, too.
std::vector<std::pair<double, std::string>> hourMarks(std::int64_t from, std::int64_t to) {
  std::vector<std::pair<double, std::string>> marks;
  if (to <= from) return marks;
  for (std::int64_t t = (from / 900 + 1) * 900; t < to; t += 900) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (::localtime_r(&tt, &tm) == nullptr) continue;
    if (tm.tm_min == 0 && tm.tm_sec == 0 && tm.tm_hour % 6 == 0) {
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

void appendRect(std::string& out, const DrawnSpan& d, double x, double width) {
  const page::HistorySpanInfo& s = d.span;
  out += "<rect class=\"seg ";
  appendEscaped(out, s.State);
  out += "\" x=\"" + number(x) + "\" y=\"0\" width=\"" + number(width) + "\" height=\"" + std::to_string(kBarHeight) +
         "\"><title>";
  std::string title = clockText(s.Start) + "–" + clockText(s.End) + " " + std::string(stateLabel(s.State)) + " " +
                      spanDuration(s.End - s.Start);
  if (d.changes > 1) title += "，其间状态变化 " + std::to_string(d.changes - 1) + " 次";
  appendEscaped(out, title);
  out += "</title></rect>";
}

}  // namespace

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

std::string spanDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + " 秒";
  if (seconds < 3600) return std::to_string(seconds / 60) + " 分钟";
  std::string out = std::to_string(seconds / 3600) + " 小时";
  if (seconds % 3600 >= 60) out += " " + std::to_string(seconds % 3600 / 60) + " 分钟";
  return out;
}

std::string uptimeText(const page::NodeHistoryInfo& node) {
  if (node.MeantSeconds <= 0) return "在线率 -";
  if (node.UpSeconds >= node.MeantSeconds) return "在线率 100%";
  // Tenths of a percent, rounded down, in integers: no 99.96 shown as 100.0.
  const std::int64_t tenths = node.UpSeconds * 1000 / node.MeantSeconds;
  return "在线率 " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

std::string reconnectText(const page::LinkHistoryInfo& history) {
  std::string out = "自动重连 " + std::to_string(history.Reconnects) + " 次";
  if (history.Reconnects > 0 && history.LastReconnect > 0) out += "，最近一次 " + clockText(history.LastReconnect);
  return out;
}

std::string nodeHistorySummary(const page::NodeHistoryInfo& node) {
  return node.Node + " 最近 24 小时：" + uptimeText(node) + "，断线 " + std::to_string(node.Drops) + " 次，" +
         longestText(node);
}

std::string historyBarSvg(const page::NodeHistoryInfo& node, std::int64_t from, std::int64_t to) {
  std::string out = "<svg class=\"hist-bar\" viewBox=\"0 0 1440 " + std::to_string(kBarHeight) +
                    "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"";
  appendEscaped(out, nodeHistorySummary(node));
  out += "\">";
  if (to > from) {
    const double span = static_cast<double>(to - from);
    std::vector<DrawnSpan> drawn = drawnSpans(node.Spans, from);
    // Outages last, on top of their neighbours, so that widening one to the
    // visible minimum covers them and not the reverse.
    for (const DrawnSpan& d : drawn) {
      if (isOutage(d.span.State)) continue;
      appendRect(out, d, static_cast<double>(d.span.Start - from) / span * kBarWidth,
                 static_cast<double>(d.span.End - d.span.Start) / span * kBarWidth);
    }
    for (const DrawnSpan& d : drawn) {
      if (!isOutage(d.span.State)) continue;
      double x = static_cast<double>(d.span.Start - from) / span * kBarWidth;
      double w = static_cast<double>(d.span.End - d.span.Start) / span * kBarWidth;
      if (w < kMinOutageWidth) {
        w = kMinOutageWidth;
        x = std::clamp(x, 0.0, kBarWidth - w);
      }
      appendRect(out, d, x, w);
    }
    for (const auto& [at, label] : hourMarks(from, to)) {
      const std::string x = number(at * kBarWidth);
      out += "<line class=\"tick\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"0\" y2=\"" + std::to_string(kBarHeight) +
             "\"/>";
    }
  }
  out += "</svg>";
  return out;
}

std::string historyMarkup(const page::LinkHistoryInfo& history) {
  if (!history.Shown) return {};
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
    return out;
  }
  // The hatching of "no record", once for every bar of the page.
  out +=
      "<svg class=\"hist-defs\" width=\"0\" height=\"0\" aria-hidden=\"true\" focusable=\"false\"><defs>"
      "<pattern id=\"histHatch\" patternUnits=\"userSpaceOnUse\" width=\"6\" height=\"6\" "
      "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#edf0f5\"/>"
      "<rect width=\"3\" height=\"6\" fill=\"#cbd2dc\"/></pattern></defs></svg>";
  out += "<ul class=\"hist-list\">";
  for (const page::NodeHistoryInfo& node : history.Nodes) {
    out += "<li class=\"hist-node\"><div class=\"hist-head\"><span class=\"node\">";
    appendEscaped(out, node.Node);
    out += "</span><span class=\"hist-stats\" aria-hidden=\"true\">";
    appendEscaped(out, uptimeText(node) + " · 断线 " + std::to_string(node.Drops) + " 次 · " + longestText(node));
    out += "</span></div>";
    out += historyBarSvg(node, history.From, history.To);
    out += "</li>";
  }
  out += "</ul><div class=\"hist-axis\" aria-hidden=\"true\">";
  const std::vector<std::pair<double, std::string>> marks = hourMarks(history.From, history.To);
  for (const auto& [at, label] : marks) {
    out += "<span style=\"left:" + number(at * 100) + "%\">" + escaped(label) + "</span>";
  }
  out += "</div>";
  // Names the service no longer lists can pile up in a day; the page shows
  // the newest and counts the rest.
  if (history.HiddenNodes > 0) {
    out += "<p class=\"hist-more\">另有 " + std::to_string(history.HiddenNodes) + " 个节点的记录未显示</p>";
  }
  return out;
}

}  // namespace frame
