// A warning beside the sub-client's expiry, so the owner learns before the
// tunnel stops working on that date. The expiry is read as local time of the
// NAS, "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD" (a date alone lasts to the end
// of that day); any other text gets no warning and is shown as received.
// Pure apart from the page contribution, which reads the clock.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "page/page.h"

namespace account {

struct ExpiryWarning {
  std::string text;   // "已过期", "今天到期", "N 天后到期", or empty
  std::string level;  // "expired", "soon", or empty
};

// Past: "已过期". Later the same local day: "今天到期". Within 7 days:
// "N 天后到期" with N the whole days left, at least 1. Otherwise nothing.
ExpiryWarning expiryWarning(std::string_view expire, std::time_t now);

// Page contribution: ExpireWarning and ExpireWarningLevel from
// SelectedClient's DisplayExpireTime.
void fillExpiryWarning(page::PageData& page);

}  // namespace account
