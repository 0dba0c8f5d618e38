// The supervisor seen from outside, for its commands and the page: whether
// one runs, starting one and ending every one of this installation. The
// supervisor holds supervisor.lock exclusively for its whole life; the
// commands decide one after the other under service.lock (commandLock).
#pragma once

#include <string>
#include <string_view>

#include "runtime/file_lock.h"
#include "supervisor/loop.h"

namespace supervisor {

// The activity log's lines of the supervisor and its commands, named after
// the page's "进程守护" box so that the owner knows whose they are; the
// detail (an error's text) follows as runtime::writeActivity puts it.
void log(std::string_view what, std::string_view detail = {});
// A file of the data directory.
std::string varFile(std::string_view name);

bool supervisorRunning();
// Ends every supervisor and whatever it runs in its process group,
// escalating to SIGKILL within 2 s, and confirms that they are gone; the
// tunnel clients are their own groups and stay. REQUIRES: service.lock is
// held.
void stopSupervisor();
// Starts a supervisor and waits until it holds supervisor.lock (or gave up),
// so that whoever decides next sees it running.
void startSupervisor(Mode mode);
// service.lock, waited for.
runtime::FileLock commandLock();

}  // namespace supervisor
