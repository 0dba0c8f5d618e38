// The network self-check: the tunnel client executable, name resolution of
// the service's site, the node list, every node's port, the running tunnel
// processes and every recorded node's session, each a passed or failed
// line. It only reads.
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

// The line for one recorded node's session, "会话 <node>": passed when the
// session works; else what stands in its way (a refused key, a node that
// has not answered for 30 s or more while the client holds its connection,
// a client that does not run, the client's own latest failure), with a
// next step for the owner.
page::DiagnosticResult sessionLine(const tunnel::NodeLink& link);

// The self-check's lines at the Unix second now: a repeat within 10 s of a
// run in the same situation (account, sub-client, node, and every client's
// session as the page sees it) gives that run's lines, kept in the data
// directory's "diagnostic_last", rather than running again.
std::vector<page::DiagnosticResult> diagnoseOrRepeat(const state::Config& cfg, std::int64_t now);
// The self-check action: diagnoseOrRepeat now.
void actionDiagnose(const page::Form& form, const state::Config& cfg, page::PageData& page);
// The self-check's part of an account switch: its last run names the
// account's nodes.
[[nodiscard]] base::Status forgetLastRun();

}  // namespace diagnostic
