// What each node's link did while nobody watched the page: a history file,
// link_history in the data directory, and its reading for the page.
//
// The supervisor samples every node's link (link_state.h) every few seconds
// and appends a line when a node's state changes, plus its own events
// (reconnect tried, failed, login refused); the owner's stop and start are
// written by those actions. A line is "<unix seconds>\t<kind>\t<text>\n",
// appended with one write() under O_APPEND, so concurrent writers never mix
// lines. Kinds:
//   up, connecting, down, gone <node>   a node's state; gone: no longer run
//   sampling <seconds>                  a sampler began, at that interval
//   sampling-end                        it ended in order
//   gap <unix seconds>                  it was not sampling since then
//                                       (the machine slept, the process
//                                       stood still)
//   reconnect, reconnect-failed <why>, login-refused, stop, start
// A sampler also restates an unchanged node every kRefreshSeconds: without
// it a stable link could not be told from a sampler that died.
//
// Reading never fails: a torn or unknown line, one in the future or older
// than the line before it is skipped. A node's state counts only where a
// sample shows it; everything else is "unknown" (or "stopped" while the
// owner's stop lasts), never "up". Only the tail of the file is read: the
// window plus what decides the state at its start.
//
// The file is bounded: over kCompactBytes the sampler rewrites it to the
// last kKeepSeconds (a temporary file, fsync, rename) under an exclusive
// lock on link_history.lock, which every append holds shared, so no line
// is lost to the rewrite.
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
inline constexpr std::size_t kCompactBytes = 256 * 1024;

std::string historyPath();

// Appends one line; control characters in text become blanks and a long
// text is cut at a character boundary. Errors are ignored: a history is
// never a reason for anything else to fail.
void appendHistoryAt(const std::string& path, std::int64_t t, std::string_view kind, std::string_view text = {});
// The same to the data directory's file, stamped now.
void recordHistory(std::string_view kind, std::string_view text = {});

// Removes the history file and a rewrite's leftover temporary under the
// exclusive lock, so that a rewrite under way cannot put the file back; the
// lock file stays, as a waiter may hold it. The first failure other than
// "does not exist".
[[nodiscard]] base::Status clearHistory(const std::string& path);

// Rewrites the file to its lines of the last kKeepSeconds when it is larger
// than limit. Nothing happens to a smaller file.
[[nodiscard]] base::Status compactHistory(const std::string& path, std::int64_t now,
                                          std::size_t limit = kCompactBytes);

struct HistoryView {
  std::int64_t now = 0;
  std::int64_t span = kHistoryWindow;
  bool samplerRunning = false;  // a supervisor holds its lock now
  bool stoppedNow = false;      // the owner's stop mark is set now
};

// The window [now - span, now) from history text, one entry per node: the
// nodes of currentNodes first, in that order, then every other node with a
// recorded state in the window, in the order of their first line.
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
  LinkSampler(std::string path, std::int64_t intervalSeconds, Observe observe);
  void begin(std::int64_t now);
  void sample(std::int64_t now);
  void end(std::int64_t now);

 private:
  struct Known {
    LinkState state = LinkState::down;
    std::int64_t written = 0;
  };
  std::string path_;
  std::int64_t interval_;
  Observe observe_;
  std::map<std::string, Known> known_;
  std::int64_t lastSample_ = 0;
  std::int64_t lastCompaction_ = 0;
};

}  // namespace tunnel
