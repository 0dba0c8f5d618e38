// The self-check from the outside in: the NAS asks its own public access
// addresses (the selected sub-client's HTTP and HTTPS address, as the
// account view shows them), so that the request goes out to the service's
// server and comes back in through the tunnel. Only an HTTP answer that
// came back that way says the NAS can be reached from the internet; a
// running client does not.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "page/page.h"
#include "service/login.h"

namespace diagnostic {

// How the request for a public address ended.
enum class Reach {
  answered,        // an HTTP answer came back through the tunnel
  nameNotFound,    // the address's name does not resolve
  nasUnreachable,  // the service's server answered but could not reach the NAS
  noAnswer,        // refused, or nothing within the limit
  certificate,     // HTTPS: untrusted, wrong name, expired
  other,
};

// What the transfer reported: curl's result code, the HTTP status of an
// answer (0 for none), the system's error number and curl's own text.
struct ReachOutcome {
  int curlCode = 0;
  long status = 0;
  long osErrno = 0;
  std::string detail;
};
Reach classifyReach(const ReachOutcome& outcome);

// One public address to ask: the text as the account view shows it, the
// scheme its line means when the text has none ("http" or "https").
struct AccessAddress {
  std::string text;
  std::string lineScheme;
};
// The selected sub-client's addresses in the answer (the merged list's
// entry whose decimal id is clientID), HTTP before HTTPS; blank ones left
// out, none for no such sub-client.
std::vector<AccessAddress> accessAddresses(const service::SmartDnsServersResponse& resp, std::string_view clientID);

// The address as a line may show it: a user:password@ and the values of
// its query given as "****".
std::string shownAddress(std::string_view text);

struct ReachResult {
  ReachOutcome outcome;
  Reach reach = Reach::other;
  double seconds = 0;
};
// Every address at once, each bounded by 5 s (and by what is left of the
// request's budget): a plain GET without cookies or credentials, no
// redirect followed, certificates verified as for the service's API.
std::vector<ReachResult> checkPublicAccess(std::span<const AccessAddress> addresses);

// The line "公网访问 <address>" for one address's result.
page::DiagnosticResult publicAccessLine(const AccessAddress& address, const ReachResult& result);

}  // namespace diagnostic
