// Switching the system resolvers to 223.5.5.5 and 223.6.6.6 through the
// application's DNS helper (bin/config_dns.sh, run as root directly or
// through "sudo -n"). The program itself never edits a system file: it
// checks the resolver file before and after.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "page/form.h"
#include "page/page.h"
#include "state/config.h"

namespace diagnostic {

bool dnsContentConfigured(std::string_view text);
std::string readDNSConfig();
[[nodiscard]] base::Status configureAliDNS();

// Test hook: the resolver file path ("/etc/resolv.conf" in the product).
void setResolvConfPathForTest(std::string path);

void actionConfigDNS(const page::Form& form, const state::Config& cfg, page::PageData& page);

}  // namespace diagnostic
