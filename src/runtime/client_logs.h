// Where the tunnel clients' own output is kept: one file per node,
// npc_logs/npc_<node token>.log in the data directory, bounded in place
// (bounded_file.h) with its older part in "<file>.1". The files outlive a
// stop, so that the owner can read why a client ended; they belong to the
// account and go with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace frame {

// Past this a client's file is cut back; with its older part a node keeps
// about twice this.
inline constexpr off_t kClientLogCap = 256 * 1024;

std::string clientLogDir();
std::string clientLogFile(std::string_view token);
// The node token of a client log's path, or empty when it is none.
std::string clientLogToken(std::string_view path);
// The current files (not their older parts), in name order.
std::vector<std::string> clientLogFiles();
// Bounds every client log; a stat per file while they are small.
void boundClientLogs();
// Removes every client log and its older part; the first failure is
// returned, the rest are still removed. A missing directory is no error.
[[nodiscard]] base::Status removeClientLogs();

}  // namespace frame
