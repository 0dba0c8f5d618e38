// Where the tunnel clients' own output is kept: one file per node,
// npc_logs/npc_<node token>.log in the data directory, with its older part
// in "<file>.1". A client writes into a pipe that a small process of ours
// drains into its file (drainClientLog), which bounds it at every write;
// a client given the file itself (no drainer could start, or one started
// before there were drainers) is bounded in place now and then
// (bounded_file.h). The files outlive a stop, so that the owner can read
// why a client ended; they belong to the account and go with it, and those
// of nodes long gone from the node list go by themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runtime {

// Past this a client's file is cut back; with its older part a node keeps
// about twice this.
inline constexpr off_t kClientLogCap = 256 * 1024;

std::string clientLogDir();
std::string clientLogFile(std::string_view token);
// The node token of a client log's path, or empty when it is none.
std::string clientLogToken(std::string_view path);
// The current files (not their older parts), in name order.
std::vector<std::string> clientLogFiles();
// The node tokens that have a log, its file or its older part (a drainer
// renames the one to the other and starts the file afresh: a reader may
// come in between), in name order.
std::vector<std::string> clientLogTokens();
// Bounds every client log; a stat per file while they are small. When a
// bounding cut a file, the key record is pruned (pruneClientKeys).
void boundClientLogs();
// The drainer: bin/quorvelan-supervisor, whose command "drain-log <token>"
// runs drainClientLog.
std::string clientLogDrainer();
// Copies `in` to its end into the token's file (a BoundedAppender at
// kClientLogCap), each piece as soon as it comes, so that the page reads a
// client's latest words as it said them. Once the file is open it writes
// one byte to `ready` and closes it; when the token is none or the file
// cannot be opened it returns 1 at once without that byte. When the file
// was cut, the key record is pruned, at most once a minute. Returns 0 at
// the end of `in`.
int drainClientLog(std::string_view token, int in, int ready);

// The log of a node that is not in the node list and that nothing has
// written for this long goes (its older part included).
inline constexpr std::int64_t kUnlistedClientLogSeconds = 7 * 24 * 3600;
// Removes those logs: each whose token is not among `listed` (the node
// tokens of the node list and of the recorded clients) and whose file and
// older part were both last written kUnlistedClientLogSeconds or more
// before now. Returns how many nodes' logs went; the key record is pruned
// when any did.
std::size_t removeUnlistedClientLogs(const std::vector<std::string>& listed, std::int64_t now);

// Removes every client log and its older part; the first failure is
// returned, the rest are still removed. A missing directory is no error.
[[nodiscard]] base::Status removeClientLogs();

// The keys handed to clients, kept apart from the configuration: a client
// given a key the account no longer stores (the service changed it) still
// prints it ("Validation key <key> incorrect"), and its lines outlive the
// change, so every key a client was given is masked while any client log
// may still hold it. "npc_keys" in the data directory, mode 0600, one key a
// line ('%', controls and DEL as %XX), oldest first, at most 32; never read
// or written through a link; writers hold a lock on the file.
std::string clientKeysFile();
// Adds the key as the newest one (moved to the end when known).
void recordClientKey(std::string_view key);
std::vector<std::string> recordedClientKeys();
// Drops each key that no client log (its older part included) holds any
// more, but never the newest: the clients running now were given it and
// may print it at any time. A log that cannot be read keeps every key.
void pruneClientKeys();

}  // namespace runtime
