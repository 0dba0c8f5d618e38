// The live link of each recorded tunnel node: whether its client's session
// works, not merely whether a client runs or a socket exists. The real
// client never exits for a failure and leaves the connections of failed
// attempts open (a refused key, a timed-out handshake, the old connection
// after a partition), so neither its process nor an open connection proves
// anything.
//
// For every pid file in npc_pids: "down" when no client of ours runs for it
// (the identity test of process.h); "up" when the client's latest word in
// its own output (client_line.h) is not a failure or a fresh start, it
// holds an ESTABLISHED TCP connection to the node's port (for a node given
// as an IP literal the remote address must match too; a host name is never
// resolved here), and the freshest such connection received data within
// kSilentLimitMs (a working session receives the server's keep-alives every
// few seconds; a new connection counts from its establishment);
// "connecting" otherwise. The sockets and their tcp_info come from the
// kernel's socket diagnostics (netlink, a local query), or, without the
// silence, from /proc/net/tcp and /proc/net/tcp6 where that cannot be
// asked. The same tcp_info gives an up node's round trip (tcpi_rtt, what
// the kernel measured of the session's own traffic: no probe is sent).
// Everything read is readable by the clients' own user. Nothing here
// starts a process, sends a packet or fails: what cannot be read just finds
// no link.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "page/page.h"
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
  // While up: the kernel's smoothed round trip of the connection that
  // carries the session (tcpi_rtt, microseconds); -1 otherwise or unknown.
  std::int64_t rttUs = -1;
};

// Past this long without data from the node a session counts as broken:
// six of the server's keep-alives missed, well before the client's own
// ping time-out (60 s) says so.
inline constexpr std::int64_t kSilentLimitMs = 30'000;

// What one client shows of its session.
struct SessionEvidence {
  bool running = false;
  bool linked = false;          // an ESTABLISHED connection to the node
  std::int64_t silentMs = -1;   // the freshest such connection's silence; -1 unknown
  LineEvent lastEvent = LineEvent::none;  // its latest word (none: it said nothing to go by)
  Cause lastCause = Cause::none;
};
struct LinkVerdict {
  LinkState state = LinkState::down;
  Cause cause = Cause::none;
  int silentSeconds = -1;
};
LinkVerdict judgeSession(const SessionEvidence& evidence);

// Whole milliseconds of a round trip, rounded; -1 for an unknown one.
std::int64_t rttMillis(std::int64_t rttUs);

// The reason shown for a session that has heard nothing for that long.
std::string silenceReason(int seconds);

// The link of a process that passed the identity test, read only from a
// tree shaped like /proc: <procRoot>/<pid>/fd and <procRoot>/net/tcp{,6},
// by its sockets alone. A pid without a listable fd directory (it has gone)
// is down.
LinkState linkStateAt(const std::string& procRoot, pid_t pid, std::string_view node);
// The same for a live process, its sockets asked from the kernel.
LinkState linkStateOf(pid_t pid, std::string_view node);

// One ESTABLISHED TCP socket as the kernel's socket diagnostics tell it.
struct DiagSocket {
  unsigned long inode = 0;
  std::array<std::uint8_t, 16> remote{};  // an IPv4 peer as IPv4-mapped IPv6
  std::uint16_t remotePort = 0;
  // From its tcp_info; -1 where nothing told it (the text tables do not).
  std::int64_t silentMs = -1;  // since it last received data, or was established
  std::int64_t rttUs = -1;     // smoothed round trip (tcpi_rtt)
  std::int64_t rttVarUs = -1;  // its mean deviation (tcpi_rttvar)
};

enum class DiagAnswer { more, done, failed };
// One datagram of the kernel's answer to a SOCK_DIAG_BY_FAMILY dump: keeps
// the ESTABLISHED sockets whose inode is in `wanted` (sorted); done at the
// dump's end, failed at an error message. A message cut short is skipped.
DiagAnswer readDiagAnswer(std::string_view datagram, const std::vector<unsigned long>& wanted,
                          std::vector<DiagSocket>& out);

// The socket that carries a client's session with its node, among the
// rows whose inode is one of the client's (sorted): ESTABLISHED to the
// node's port (and address, for an IP literal), the one that received data
// most recently. The real client's first connection falls idle after the
// handshake and failed attempts or a partition leave stale ones open; its
// multiplexer hears the server's keep-alives every few seconds. Null when
// none goes to the node; the first match where no silence is known.
// Of two that heard the node in the same millisecond (just after a
// connect), the later made (the larger inode): the multiplexer.
const DiagSocket* sessionSocket(const std::vector<DiagSocket>& rows, std::string_view node,
                                const std::vector<unsigned long>& inodes);

// The nodes of the last start, as recorded in npc_nodes.
std::vector<std::string> recordedNodes();

// One entry per pid file, in file-name order. A pid file whose client is
// gone keeps only its token; it is named by the first of the recorded nodes
// and then of knownNodes with that token, or else by the token itself.
std::vector<NodeLink> recordedNodeLinks(const std::vector<std::string>& knownNodes);

// Page contribution: PageData::NodeLinks (empty when no tunnel is recorded,
// or when no sub-client is stored and the page shows no status section).
void fillNodeLinks(page::PageData& page);

}  // namespace tunnel
