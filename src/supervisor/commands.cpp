#include "supervisor/supervisor.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "alert/dispatch.h"
#include "base/file.h"
#include "runtime/client_logs.h"
#include "runtime/file_lock.h"
#include "runtime/paths.h"
#include "state/config.h"
#include "state/timestamps.h"
#include "supervisor/control.h"
#include "supervisor/marks.h"
#include "supervisor/resident.h"
#include "tunnel/process.h"
#include "tunnel/start.h"
#include "tunnel/stop_mark.h"

namespace supervisor {

using runtime::FileLock;
using runtime::LockMode;
using runtime::LockWait;

// The watchdog's decision, for a status poll or a page view: one at a time,
// and never beside connect, stop, boot or halt. It takes service.lock
// without waiting: whoever holds it decides, and a view must not wait on a
// stop. Under the lock the decision is made again, so a halt that set its
// mark meanwhile wins, and the lock is kept until the new supervisor holds
// its own, so that simultaneous views start one and not one each.
void watchdog() {
  if (supervisorRunning()) return;
  FileLock lock(varFile("service.lock"), LockMode::exclusive, LockWait::no);
  if (!lock.held()) return;
  if (supervisorRunning() || !appEnabled() || !shouldSupervise(state::loadConfig())) return;
  log("未在运行，已重新启动");
  startSupervisor(Mode::watch);
}

namespace {

constexpr int kNotHandled = 3;

void ensureSupervisor(Mode mode) {
  if (!supervisorRunning()) startSupervisor(mode);
}

int commandConnect() {
  (void)base::makeDirs(runtime::paths().varDir, 0750);
  FileLock lock = commandLock();
  // The program asks only after the service accepted the login; its key
  // is the owner's fresh one.
  clearRefused();
  clearKeyRefused();
  forgetKeyRefusals();
  // The program lifted the mark before it asked: one set now is a newer
  // stop's, which has ended the supervisor or is about to.
  if (tunnel::stopMarked()) return kNotHandled;
  state::Config cfg = state::loadConfig();
  if (accountStored(cfg) && cfg.AutoDaemon && !haltMarked()) {
    ensureSupervisor(Mode::watchLater);
  } else {
    stopSupervisor();
  }
  return kNotHandled;
}

int commandStop() {
  (void)base::makeDirs(runtime::paths().varDir, 0750);
  FileLock lock = commandLock();
  if (base::Status st = tunnel::setStopMark(); !st) log("无法保存手动停止的标记", st.error().text());
  stopSupervisor();
  alert::forgetOutages();
  return kNotHandled;
}

int commandBoot() {
  FileLock lock = commandLock();
  clearHaltMark();
  state::Config cfg = state::loadConfig();
  if (!accountStored(cfg) || tunnel::stopMarked()) return 0;
  if (cfg.AutoStart) {
    ensureSupervisor(cfg.AutoDaemon ? Mode::watch : Mode::once);
  } else if (cfg.AutoDaemon && tunnelUp()) {
    ensureSupervisor(Mode::watch);
  }
  return 0;
}

int commandHalt() {
  FileLock lock = commandLock();
  // The mark before anything ends: a watchdog deciding after this starts
  // nothing, and a supervisor that one started just before, too late for
  // the search below, ends at its first look.
  setHaltMark();
  stopSupervisor();
  alert::forgetOutages();
  bool wasUp = !tunnel::getRunningServers().empty();
  // An application stop is not the owner's: the next application start may
  // find the service out of reach and must still know which nodes ran.
  tunnel::stopAllClientsKeepingRecord();
  if (wasUp) {
    state::saveDisconnectTime();
    state::clearConnectTime();
  }
  return 0;
}

int commandWatchdog() {
  watchdog();
  return 0;
}

}  // namespace

int runCommand(std::span<char* const> args) {
  const std::string_view command = args.empty() ? "" : args[0];
  if (command == "connect") return commandConnect();
  if (command == "stop") return commandStop();
  if (command == "boot") return commandBoot();
  if (command == "halt") return commandHalt();
  if (command == "watchdog") return commandWatchdog();
  if (command == "drain-log") {
    return runtime::drainClientLog(args.size() > 1 ? args[1] : "", STDIN_FILENO, STDOUT_FILENO);
  }
  if (command == "supervise") {
    const std::string_view mode = args.size() > 1 ? args[1] : "watch";
    return supervise(mode == "once" ? Mode::once : mode == "watch-later" ? Mode::watchLater : Mode::watch);
  }
  std::fputs("usage: quorvelan-supervisor connect|stop|boot|halt|watchdog\n", stderr);
  return 2;
}

void endSupervisorUnless(const std::function<bool()>& keep) {
  (void)base::makeDirs(runtime::paths().varDir, 0750);
  FileLock lock = commandLock();
  if (!keep()) stopSupervisor();
}

}  // namespace supervisor
