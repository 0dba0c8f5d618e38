// What the badge and the duration box say. "已连接" of the status only
// tells that a client process runs: shown as the tunnel's word while every
// node refuses its client, it reads as "all is well" exactly when it is
// not. The presence goes by the nodes: the live rows for now, the link
// history for since when.
#pragma once

#include <cstdint>

#include "page/page.h"

namespace tunnel {

struct PresenceInput {
  std::int64_t now = 0;
  bool ownerStopped = false;  // the owner's stop mark is set
  // When the owner stopped (disconnect_time), Unix seconds; 0 unknown.
  std::int64_t stoppedAt = 0;
};

// From page.Connected, page.NodeLinks, page.LinkTone, page.History and
// page.ConnectStartUnix.
page::PresenceInfo presence(const page::PageData& page, const PresenceInput& in);

// A span of time as a short text: "不到 1 分钟", "12 分钟", "2 小时 5 分钟",
// "3 天 4 小时".
std::string elapsedText(std::int64_t seconds);

// Page contribution, after the node rows, the tone, the history and the
// times: PageData::Presence.
void fillPresence(page::PageData& page);

}  // namespace tunnel
