// Placeholder until the state subsystem lands.
#include "frame/page.h"
#include "state/config.h"
#include "state/timestamps.h"
namespace state {
Config loadConfig() { return {}; }
// Fails so that a caller cannot take a discarded configuration for a saved one.
base::Status saveConfig(const Config&) { return base::fail("not built"); }
std::string serializeConfig(const Config&) { return {}; }
base::Status clearAccountState() { return {}; }
// Reports success without touching any file, as when there is nothing to migrate.
base::Status migrateLegacyConfig() { return {}; }
void saveConnectTime() {}
void clearConnectTime() {}
void saveDisconnectTime() {}
void clearDisconnectTime() {}
void saveReportTime() {}
// "-" is the text the page shows for a time that is not known.
std::string getConnectStartTime() { return "-"; }
std::string getDisconnectTime() { return "-"; }
std::string getReportTime() { return "-"; }
base::Result<std::int64_t> strconvAtoi(std::string_view) { return base::fail("not built"); }
std::string itoa(std::int64_t n) { return std::to_string(n); }
std::string formatDuration(std::string_view) { return "-"; }
std::string fmtDuration(std::int64_t, std::int64_t, std::int64_t) { return {}; }
// 0 stands for a start that does not parse.
std::int64_t connectStartUnix(std::string_view) { return 0; }
// Leaves the page's fields as the caller set them.
void fillTimes(frame::PageData&) {}
}  // namespace state
