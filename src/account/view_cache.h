// The account view as last fetched, reused for a short time: every page view
// would otherwise log in to the service with the stored password, and a
// service that throttles or locks an account asked that often could end by
// refusing the login the supervisor depends on.
//
// One file in the data directory, "account_view" (0600), holds the user name
// it was fetched for, when, the sub-clients and the sanitised announcement;
// nothing secret. It is used only for the same user name within
// kAccountViewSeconds of its fetch by this machine's clock (a clock that went
// back makes it stale), and forgotten on a login and an account switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "page/page.h"

namespace account {

inline constexpr std::int64_t kAccountViewSeconds = 60;

struct AccountView {
  std::vector<page::ClientInfo> clients;
  std::string adHTML;
};

// The stored view of username when it is fresh at `now`, else nothing.
std::optional<AccountView> reusableView(std::string_view username, std::int64_t now);
void keepView(std::string_view username, std::int64_t now, const AccountView& view);
// The account's part of a switch, also what a login does first.
[[nodiscard]] base::Status forgetView();

}  // namespace account
