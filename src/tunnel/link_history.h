// What each node's link did while nobody watched the page: a history file,
// link_history in the data directory, and its reading for the page.
//
// The supervisor samples every node's link (link_state.h) every few seconds
// and appends a line when a node's state changes, plus its own events
// (reconnect tried, failed, login refused); the owner's stop and start are
// written by those actions. Nothing is written while nothing changes, so
// that the disks of an idle NAS may sleep.
//
// A line is "<stamp>\t<kind>\t<text>\n". The stamp is "<unix seconds>" (as
// older versions wrote it) or "<unix seconds>+<boot>:<boot seconds>": the
// first 8 hex digits of the kernel's boot id and CLOCK_BOOTTIME, which no
// clock step moves. The lines stand in the order they were written; the
// reader places the lines of the running boot by their boot seconds, and
// every other line at its wall time but never after the line that follows
// it, so that a clock stepped back or forward cannot reorder or hide what
// was written. Kinds:
//   up, connecting, down, gone <node>   a node's state; gone: no longer run
//   sampling <seconds>                  a sampler began, at that interval
//   sampling-end                        it ended in order
//   gap <stamp>                         it was not sampling since then
//                                       (the machine slept, the process
//                                       stood still, or a sampler before it
//                                       died: its last heartbeat)
//   cause <cause> <node>                why a node is not up, as its
//                                       client said (client_line.h's Cause:
//                                       key-refused, timed-out ...); written
//                                       with the state line, or alone when
//                                       the cause changes and the bucket has
//                                       room
//   reconnect <why>                     the supervisor restarts the clients
//   reconnected, reconnect-failed <why> how that attempt ended (a
//                                       reconnect-failed that follows no
//                                       attempt: it gave up retrying)
//   login-refused, stop, start
//   alert <what>                        the owner was told of a drop
//   service-mismatch <side> <seconds>   the service's connection flag and
//                                       the NAS have disagreed that long
//                                       (service_view.h): nas-up, a node is
//                                       up and the service says not
//                                       connected; nas-down, the reverse
//   service-agreed <side> <seconds>     that disagreement ended after so
//                                       long
//   flapping <n> <drops> <up> <longest> <worst> <node>
//                                       a node that changed more than a day
//                                       may hold: since its last line it
//                                       changed n times, fell from up
//                                       `drops` times, was up `up` seconds,
//                                       its longest outage `longest` seconds,
//                                       and its worst state was `worst`
//   rtt <ms> <age> <node>               a node's round trip over five
//                                       minutes of its session (the median
//                                       of its samples, link_state.h), from
//                                       `age` seconds (boot clock) before
//                                       the line on
// Older files also restate each unchanged node every kRefreshSeconds; a
// state of such a line lasts at most that long past it. Older readers skip
// the kinds they do not know, and so does this one.
//
// Where the sampler writes that a node fell from up, came back, or flapped
// through a bucket, it also writes one line in the activity log (in the
// owner's language, as the page shows it).
//
// The round trips wait in the run directory until the disk is awake
// anyway. The sampler takes one figure per node and kRttSeconds of its
// samples while it is up, keeps these figures in link_rtt.pending beside
// the heartbeat (same line form, age 0, stamped when measured) and appends
// them as rtt lines only with lines it writes for another reason (a state,
// a cause, a gap, a sampling line, sampling-end, and so the daily purge),
// or when the oldest has waited kRttHoldSeconds. A steady tunnel thus
// costs the disk four writes a day instead of one per five minutes; a
// power loss costs at most those hours of round trips, never a state. The
// reader takes both files; a figure no newer than the node's last one read
// is a repeat (a sampler killed between its append and emptying the
// pending file leaves the figures to the next one, which writes them
// again). Each rtt line is stamped when it is written, so that lines stay
// in the order of their stamps (the reader never moves one line for
// another's sake), and carries how long before that its figure was
// measured. The lines are pruned with the others: a node's day of them is
// about 15 KiB.
//
// A running sampler's liveness is its lock (supervisor.lock) and a
// heartbeat, link_sampler.alive, on a memory file system (the run
// directory, QUORVELAN_RUN_DIR, default /run/quorvelan), rewritten at each
// sample: "<session>\t<stamp>", the session being the stamp of its
// sampling line. A sampler that died leaves its heartbeat; the next one
// writes it down as a gap, and the reader takes it as the end of what was
// seen. A power loss takes the heartbeat with it: from the last line to the
// next sampling the record then reads "unknown", never "up".
//
// Appends take link_history.lock exclusively, start on a fresh line and are
// whole or absent: a write cut short (a full volume) is truncated away.
// Reading never fails: a torn or unknown line is skipped, and so is a line
// whose text holds a tab (two torn lines glued together). A node's state
// counts only where a sample shows it; everything else is "unknown" (or
// "stopped" while the owner's stop lasts), never "up". Only the tail of the
// file is read, at most kReadBytes: the window plus what decides the state
// at its start.
//
// The file is bounded: over kCompactBytes the sampler drops its oldest lines
// down to half of that, and at most once a day the lines older than
// kKeepSeconds; either way it keeps the lines that still decide a state (the
// running session's sampling line, each open node's last line, a stop that
// still lasts). Age is what the boot clocks measured between a line and the
// newest one, never the wall clock's say: a clock set far off drops nothing,
// and a line it cannot place is kept. The rewrite (a temporary file, fsync,
// rename) holds link_history.lock exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "page/page.h"
#include "tunnel/link_state.h"

