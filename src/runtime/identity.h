// Running as root. The web server or the application centre may start either
// executable as root; files it then wrote would be root's (config.json 0600
// unreadable by the application afterwards) and the tunnel clients it
// launched could not be ended by the application's user. So, before anything
// is read or written, a process with effective user id 0 whose data
// directory belongs to another user becomes that user: no supplementary
// groups, then the user's group (the directory's when the owner has no
// passwd entry; never group 0), then user id, with no way back.
#pragma once

#include <string>

#include "base/error.h"

namespace runtime {

// Switches to the owner of dataDir when running as root and dataDir belongs
// to someone else; otherwise does nothing. Fails when the switch was needed
// but did not complete: the caller must then stop rather than go on as root.
[[nodiscard]] base::Status becomeDataOwner(const std::string& dataDir);

}  // namespace runtime
