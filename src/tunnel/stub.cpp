// Placeholder until the tunnel subsystem lands.
#include "tunnel/connection.h"
#include "tunnel/proc_unix.h"
#include "tunnel/process.h"
namespace tunnel {
// These definitions give fixed answers and touch no process, file or service: queries find nothing
// running, starts return an error and stops do nothing.
bool processAlive(pid_t) { return false; }
void setDetached(posix_spawnattr_t*) {}
void terminatePID(pid_t) {}
std::string safeServerName(std::string_view) { return "default"; }
std::string pidFileForServer(std::string_view) { return {}; }
base::Result<pid_t> readPidFile(const std::string&) { return base::fail("无效 PID"); }
bool processRunning(pid_t, std::string_view) { return false; }
bool isNpcRunning() { return false; }
base::Status startNpc(std::string_view, std::string_view) { return base::fail("not built"); }
std::vector<std::string> getRunningServers() { return {}; }
std::vector<std::string> listPidFiles() { return {}; }
base::Status startNpcByConfig(const state::Config&) { return base::fail("not built"); }
void stopNpc() {}
base::Status startNpcServers(const std::vector<std::string>&, std::string_view) { return base::fail("not built"); }
void stopNpcExcept(const std::vector<std::string>&) {}
// Hands the first list back unchanged; the second list and the identity function have no
// influence.
std::vector<std::string> reconcileServerEndpoints(const std::vector<std::string>& w, const std::vector<std::string>&, const IdentityFn&) { return w; }
// The address text is its own identity, so two spellings of one endpoint count as different.
std::string serverEndpointIdentity(std::string_view a) { return std::string(a); }
base::Status invokeService(std::string_view) { return base::fail("服务管理脚本不存在"); }
// Calls made through this pointer and the next can be redirected by assigning another function;
// both start out at the definitions above.
base::Status (*startNpcByConfigFunc)(const state::Config&) = startNpcByConfig;
void (*stopNpcFunc)() = stopNpc;
void actionStart(const frame::Form&, const state::Config&, frame::PageData&) {}
void actionSelectClient(const frame::Form&, const state::Config&, frame::PageData&) {}
void actionStop(const frame::Form&, const state::Config&, frame::PageData&) {}
// Sets the status text alone and leaves the page's other fields as the caller filled them.
void fillStatus(frame::PageData& page) { page.Status = "未连接"; }
}  // namespace tunnel
