// The live link of each recorded tunnel node, as the kernel sees the
// client's own sockets. A client that runs but cannot reach its node (a wrong
// key, a node that is down, a network that changed) is not a connection, and
// the page says so per node.
//
// For every pid file in npc_pids: "down" when no client of ours runs for it
// (the identity test of process.h); "up" when that process holds an
// ESTABLISHED TCP connection to the node's port, found by matching the
// socket inodes of /proc/<pid>/fd against the kernel's TCP sockets (for a
// node given as an IP literal the remote address must match too; a host name
// is never resolved here, so only its port counts); "connecting" otherwise.
// The sockets come from the kernel's socket diagnostics (netlink, a local
// query), or from /proc/net/tcp and /proc/net/tcp6 where that cannot be
// asked. Everything read is readable by the clients' own user. Nothing here
// starts a process, sends a packet or fails: what cannot be read just finds
// no link.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "frame/page.h"
#include "tunnel/client_line.h"

namespace tunnel {

enum class LinkState { down, connecting, up };

// "down", "connecting", "up": the page's data-link values.
std::string_view linkStateName(LinkState state);

struct NodeLink {
  std::string node;  // the -server= argument, or a known address for its token
  LinkState state = LinkState::down;
  pid_t pid = 0;  // the live client; 0 when none runs
  // While not up: why, as the client's latest failure line says (keyRefused
  // for a refused key); none when it said nothing yet.
  Cause cause = Cause::none;
  // Seconds since the client's freshest connection to the node last
  // received data; -1 when it holds no open connection to the node.
  int silentSeconds = -1;
};

// The link of a process that passed the identity test, read only from a
// tree shaped like /proc: <procRoot>/<pid>/fd and <procRoot>/net/tcp{,6}. A
// pid without a listable fd directory (it has gone) is down.
LinkState linkStateAt(const std::string& procRoot, pid_t pid, std::string_view node);
// The same for a live process, its sockets asked from the kernel.
LinkState linkStateOf(pid_t pid, std::string_view node);

// One entry per pid file, in file-name order. A pid file whose client is
// gone keeps only its token; it is named by the first of knownNodes with
// that token, or else by the token itself.
std::vector<NodeLink> recordedNodeLinks(const std::vector<std::string>& knownNodes);

// Page contribution: PageData::NodeLinks (empty when no tunnel is recorded,
// or when no sub-client is stored and the page shows no status section).
void fillNodeLinks(frame::PageData& page);

}  // namespace tunnel