namespace tunnel {

inline constexpr std::int64_t kSampleSeconds = 5;
inline constexpr std::int64_t kRefreshSeconds = 600;
inline constexpr std::int64_t kHistoryWindow = 86400;
inline constexpr std::int64_t kKeepSeconds = 7 * 86400;
inline constexpr std::size_t kCompactBytes = 1024 * 1024;
inline constexpr std::size_t kReadBytes = 1024 * 1024;
// A node writes at most this many lines per kFlapBucketSeconds; past it
// the bucket is summed up in one flapping line.
inline constexpr int kBucketLines = 4;
inline constexpr std::int64_t kFlapBucketSeconds = 300;
// A round trip figure per node and this long of up samples; the figures
// wait at most kRttHoldSeconds, and at most kRttPendingMax of them, in the
// run directory before they are written.
inline constexpr std::int64_t kRttSeconds = 300;
inline constexpr std::int64_t kRttHoldSeconds = 6 * 3600;
inline constexpr std::size_t kRttPendingMax = 1024;
// Bars of the page: the current nodes, then the newest others, this many at
// most; the rest are counted.
inline constexpr std::size_t kMaxHistoryNodes = 12;
// Events of the page's list, the newest; the rest are counted.
inline constexpr std::size_t kMaxHistoryEvents = 50;

// When a line was written. Without a boot part it is a line as older
// versions wrote it (and the implicit conversion writes one, for tests).
struct Stamp {
  std::int64_t wall = 0;
  std::string boot;        // the boot id's first 8 hex digits; empty: none
  std::int64_t mono = -1;  // CLOCK_BOOTTIME seconds in that boot; -1: none
  Stamp() = default;
  Stamp(std::int64_t w) : wall(w) {}  // NOLINT: a plain time is an old-style stamp
  Stamp(std::int64_t w, std::string b, std::int64_t m) : wall(w), boot(std::move(b)), mono(m) {}
};
// Now, with this boot's id (QUORVELAN_BOOT_ID_FILE, default the kernel's).
Stamp stampNow();
std::string stampText(const Stamp& s);

std::string historyPath();
// The heartbeat of the sampler: link_sampler.alive in the run directory.
std::string heartbeatPath();
// The round trips not yet written: link_rtt.pending beside the heartbeat;
// empty without one.
std::string pendingRttPath(const std::string& heartbeat = heartbeatPath());

// Appends one line; control characters in text become blanks and a long
// text is cut at a character boundary. Errors are ignored: a history is
// never a reason for anything else to fail.
void appendHistoryAt(const std::string& path, const Stamp& t, std::string_view kind, std::string_view text = {});
// The same to the data directory's file, stamped now.
void recordHistory(std::string_view kind, std::string_view text = {});

// Removes the history file and a rewrite's leftover temporary under the
// exclusive lock, so that a rewrite under way cannot put the file back; the
// lock file stays, as a waiter may hold it. The first failure other than
// "does not exist".
[[nodiscard]] base::Status clearHistory(const std::string& path);

// Over limit: drops the oldest lines until at most half of limit is left,
// and those older than kKeepSeconds; the lines that still decide a state
// stay. A rewrite thus writes no more than it removes. Nothing happens to a
// smaller file. The wall clock (`now`) plays no part.
[[nodiscard]] base::Status compactHistory(const std::string& path, std::int64_t now,
                                          std::size_t limit = kCompactBytes);
// Drops the lines older than kKeepSeconds (the same rules), whatever the
// size; nothing is written when none is.
[[nodiscard]] base::Status purgeHistory(const std::string& path);

// Removes the round trips not yet written (a sampler that died left them,
// naming the account's nodes); a sampler that runs writes its own at its end.
[[nodiscard]] base::Status forgetPendingRtt(const std::string& heartbeat = heartbeatPath());

struct HistoryView {
  std::int64_t now = 0;
  std::int64_t span = kHistoryWindow;
  bool samplerRunning = false;  // a supervisor holds its lock now
  bool stoppedNow = false;      // the owner's stop mark is set now
  // This boot and its clock now: lines stamped in it are placed by it.
  std::string boot{};
  std::int64_t nowMono = -1;
  // The sampler's heartbeat: its session and its last sample.
  std::string aliveSession{};
  Stamp lastAlive{};
  // The round trips the sampler has not written yet (link_rtt.pending).
  std::string pendingRtt{};
};
// A view of now: the clocks, this boot, the heartbeat and the pending
// round trips beside it; the caller sets
// samplerRunning and stoppedNow.
HistoryView viewNow(const std::string& heartbeat = heartbeatPath());
// The same view told as of the end of its minute: the window and what is
// counted up to its end move once a minute, not every second, so that two
// polls within a minute draw the same bars (and the status view can answer
// 304). The present stretch runs to the minute's end; the lines are placed
// as before. A view already on a whole minute is unchanged.
HistoryView endAtMinute(HistoryView view);

// The window [now - span, now) from history text, one entry per node: the
// nodes of currentNodes first, in that order, then the other nodes with a
// recorded state in the window, the most recently seen first, at most
// kMaxHistoryNodes in all (HiddenNodes counts the rest); and the window's
// events, newest first.
//
// A reconnect is the supervisor's restart of the clients (a "reconnect"
// line), not the client's own retry every few seconds within one process,
// which only its output tells. It succeeded when "reconnected" answers it,
// failed when "reconnect-failed" or "login-refused" does; files of older
// versions wrote nothing on success, so there a node's line after the
// attempt counts as one. An attempt that a stop or a new session cut off
// counts as neither.
page::LinkHistoryInfo summarizeHistory(std::string_view text, const HistoryView& view,
                                       const std::vector<std::string>& currentNodes);
// The same from the tail of the file.
page::LinkHistoryInfo readLinkHistory(const std::string& path, const HistoryView& view,
                                      const std::vector<std::string>& currentNodes);

// The supervisor's side: turns samples into lines. observe gives the links
// as they are now; the clock is passed in, so a test steps it.
class LinkSampler {
 public:
  using Observe = std::function<std::vector<NodeLink>()>;
  // Where its activity-log lines go; none given: runtime::writeLog.
  using Log = std::function<void(std::string_view)>;
  LinkSampler(std::string path, std::int64_t intervalSeconds, Observe observe,
              std::string heartbeat = heartbeatPath(), Log log = {});
  ~LinkSampler();
  LinkSampler(const LinkSampler&) = delete;
  LinkSampler& operator=(const LinkSampler&) = delete;
  void begin(const Stamp& now);
  void sample(const Stamp& now);
  void end(const Stamp& now);

