// The status badge's tone: "已连接" only says that a client runs, which
// reads as "all is well" while every node refuses its client. The tone
// says how many of the recorded nodes are really up, as page data, so that
// every view of the status (the page, a polled status) tells the same.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "page/page.h"

namespace tunnel {

struct LinkTone {
  std::string tone;  // "all", "some", "none", or empty: nothing to go by
  std::string note;  // the short line beside the badge; empty for "all"
};

// firstReason: why the first node is not up, in the client's own words,
// when that is known; it lengthens the "none" line only.
LinkTone linkTone(bool connected, const std::vector<page::NodeLinkInfo>& links,
                  std::string_view firstReason);

// Page contribution, after the node rows and their reasons:
// PageData::LinkTone and LinkToneNote.
void fillLinkTone(page::PageData& page);

}  // namespace tunnel
