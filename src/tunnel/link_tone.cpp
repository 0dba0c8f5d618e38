#include "tunnel/link_tone.h"

#include <algorithm>

#include "base/text.h"

namespace tunnel {
namespace {

constexpr std::string_view kSomeUp = "部分节点在线";
constexpr std::string_view kNoneUp = "节点均未连上";

// Why the first node's client is not connected, as its own output last
// said it (the node rows carry it once their reasons are read).
std::string firstNodeReason(const page::PageData& page) {
  return page.NodeLinks.empty() ? std::string() : page.NodeLinks.front().Reason;
}

}  // namespace

LinkTone linkTone(bool connected, const std::vector<page::NodeLinkInfo>& links,
                  std::string_view firstReason) {
  // Without a running client the badge already says "未连接"; without rows
  // there is nothing to weigh it by.
  if (!connected || links.empty()) return {};
  const auto up = std::count_if(links.begin(), links.end(), [](const page::NodeLinkInfo& l) { return l.Link == "up"; });
  if (static_cast<std::size_t>(up) == links.size()) return {"all", ""};
  if (up > 0) return {"some", std::string(kSomeUp)};
  const std::string_view reason = base::trim(firstReason);
  if (reason.empty()) return {"none", std::string(kNoneUp)};
  return {"none", std::string(kNoneUp) + "：" + std::string(reason)};
}

void fillLinkTone(page::PageData& page) {
  LinkTone t = linkTone(page.Connected, page.NodeLinks, firstNodeReason(page));
  page.LinkTone = std::move(t.tone);
  page.LinkToneNote = std::move(t.note);
}

}  // namespace tunnel
