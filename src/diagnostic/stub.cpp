// Placeholder until the diagnostic subsystem lands.
#include "diagnostic/diagnostic.h"
#include "diagnostic/dns.h"
namespace diagnostic {
std::vector<frame::DiagnosticResult> runDiagnostic(const state::Config&) { return {}; }
ConnectResult checkServerConnected(std::string_view) { return {}; }
std::string latencyText(double) { return {}; }
void actionDiagnose(const frame::Form&, const state::Config&, frame::PageData&) {}
bool dnsContentConfigured(std::string_view) { return false; }
std::string readDNSConfig() { return {}; }
base::Status configureAliDNS() { return base::fail("not built"); }
void setResolvConfPathForTest(std::string) {}
void actionConfigDNS(const frame::Form&, const state::Config&, frame::PageData&) {}
}  // namespace diagnostic
