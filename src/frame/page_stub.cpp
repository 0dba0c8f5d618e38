// Placeholder until the page lands.
#include "frame/page.h"
namespace frame {
// A positive ID wins; zero or a negative one falls through to IDLower, which is returned as it
// stands, even when it is 0.
std::int64_t ClientInfo::ClientID() const { return ID > 0 ? ID : IDLower; }
std::string ClientInfo::DisplayName() const { return Remark; }
std::string ClientInfo::DisplayExpireTime() const { return ExpireTime; }
std::string ClientInfo::DisplayHostHost() const { return HostHost; }
std::string ClientInfo::DisplayHTTPS() const { return HTTPS; }
bool eqID(std::int64_t, std::string_view) { return false; }
std::string initial(std::string_view) { return "N"; }
// Appends, so text already in out stays.
void renderPage(std::string& out, const PageData& page) { out += page.Title; }
}  // namespace frame
