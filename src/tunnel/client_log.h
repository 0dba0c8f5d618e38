// The tunnel clients' own output, kept and shown: the file a client writes
// to (runtime/client_logs.h), what the page may show of it, the reason
// beside a node's row, and the read-only "运行日志" view with its download.
//
// A client line is shown as the client meant it (client_line.h): the real
// client colours its level and names its source line, which would only be
// noise, or raw escapes, in a page or a saved file. The reason is the cause
// first, in one Chinese sentence the owner can act on, then the client's
// words without the lead-in that would push the cause past the cut.
//
// Nothing the owner sees of a log carries a secret. The real client prints
// a refused key bare, so the key to mask is not only the stored one: every
// key a client was given is recorded (npc_keys) and masked while any log
// may hold it, and the argument forms ("Validation key <key>", "-vkey=<key>",
// "-vkey <key>") are masked whatever their value. A secret is masked as a
// whole token only, and not inside the client's own fixed wording: masking
// a short or common secret ("a", "tcp", "error") wherever those letters
// stand would draw "****" in places that tell the reader what it was.
// Every line shown is valid UTF-8 (invalid bytes as U+FFFD); C0 controls and
// DEL are drawn as their pictures (U+2400 ...), and the characters that
// would move or reorder text around them (C1 controls, U+2028/U+2029, the
// bidirectional embeddings, overrides, isolates and marks) as "<U+XXXX>",
// so a line can neither break the view nor carry escapes into a download.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "page/contract.h"
#include "state/config.h"
#include "tunnel/client_line.h"

namespace tunnel {

// Where a new client of the node writes: the write end of a pipe whose
// drainer (runtime::drainClientLog, a process of its own group that ends
// when every client holding the pipe has ended) has opened the node's file;
// without a drainer (it cannot be started, or did not open the file within
// 10 s: one activity-log line says why), the file itself, bounded first
// and opened to append to. Close-on-exec; the file mode 0640, its directory
// 0750.
[[nodiscard]] base::Result<int> openClientLog(std::string_view node);
std::string clientLogPath(std::string_view node);

// Bounds the client logs (a stat each while they are small) and removes
// those of nodes no longer in the node list (runtime::
// removeUnlistedClientLogs): the list is the last start's nodes, the
// stored node and every node with a pid file. While no start's nodes are
// recorded (after the owner's stop) none is removed.
void tidyClientLogs(const state::Config& cfg);

// What to mask, longest first, none empty: the stored connection key and
// password as stored and trimmed (the client is given the key trimmed),
// each in its percent-encoded, JSON-escaped and base64 forms too, and the
// keys recorded as handed to clients (runtime::recordedClientKeys).
std::vector<std::string> storedSecrets(const state::Config& cfg);
// Each secret (ASCII case-insensitive) where it stands as a whole token,
// and the value of each argument form, become "****". A token is a run of
// letters, digits, '_' and non-ASCII bytes, a number with its dots and
// colons (an address, a port, a version) counting as one run; an escape
// (%2F, \n, \u00e9) ends the token before it.
std::string maskSecrets(std::string_view line, const std::vector<std::string>& secrets);
// The line as it may be shown, cut to at most maxBytes bytes at a character
// boundary ("…" marks a cut); a "<U+XXXX>" is never cut.
std::string visibleLine(std::string_view line, std::size_t maxBytes);

// Whether a client's line reads as an error or a warning: its level
// marker decides when it has one ("[E]", "[W]", "[ERROR]", "[WARN]" ... as
// against "[I]", "[D]", "[INFO]" ...), wherever escapes and a call-site put
// it; a line without one counts when it holds one of the words error, warn,
// warning or fatal (any letter case) or tells of a failure (the
// multiplexer's "mux: ping time out"). The real client's answer to being
// stopped ("[W] stop...") is no problem.
bool readsAsProblem(std::string_view line);

// The last line of the node's output that reads as a problem, as
// "<cause sentence>：<text>" (the text alone when the line names no cause;
// readClientLine's text, so without time, level, call-site and lead-in),
// masked, visible and cut at 120 characters; empty when there is none.
std::string nodeReason(std::string_view node, const std::vector<std::string>& secrets);

// Page contribution: tidies the client logs (tidyClientLogs) and gives
// each node row that is not "up" its reason.
void fillNodeReasons(page::PageData& page);
// The reasons alone, no log bounded: for the read-only status view.
void fillNodeReasonsReadOnly(page::PageData& page);

// The "logs" view: a JSON document of the activity log's last 200 lines
// (its older part included) and each node's last 100 lines, at most
// kLogViewNodes nodes: those of the node list first, then the rest, each
// part the most recently written first; "more" counts the nodes left out.
// With the form field download non-empty, the whole of those files as one
// text file to save, the same nodes and a line for those left out. A client
// line is shown as cleanClientLine gives it (every word of the client's,
// lead-in included, only escapes and call-site gone); an activity line as
// written. Reads files only (after tidyClientLogs): no action, no service
// call.
inline constexpr std::size_t kLogViewNodes = 32;
void serveLogView(const page::Form& form, std::span<const page::ContributionFn> contributions, page::Response& resp);
// The same, each line also passed through alsoMask after the masking above:
// the secrets of a layer that builds on this one (the alert channels'),
// which the wiring hands in.
using LineMask = std::function<std::string(std::string_view)>;
void serveLogView(const page::Form& form, std::span<const page::ContributionFn> contributions, page::Response& resp,
                  const LineMask& alsoMask);

}  // namespace tunnel
