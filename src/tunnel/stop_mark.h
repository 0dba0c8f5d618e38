// The owner's stop mark, auto_start_disabled in the data directory: set when
// the owner stops the tunnel, cleared by the owner's next connect. While it
// is set nothing brings the tunnel back: neither the supervisor, nor a start
// that began before the stop and reaches its launches after it (a start
// checks the mark again under the start/stop lock).
#pragma once

#include "base/error.h"

namespace tunnel {

bool stopMarked();
[[nodiscard]] base::Status setStopMark();
void clearStopMark();

}  // namespace tunnel
