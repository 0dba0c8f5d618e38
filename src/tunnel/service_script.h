// The application's service script (runtime::paths().serviceScript), run
// with one command ("connect", "stop") for the NAS's own service manager to
// act on. It runs for at most 60 seconds in a process group of its own; a
// script that hangs is killed with its group and counts as failed. It gets
// the environment without the request's CGI variables.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace tunnel {

// Fails when the script is missing, cannot start, overruns its time or ends
// other than with status 0; the failure holds its output.
[[nodiscard]] base::Status invokeService(std::string_view command);

// Test hook: replaces the bound on one run (60 seconds).
void setServiceTimeLimitForTest(std::chrono::milliseconds limit);

}  // namespace tunnel
