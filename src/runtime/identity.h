// Running as root. The web server or the application centre may start either
// executable as root; files it then wrote would be root's (config.json 0600
// unreadable by the application afterwards) and the tunnel clients it
// launched could not be ended by the application's user. So, before anything
// is read or written, a process with effective user id 0 becomes the
// application's own user: the one the package runs as, fixed when the program
// is built (settings::kAppUser). Never whoever owns the data directory: a
// directory handed to root, or missing, would keep the process root.
#pragma once

#include <string>

#include "base/error.h"

namespace runtime {

// When running as root, becomes `user`: no supplementary groups, then the
// user's primary group, then the user id, with no way back, and HOME becomes
// the user's home from its passwd entry (unset when it names none). Not
// root: does nothing. Fails (the caller must stop rather than go on as root) when the
// user has no passwd entry, is uid 0 or has group 0, or the switch did not
// complete.
[[nodiscard]] base::Status becomeAppUser(const std::string& user);

}  // namespace runtime
