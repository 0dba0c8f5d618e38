// Who may launch tunnel clients, and when not.
//
// The owner's stop mark, auto_start_disabled in the data directory: set when
// the owner stops the tunnel, cleared by the owner's next connect. While it
// is set nothing but the owner's own connect brings the tunnel back: neither
// the supervisor nor a watchdog.
//
// The stop generation: npc.lock (the tunnel lock, start.h) holds a
// counter that every owner's stop raises under that lock, and a copy of the
// mark that needs no new file (a volume out of inodes can still hold it).
// A start takes a ticket with the generation before anything else (before
// the service is asked, which may take many seconds); when it reaches its
// launches after a newer stop it launches nothing: a stop wins over every
// start that began before it, and a start that began after it wins over it.
//
// mayLaunch is the one rule for every caller: the page's connect, its
// fallback start, the supervisor's reconnect.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tunnel {

// What a start that a stop overtook says.
inline constexpr char kStoppedMeanwhile[] = "连接已被停止";

struct StartTicket {
  std::uint64_t generation = 0;
};
StartTicket beginStart();

enum class Starter {
  owner,       // the owner's connect: clears the stop mark
  background,  // the supervisor: stays quiet while the mark is set
};
// REQUIRES: the tunnel lock is held. Fails with kStoppedMeanwhile (of kind
// stoppedMeanwhile) when an
// owner's stop came after the ticket, or, for a background start, while the
// mark is set. An owner's start that may launch clears the mark first.
[[nodiscard]] base::Status mayLaunch(const StartTicket& ticket, Starter starter);

// REQUIRES: the tunnel lock is held. Raises the generation and sets the
// mark in npc.lock and as its file; `saved` is the file's result.
struct OwnerStop {
  base::Status saved;
  std::uint64_t generation = 0;
  bool recorded = false;  // npc.lock holds it
};
[[nodiscard]] OwnerStop recordOwnerStop();
// Whether an owner's start that began after this stop has lifted it since:
// the rest of the stop must then leave that start's supervisor and clients
// alone. False when the stop could not be recorded at all.
bool stopLifted(const OwnerStop& stop);

bool stopMarked();
// The file only; the service script's own stop sets it too.
[[nodiscard]] base::Status setStopMark();
void clearStopMark();

}  // namespace tunnel
