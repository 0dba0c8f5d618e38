// The tunnel clients' own output, kept and shown: the file a client writes
// to (runtime/client_logs.h), what the page may show of it, the reason
// beside a node's row, and the read-only "运行日志" view with its download.
//
// Nothing the owner sees of a log carries a stored secret: every
// occurrence of the stored connection key and password, whatever surrounds
// it, and the value of any "-vkey=" argument a client echoes become "****".
// Every line shown is valid UTF-8 (invalid bytes as U+FFFD) with its
// control characters drawn as visible pictures (U+2400 ...), so a line can
// neither break the view nor carry terminal escapes into a download.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/form.h"
#include "frame/page.h"
#include "frame/request.h"
#include "state/config.h"

namespace tunnel {

// The node's file, bounded first, opened for a new client to append to
// (close-on-exec, mode 0640, its directory 0750).
[[nodiscard]] base::Result<int> openClientLog(std::string_view node);
std::string clientLogPath(std::string_view node);

// The stored connection key and password, longest first; empty ones are left out.
std::vector<std::string> storedSecrets(const state::Config& cfg);
std::string maskSecrets(std::string_view line, const std::vector<std::string>& secrets);
// The line as it may be shown, cut to at most maxBytes bytes at a character
// boundary ("…" marks a cut).
std::string visibleLine(std::string_view line, std::size_t maxBytes);

// A line's leading time ("[2024-03-05 07:08:09]", "2024/03/05 07:08:09.123",
// "2024-03-05T07:08:09"), written as a time text, and the rest; no time
// leaves the line whole.
struct TimedLine {
  std::string time;
  std::string text;
};
TimedLine splitTime(std::string_view line);

// Whether a client's line reads as an error or a warning: its level
// marker decides when it has one ("[E]", "[W]", "[ERROR]", "[WARN]" ... as
// against "[I]", "[D]", "[INFO]" ...); a line without one counts when it
// holds one of the words error, warn, warning or fatal (any letter case).
bool readsAsProblem(std::string_view line);

// The last line of the node's output that reads as a problem, without its
// time, masked, visible and cut at 120 characters; empty when there is none.
std::string nodeReason(std::string_view node, const std::vector<std::string>& secrets);

// Page contribution: bounds the client logs (a stat each while they are
// small) and gives each node row that is not "up" its reason.
void fillNodeReasons(frame::PageData& page);
// The reasons alone, no log bounded: for the read-only status view.
void fillNodeReasonsReadOnly(frame::PageData& page);

// The "logs" view: a JSON document of the activity log's last 200 lines
// (its older part included) and each node's last 100 lines; with the form
// field download non-empty, the whole of those files as one text file to
// save. Reads files only: no action, no service call.
void serveLogView(const frame::Form& form, frame::Response& resp);

}  // namespace tunnel
