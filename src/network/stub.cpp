// Placeholder until the network subsystem lands.
#include "network/addresses.h"
#include "network/network.h"
namespace network {
frame::NetworkInfo getNetworkInfo() { frame::NetworkInfo n; n.NATType = "Unknown"; return n; }
std::string detectPublicIP() { return {}; }
std::string votePublicIP(const std::vector<std::string>&) { return {}; }
bool isPublicIPv4(std::string_view) { return false; }
std::string reportDocument(std::string_view, const frame::NetworkInfo&) { return {}; }
// The one function here that returns an error, so a caller that checks the status cannot take an
// unsent report for a delivered one.
base::Status reportNetworkInfo(std::string_view, const frame::NetworkInfo&) { return base::fail("not built"); }
void actionReport(const frame::Form&, const state::Config&, frame::PageData&) {}
// Overwrites the page's whole Network value, leaving NATType as "Unknown".
void fillNetwork(frame::PageData& page) { page.Network = getNetworkInfo(); }
}  // namespace network
