#include "supervisor/marks.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/text.h"
#include "supervisor/control.h"
#include "supervisor/supervisor.h"
#include "tunnel/stop_mark.h"

namespace supervisor {
namespace {

std::string bootId() {
  const char* bootFile = std::getenv("QUORVELAN_BOOT_ID_FILE");
  base::Result<std::string> boot = base::readFileLimited(
      bootFile != nullptr && *bootFile != '\0' ? bootFile : "/proc/sys/kernel/random/boot_id", 128);
  return boot ? std::string(base::trim(*boot)) : std::string();
}

}  // namespace

bool accountStored(const state::Config& cfg) {
  return !base::trim(cfg.Username).empty() && !base::trim(cfg.ClientID).empty();
}

// Enabled since this boot: var/app_enabled holds the boot id of the start.
// Only a bounded prefix is read; the file belongs to the application's user.
bool appEnabled() {
  base::Result<std::string> mark = base::readFileLimited(varFile("app_enabled"), 128);
  if (!mark) return false;
  std::string boot = bootId();
  return !boot.empty() && base::trim(*mark) == boot;
}

// The application's halt mark, app_halted: set by halt (the application's
// stop, upgrade and uninstall) before it ends anything, cleared by the next
// boot (the application's start, also the new version's after an upgrade).
// While it is set nothing starts a supervisor and a running one ends itself:
// a page view or status poll between an upgrade's halt and its new files
// would otherwise start the old version, which the new one then no longer
// recognises. It holds the boot id, so a restart of the NAS ends it too; a
// mark that cannot be read, or a boot that cannot be told, counts.
bool haltMarked() {
  struct stat st{};
  if (::lstat(varFile("app_halted").c_str(), &st) != 0) return false;
  base::Result<std::string> mark = base::readFileLimited(varFile("app_halted"), 128);
  std::string boot = bootId();
  if (!mark || boot.empty() || base::trim(*mark).empty()) return true;
  return base::trim(*mark) == boot;
}

void setHaltMark() {
  if (base::Status st = base::writeFile(varFile("app_halted"), bootId() + "\n", 0640); !st) {
    log("无法保存应用停止的标记", st.error().text());
  }
}

void clearHaltMark() { (void)base::removeFile(varFile("app_halted")); }

bool shouldSupervise(const state::Config& cfg) {
  return accountStored(cfg) && cfg.AutoDaemon && !tunnel::stopMarked() && !haltMarked();
}

bool refusedNoted() {
  struct stat st{};
  return ::lstat(varFile("reconnect_refused").c_str(), &st) == 0;
}

void noteRefused() {
  if (refusedNoted()) return;  // once per change
  (void)base::writeFile(varFile("reconnect_refused"), base::localTimeText(base::nowUnix()) + "\n", 0640);
  log(std::string(kRefusedNote));
}

void clearRefused() {
  if (!refusedNoted()) return;
  (void)base::removeFile(varFile("reconnect_refused"));
  log("服务已重新接受账号登录");
}

bool keyRefusedNoted() {
  struct stat st{};
  return ::lstat(varFile("key_refused").c_str(), &st) == 0;
}

void clearKeyRefused() {
  if (!keyRefusedNoted()) return;
  (void)base::removeFile(varFile("key_refused"));
  log("节点已重新接受连接密钥");
}

void noteKeyRefused() {
  (void)base::writeFile(varFile("key_refused"), base::localTimeText(base::nowUnix()) + "\n", 0640);
}

base::Status clearAccountFiles() {
  // Both notes speak of the account's login and key; quietly, as the
  // service has accepted nothing again.
  base::Status first = base::removeFile(varFile("reconnect_refused"));
  if (base::Status st = base::removeFile(varFile("key_refused")); !st && first) first = st;
  return first;
}

}  // namespace supervisor
