// The seams of the request cycle: which action runs for which name, which
// subsystems contribute to every page, in their fixed order, which of them
// to the read-only status view, and which keep files for the account.
#include "account/actions.h"
#include "account/expiry.h"
#include "diagnostic/diagnostic.h"
#include "diagnostic/dns.h"
#include "frame/request.h"
#include "frame/status_view.h"
#include "network/network.h"
#include "state/config.h"
#include "state/timestamps.h"
#include "supervisor/supervisor.h"
#include "tunnel/client_log.h"
#include "tunnel/connection.h"
#include "tunnel/link_state.h"
#include "tunnel/link_tone.h"

namespace frame {
namespace {

constexpr ActionEntry kActions[] = {
    {"login", account::actionLogin},
    {"switch_account", account::actionSwitchAccount},
    {"start", tunnel::actionStart},
    {"select_client", tunnel::actionSelectClient},
    {"stop", tunnel::actionStop},
    {"report", network::actionReport},
    {"diagnose", diagnostic::actionDiagnose},
    {"config_dns", diagnostic::actionConfigDNS},
};

constexpr ContributionFn kContributions[] = {
    account::fillAccountViewAndNetwork,  // the account view, then the network snapshot
    account::fillExpiryWarning,
    tunnel::fillStatus,
    tunnel::fillNodeLinks,
    tunnel::fillNodeReasons,
    tunnel::fillLinkTone,  // weighs the status by the node rows and their reasons
    supervisor::fillSupervision,
    supervisor::fillLinkHistory,
    state::fillTimes,
};

// The read-only status view: the same section from local files and the
// kernel only (no account view, no network snapshot, no watchdog start).
constexpr ContributionFn kStatusContributions[] = {
    tunnel::fillStatus,
    tunnel::fillNodeLinks,
    tunnel::fillNodeReasonsReadOnly,
    tunnel::fillLinkTone,
    supervisor::fillReconnectNote,
    supervisor::fillLinkHistory,
    state::fillTimes,
};

// What an account switch clears, each subsystem its own files. The
// configuration goes first: from then on no start finds the account.
constexpr AccountFilesFn kAccountFileOwners[] = {
    state::clearAccountFiles,       // config.json, its temporary and mark, the time files
    tunnel::clearAccountFiles,      // pid files, npc_nodes, link history, client logs and keys
    supervisor::clearAccountFiles,  // the refused-login and refused-key notes
};

constexpr ViewEntry kViews[] = {
    {"logs", tunnel::serveLogView},
    {"status", serveStatusView},
};

}  // namespace

std::span<const ActionEntry> actionTable() { return kActions; }
std::span<const ViewEntry> viewTable() { return kViews; }
std::span<const ContributionFn> pageContributions() { return kContributions; }
std::span<const ContributionFn> statusContributions() { return kStatusContributions; }
std::span<const AccountFilesFn> accountFileOwners() { return kAccountFileOwners; }

base::Status forgetAccount() {
  base::Status first;
  for (AccountFilesFn clear : kAccountFileOwners) {
    if (base::Status st = clear(); !st && first) first = st;
  }
  return first;
}

}  // namespace frame
