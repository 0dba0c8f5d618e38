// The two seams of the request cycle: which action runs for which name, and
// which subsystems contribute to every page, in their fixed order.
#include "account/actions.h"
#include "account/expiry.h"
#include "diagnostic/diagnostic.h"
#include "diagnostic/dns.h"
#include "frame/request.h"
#include "network/network.h"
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
    state::fillTimes,
};

constexpr ViewEntry kViews[] = {
    {"logs", tunnel::serveLogView},
};

}  // namespace

std::span<const ActionEntry> actionTable() { return kActions; }
std::span<const ViewEntry> viewTable() { return kViews; }
std::span<const ContributionFn> pageContributions() { return kContributions; }

}  // namespace frame
