/*
 * Runs a chain of early returns whose order matters: unreadable text, past, same day, too far off,
 * and last a count of whole days.
 */
#include "account/expiry.h"

#include <optional>

#include "base/local_time.h"

namespace account {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;
constexpr std::time_t kWarnAhead = 7 * kDay;

}  // namespace

ExpiryWarning expiryWarning(std::string_view expire, std::time_t now) {
  std::optional<std::time_t> at = base::parseLocalTime(expire);
  if (!at) return {};
  if (*at <= now) return {"已过期", "expired"};
  if (base::sameLocalDay(*at, now)) return {"今天到期", "soon"};
  std::time_t left = *at - now;
  if (left > kWarnAhead) return {};
  std::time_t days = left / kDay;
  // An expiry 20 hours ahead but already tomorrow divides to 0 days, so it is raised to 1.
  if (days < 1) days = 1;
  return {std::to_string(days) + " 天后到期", "soon"};
}

void fillExpiryWarning(page::PageData& page) {
  ExpiryWarning w = expiryWarning(page.SelectedClient.DisplayExpireTime(), std::time(nullptr));
  page.ExpireWarning = std::move(w.text);
  page.ExpireWarningLevel = std::move(w.level);
}

}  // namespace account
