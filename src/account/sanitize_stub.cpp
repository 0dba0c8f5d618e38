// Placeholder until the announcement sanitiser lands.
#include "account/sanitize.h"
namespace account {
std::string sanitizeAnnouncement(std::string_view) { return {}; }
}  // namespace account
