// The supervisor's marks in the data directory and the stored state it goes
// by: app_enabled (the platform enabled the application since this boot),
// app_halted (the halt mark), reconnect_refused (the service refused the
// stored login) and key_refused (the nodes kept refusing the service's key),
// besides the owner's stop mark (tunnel/stop_mark.h).
#pragma once

#include <string>

#include "base/error.h"
#include "state/config.h"

namespace supervisor {

// A user name and a sub-client are stored.
bool accountStored(const state::Config& cfg);
// Enabled since this boot: var/app_enabled holds the boot id of the start.
bool appEnabled();
// The application's halt mark, app_halted: set by halt (the application's
// stop, upgrade and uninstall) before it ends anything, cleared by the next
// boot. While it is set nothing starts a supervisor and a running one ends
// itself. It holds the boot id, so a restart of the NAS ends it too; a mark
// that cannot be read, or a boot that cannot be told, counts.
bool haltMarked();
void setHaltMark();
void clearHaltMark();
// An account is stored, auto_daemon is on, and neither the owner's stop nor
// the halt mark is set.
bool shouldSupervise(const state::Config& cfg);

// The service refused the stored login: noted once per change, in the log
// too, until a login succeeds.
bool refusedNoted();
void noteRefused();
void clearRefused();

// The nodes refused every key the service handed out.
bool keyRefusedNoted();
void noteKeyRefused();
void clearKeyRefused();

// The supervisor's part of an account switch (supervisor.h).
[[nodiscard]] base::Status clearAccountFiles();

}  // namespace supervisor
