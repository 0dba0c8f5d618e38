#include "page/page.h"

#include <string>

#include "base/text.h"

namespace page {
namespace {

// The service spells each attribute two ways; the first spelling wins unless
// it is blank, and the chosen text keeps its own blanks.
const std::string& firstNonBlank(const std::string& preferred, const std::string& fallback) {
  return base::trim(preferred).empty() ? fallback : preferred;
}

}  // namespace

std::int64_t ClientInfo::ClientID() const { return ID > 0 ? ID : IDLower; }

std::string ClientInfo::DisplayName() const {
  if (!base::trim(Remark).empty()) return Remark;
  if (!base::trim(RemarkLower).empty()) return RemarkLower;
  return "客户端 " + std::to_string(ClientID());
}

std::string ClientInfo::DisplayExpireTime() const { return firstNonBlank(ExpireTime, ExpireTimeLower); }
std::string ClientInfo::DisplayHostHost() const { return firstNonBlank(HostHost, HostHostLower); }
std::string ClientInfo::DisplayHTTPS() const { return firstNonBlank(HTTPS, HTTPSLower); }

}  // namespace page
