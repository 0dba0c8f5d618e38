// The network snapshot (local addresses, public IPv4 address by a vote of
// three echo services, a guessed NAT type) and its report to the service.
//
// The snapshot never fails: what cannot be found stays empty. Unless
// QUORVELAN_SKIP_PUBLIC_IP is "1", it asks every echo service at once (one
// curl multi handle in the calling thread, 5 s per exchange, at most 128
// body bytes each) and so may take up to 5 s.
// The report POSTs a JSON document and falls back to a GET; its errors are
// "缺少客户端 ID", the transport's apiConnectionError and
// "网络信息上报未确认成功". Only a successful report writes anything: the
// report time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api.h"
#include "base/error.h"
#include "page/form.h"
#include "page/page.h"
#include "state/config.h"

namespace network {

page::NetworkInfo getNetworkInfo();
// The winning public IPv4 text, or empty.
std::string detectPublicIP();
// True when QUORVELAN_SKIP_PUBLIC_IP turns the detection off (trimmed "1").
bool skipPublicIP();
// The vote over the answers, in order of arrival.
std::string votePublicIP(const std::vector<std::string>& answers);
bool isPublicIPv4(std::string_view text);

// The compact report document and the fallback parameters, exactly as sent.
std::string reportDocument(std::string_view clientID, const page::NetworkInfo& info);
service::Params fallbackReportParams(std::string_view clientID, const page::NetworkInfo& info);
[[nodiscard]] base::Status reportNetworkInfo(std::string_view clientID, const page::NetworkInfo& info);

void actionReport(const page::Form& form, const state::Config& cfg, page::PageData& page);
// Page contribution: Network.
void fillNetwork(page::PageData& page);

// Test hooks: the echo services asked by detectPublicIP (the product asks
// the build setting's three) and the limit of each exchange (5000 ms).
void setEchoServicesForTest(std::vector<std::string> services);
void setEchoTimeoutMsForTest(long ms);
// Called each time an exchange has ended and its answer (if any) is counted,
// so that a test can hold back the next answer until then: the order in
// which answers arrive is the vote's, whatever the machine's speed.
void setEchoExchangeEndedHookForTest(std::function<void()> hook);
// Back to the build setting, 5000 ms and no hook.
void resetEchoForTest();

}  // namespace network
