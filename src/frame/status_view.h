// The read-only status view: the connection-status section as JSON, which
// the page fetches every few seconds to stay current without a reload
// ("?view=status").
//
// It is a view, not an action: it runs none (whatever the form says), asks
// the service nothing, starts nothing and writes nothing; its contributions
// read local files and ask the kernel only, so it costs about what a page
// without an account costs. The answer is built from the same page data and
// the same texts and bars (history_view.h) as the page.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "page/contract.h"

namespace frame {

// The "status" view: its entry's contributions into fresh page data,
// answered as statusJson.
void serveStatusView(const page::Form& form, std::span<const page::ContributionFn> contributions,
                     page::Response& resp);

// The view's JSON for page data filled by the status contributions.
std::string statusJson(const page::PageData& page);

// The answer's validator: a tag of exactly its bytes, quoted as an ETag.
// The history is told as of the end of its minute (tunnel::endAtMinute), so
// polls within one minute that find nothing changed get the same tag, and
// the request cycle answers them 304 Not Modified without a body.
std::string entityTag(std::string_view body);

}  // namespace frame