 private:
  // A stretch held back from a full bucket, summed up as it goes.
  struct Tally {
    LinkState seen = LinkState::down;  // as last sampled
    Cause cause = Cause::none;         // as last sampled
    Stamp from, seenAt;
    std::int64_t changes = 0, drops = 0, up = 0, outage = 0, longest = 0;
    LinkState worst = LinkState::up;
    bool dropped = false;
    Stamp lastDrop;
    void add(std::int64_t seconds, LinkState now);
  };
  // What was last written of a node, and what its bucket holds back.
  struct Known {
    LinkState state = LinkState::down;  // as last written
    Cause cause = Cause::none;          // as last written
    Stamp writtenAt;
    std::int64_t bucket = -1;
    int lines = 0;  // written in that bucket
    bool holding = false;
    Tally held;
  };
  // What the activity log was last told of a node: across a gap too, so
  // that a drop while the sampler stood still is still told.
  struct Told {
    LinkState state = LinkState::down;
    bool out = false;  // a drop was told, and no recovery since
    Stamp outSince;
  };
  // The flapping line and the state line of a held-back stretch, summed up
  // to `to` (a gap's start, or now).
  std::string flush(const std::string& node, Known& k, const Stamp& to, const Stamp& now);
  // A node's state line, its cause line when not up, and the activity
  // log's word on a drop or a recovery.
  std::string stateLines(const std::string& node, LinkState state, Cause cause, const Stamp& now);
  void write(const std::string& lines);
  void beat(const Stamp& now);

  // The round trips, apart from the states: what a node's period of
  // kRttSeconds gathered, and the figures not yet written.
  struct RttPeriod {
    Stamp start;
    std::vector<std::int64_t> us;
  };
  struct RttFigure {
    Stamp at;
    std::int64_t ms = 0;
    std::string node;
  };
  void takeRtt(const std::vector<NodeLink>& links, const Stamp& now);
  // The rtt lines of the pending figures when the file is written anyway
  // (`writing`) or they have waited long enough; empty otherwise.
  std::string rttLines(const Stamp& now, bool writing) const;
  // After those lines were appended: nothing is pending any more.
  void rttWritten();
  // A sampler before this one left figures it never wrote.
  void adoptPendingRtt();
  void storePendingRtt();

  std::string path_;
  std::int64_t interval_;
  Observe observe_;
  std::string heartbeat_;
  int heartbeatFd_ = -1;
  std::string session_;
  Log log_;
  std::map<std::string, Known> known_;
  std::map<std::string, Told> told_;
  Stamp lastSample_;
  bool sampled_ = false;
  Stamp lastCompaction_;
  Stamp lastPurge_;
  bool compacted_ = false;
  bool purged_ = false;
  std::map<std::string, RttPeriod> rttPeriods_;
  std::vector<RttFigure> rttPending_;
  std::string rttPath_;
  int rttFd_ = -1;
};

}  // namespace tunnel
