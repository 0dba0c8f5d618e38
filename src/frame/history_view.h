// The page's pictures and words for the node links and their last day:
// the bars of "最近 24 小时" as inline SVG, their figures and titles, and the
// node summary. The page template and the status view both take them from
// here, so the two never disagree.
//
// Everything returned as markup is made here, every text and attribute
// escaped; the node address is the only outside text in it. Times are the
// NAS's local time (TZ).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "page/page.h"

namespace frame {

// The row label of a link state: "在线", "连接中", "未运行".
std::string_view linkLabel(std::string_view link);
// "1/2 个节点在线".
std::string linkSummary(const std::vector<page::NodeLinkInfo>& links);
std::int64_t linksUp(const std::vector<page::NodeLinkInfo>& links);

// A row's round trip: "延迟 12 ms", "延迟 <1 ms"; empty when unknown.
std::string rttText(std::int64_t ms);
// Which up nodes' round trips stand far above the other up nodes': more
// than kOutlierRatio times their median and at least kOutlierMarginMs
// above it. A lone node, or one whose peers tell no round trip, is never
// one. One flag per link, in its order.
inline constexpr std::int64_t kOutlierRatio = 3;
inline constexpr std::int64_t kOutlierMarginMs = 50;
inline constexpr std::string_view kLatencyHint = "延迟明显高于其他节点";
std::vector<bool> latencyOutliers(const std::vector<page::NodeLinkInfo>& links);
// "在线率 99.2%" (rounded down, so anything short of the whole is below
// 100%), "在线率 80%（记录 1 分钟）" while less than an hour is recorded,
// "一直未连上（记录 46 秒）" for a node never up, or "在线率 -" when
// nothing of the tunnel's run is recorded.
std::string uptimeText(const page::NodeHistoryInfo& node);
// The day's five-minute round trips of a node: "延迟 中位 12 ms · 最差 85 ms"
// (between the two: `between`); empty without any.
std::string rttDayText(const page::NodeHistoryInfo& node, std::string_view between = " · ");
// "自动重连（重启客户端）：成功 1 次，失败 16 次，最近 04:05", or "…：无".
std::string reconnectText(const page::LinkHistoryInfo& history);
// The whole text alternative of one bar.
std::string nodeHistorySummary(const page::NodeHistoryInfo& node);
// One event of the list without its time: "节点 127.0.0.1:22082 断线：连接密钥被
// 拒绝"; empty for a kind this version does not know.
std::string eventText(const page::HistoryEventInfo& event);

// The bar of one node over [from, to), 1440 units wide (one per minute of
// a day, whatever the span): one rect with a <title> per stretch; a stretch
// of connecting or down is drawn at least kMinOutageWidth units wide, so
// that a short drop stays visible on a phone, and twice as tall as the
// rest, so that it shows without its colour.
inline constexpr double kMinOutageWidth = 8;
// Runs of stretches shorter than this are drawn per bucket of this length,
// at the worst state in it: a flapping link costs a bounded number of rects.
inline constexpr std::int64_t kHistoryBucketSeconds = 300;
std::string historyBarSvg(const page::NodeHistoryInfo& node, std::int64_t from, std::int64_t to);

// The inside of the "最近 24 小时" block: reconnect line, legend, one bar with
// its figures and the line of its chosen segment per node, the hour marks,
// the event list. Empty when history is not shown. The same history gives
// the same markup: the page swaps it in only when it changed.
std::string historyMarkup(const page::LinkHistoryInfo& history);

}  // namespace frame
