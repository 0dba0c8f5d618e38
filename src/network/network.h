// The network snapshot (local addresses, public IPv4 address by a vote of
// three echo services, a guessed NAT type) and its report to the service.
// The snapshot never fails: what cannot be found stays empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/form.h"
#include "frame/page.h"
#include "state/config.h"

namespace network {

frame::NetworkInfo getNetworkInfo();
std::string detectPublicIP();
// The vote over the answers, in order of arrival.
std::string votePublicIP(const std::vector<std::string>& answers);
bool isPublicIPv4(std::string_view text);

// The compact report document and the fallback parameters, exactly as sent.
std::string reportDocument(std::string_view clientID, const frame::NetworkInfo& info);
[[nodiscard]] base::Status reportNetworkInfo(std::string_view clientID, const frame::NetworkInfo& info);

void actionReport(const frame::Form& form, const state::Config& cfg, frame::PageData& page);
// Page contribution: Network.
void fillNetwork(frame::PageData& page);

}  // namespace network
