// The network self-check: the tunnel client executable, name resolution of
// the service's site, the node list, every node's port, the selected
// sub-client's public addresses asked from the outside in
// (diagnostic/outside.h), the running tunnel processes and every recorded
// node's session, each a passed or failed line. It only reads.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "page/form.h"
#include "page/page.h"
#include "state/config.h"
#include "tunnel/link_state.h"

namespace diagnostic {

std::vector<page::DiagnosticResult> runDiagnostic(const state::Config& cfg);

// What kind of failure a check met, for the plain-words hint under its
// line; the line itself keeps the platform's own text.
enum class Trouble { none, nameResolution, refused, timedOut, unreachable, other };

struct ConnectResult {
  double seconds = 0;
  base::Status status;
  Trouble trouble = Trouble::none;
};
ConnectResult checkServerConnected(std::string_view address);
// The same check for several nodes at once: every connection starts
// together and each is bounded and timed by its own clock. The results are
// in the order of the addresses.
std::vector<ConnectResult> checkServersConnected(std::span<const std::string> addresses);
// "%.0f ms" of the elapsed seconds times 1000, halves to even.
std::string latencyText(double seconds);
// The hint under a failed node line: empty for a passed check and for a
// failure with no advice to give.
std::string troubleHint(Trouble trouble);
// The figure beside a node's line: its time when it connected, nothing
// when it did not (a failure's own text already says any time that counts).
std::string nodeLatency(const ConnectResult& result);

// What a line checked, so that its hint can be weighed against the others.
enum class Check { program, nameResolution, nodeList, node, publicAccess, process, session };
struct CheckedLine {
  page::DiagnosticResult line;
  Check check = Check::program;
  Trouble trouble = Trouble::none;
  std::string node;  // the node of a node or session line
};
// The hints of a whole run, read together: a node that timed out while
// another node answered is that node's trouble, not the owner's network;
// every node timing out while the name lookup and the node list work is
// an outbound block; a node list out of reach is put down to name
// resolution when that failed too, and not to it when it worked, and so is
// a public address whose name does not resolve. Every other hint stays the
// line's own.
std::vector<page::DiagnosticResult> weighHints(std::vector<CheckedLine> lines);
// The line above the lines: "全部正常", or "发现 N 项异常：" with the names
// of the first failed lines; empty for no lines.
std::string verdict(std::span<const page::DiagnosticResult> lines);
// The verdict and every line as plain text to copy (result, name, message,
// latency, hint), each secret given masked.
std::string resultText(std::span<const page::DiagnosticResult> lines, const std::vector<std::string>& secrets);

// The line for one recorded node's session, "会话 <node>": passed when the
// session works; else what stands in its way (a refused key, a node that
// has not answered for 30 s or more while the client holds its connection,
// a client that does not run, the client's own latest failure), with a
// next step for the owner.
page::DiagnosticResult sessionLine(const tunnel::NodeLink& link);
// The same line with what kind of failure it met.
CheckedLine checkSession(const tunnel::NodeLink& link);

// The self-check's lines at the Unix second now: a repeat within 10 s of a
// run in the same situation (account, sub-client, node, and every client's
// session as the page sees it) gives that run's lines, kept in the data
// directory's "diagnostic_last", rather than running again.
std::vector<page::DiagnosticResult> diagnoseOrRepeat(const state::Config& cfg, std::int64_t now);
// The self-check action: diagnoseOrRepeat now, with its verdict and its
// text to copy.
void actionDiagnose(const page::Form& form, const state::Config& cfg, page::PageData& page);
// The self-check's part of an account switch: its last run names the
// account's nodes.
[[nodiscard]] base::Status forgetLastRun();

}  // namespace diagnostic
