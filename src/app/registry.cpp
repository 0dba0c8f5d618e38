#include "app/registry.h"

#include "account/actions.h"
#include "alert/actions.h"
#include "alert/store.h"
#include "account/expiry.h"
#include "account/view_cache.h"
#include "diagnostic/diagnostic.h"
#include "diagnostic/dns.h"
#include "frame/status_view.h"
#include "network/network.h"
#include "state/config.h"
#include "state/timestamps.h"
#include "supervisor/supervisor.h"
#include "tunnel/client_log.h"
#include "supervisor/owner.h"
#include "tunnel/start.h"
#include "tunnel/link_state.h"
#include "tunnel/link_tone.h"
#include "tunnel/presence.h"

namespace app {
namespace {

using page::AccountFilesFn;
using page::ActionEntry;
using page::ContributionFn;
using page::ViewEntry;

void actionSwitchAccount(const page::Form&, const state::Config&, page::PageData& page);

// The log view masks the alert channels' secrets too: the tunnel layer
// knows nothing of them.
void serveLogs(const page::Form& form, std::span<const ContributionFn> contributions, page::Response& resp) {
  const alert::SecretMask mask;
  tunnel::serveLogView(form, contributions, resp, [&mask](std::string_view line) { return mask(line); });
}

// What an account switch clears, each subsystem its own files. The
// configuration goes first: from then on no start finds the account.
constexpr AccountFilesFn kAccountFileOwners[] = {
    state::clearAccountFiles,       // config.json, its temporary and mark, the time files
    tunnel::clearAccountFiles,      // pid files, npc_nodes and names, link history, client logs and keys
    supervisor::clearAccountFiles,  // the refused-login and refused-key notes
    account::forgetView,            // the account view kept for reuse
    diagnostic::forgetLastRun,      // the self-check's last lines
};

constexpr ActionEntry kActions[] = {
    {"login", account::actionLogin},
    {"switch_account", actionSwitchAccount},
    {"start", supervisor::actionStart},
    {"select_client", supervisor::actionSelectClient},
    {"stop", supervisor::actionStop},
    {"save_settings", supervisor::actionSaveSettings},
    {"report", network::actionReport},
    {"diagnose", diagnostic::actionDiagnose},
    {"config_dns", diagnostic::actionConfigDNS},
    {"alert_add", alert::actionAdd},
    {"alert_remove", alert::actionRemove},
    {"alert_test", alert::actionTest},
    {"alert_events", alert::actionEvents},
};

constexpr ContributionFn kContributions[] = {
    account::fillAccountViewAndNetwork,  // the account view, then the network snapshot
    account::fillExpiryWarning,
    tunnel::fillNodeLinks,  // first: the status reads its clients off the rows
    supervisor::fillStatus,
    tunnel::fillNodeReasons,
    tunnel::fillLinkTone,  // weighs the status by the node rows and their reasons
    supervisor::fillSupervision,
    supervisor::fillLinkHistory,
    supervisor::fillTimes,
    tunnel::fillPresence,  // the badge's word and the duration box, by the nodes and their history
    supervisor::fillServiceView,  // the service's connection flag beside the nodes, noted when asked
    alert::fillAlerts,     // the alert channels, never their secrets, and the event switches
};

// The read-only status view: the same section from local files and the
// kernel only (no account view, no network snapshot, no watchdog start).
constexpr ContributionFn kStatusContributions[] = {
    tunnel::fillNodeLinks,
    supervisor::fillStatus,
    tunnel::fillNodeReasonsReadOnly,
    tunnel::fillLinkTone,
    supervisor::fillReconnectNote,
    supervisor::fillLinkHistory,
    supervisor::fillTimes,
    tunnel::fillPresence,  // the badge's word and the duration box, by the nodes and their history
    supervisor::fillServiceView,  // the service's flag as last noted: read only
};

constexpr ViewEntry kViews[] = {
    {"logs", serveLogs},
    {"status", frame::serveStatusView, kStatusContributions},
};

void actionSwitchAccount(const page::Form&, const state::Config&, page::PageData& page) {
  account::switchAccount(kAccountFileOwners, page);
}

}  // namespace

frame::RequestTables requestTables() { return {kActions, kContributions, kViews}; }
std::span<const AccountFilesFn> accountFileOwners() { return kAccountFileOwners; }

}  // namespace app
