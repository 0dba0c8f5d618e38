// What the page and the status view show of the supervisor, and the page's
// watchdog.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "supervisor/control.h"
#include "supervisor/marks.h"
#include "supervisor/owner.h"
#include "supervisor/supervisor.h"
#include "tunnel/link_history.h"
#include "tunnel/service_view.h"
#include "tunnel/stop_mark.h"

namespace supervisor {

void fillReconnectNote(page::PageData& page) {
  if (refusedNoted()) {
    page.ReconnectNote = std::string(kRefusedNote);
  } else if (keyRefusedNoted()) {
    page.ReconnectNote = std::string(kKeyRefusedNote);
  }
}

void fillLinkHistory(page::PageData& page) {
  // Like the node rows, shown only beside a stored sub-client.
  if (page.Config.ClientID.empty()) return;
  std::vector<std::string> current;
  for (const page::NodeLinkInfo& link : page.NodeLinks) current.push_back(link.Node);
  tunnel::HistoryView view = tunnel::endAtMinute(tunnel::viewNow());
  view.samplerRunning = supervisorRunning();
  view.stoppedNow = tunnel::stopMarked();
  page.History = tunnel::readLinkHistory(tunnel::historyPath(), view, current);
}

bool tunnelWanted(const state::Config& cfg) { return accountStored(cfg) && !haltMarked() && !tunnel::stopMarked(); }

void fillServiceView(page::PageData& page) {
  // Without a stored password nothing asks the service: nothing to show.
  if (page.Config.ClientID.empty() || page.Config.Password.empty()) return;
  const bool nasUp = std::any_of(page.NodeLinks.begin(), page.NodeLinks.end(),
                                 [](const page::NodeLinkInfo& l) { return l.Link == "up"; });
  const bool wanted = tunnelWanted(page.Config);
  const std::int64_t now = base::nowUnix();
  tunnel::ServiceViewState state;
  if (page.ServiceView.Asked.empty()) {
    state = tunnel::readServiceView();
  } else {
    tunnel::ServiceObservation o;
    o.now = now;
    o.client = std::string(base::trim(page.Config.ClientID));
    o.flag = page.ServiceView.Asked == "connected"       ? service::ConnectFlag::connected
             : page.ServiceView.Asked == "not-connected" ? service::ConnectFlag::notConnected
                                                         : service::ConnectFlag::unknown;
    o.nasUp = nasUp;
    o.wanted = wanted;
    state = tunnel::noteServiceObservation(o);
  }
  std::string asked = std::move(page.ServiceView.Asked);
  page.ServiceView = tunnel::serviceViewShown(state, now, page.Config.ClientID, nasUp, wanted,
                                              tunnel::serviceViewCurrentSeconds());
  page.ServiceView.Asked = std::move(asked);
}

void fillSupervision(page::PageData& page) {
  fillReconnectNote(page);
  // The owner has just stopped the tunnel; should the mark be missing (a
  // volume out of inodes), this request must not undo the stop itself.
  if (supervisor::ownerStoppedInThisProcess()) return;
  if (supervisorRunning()) return;
  if (shouldSupervise(page.Config) && appEnabled()) watchdog();
}

}  // namespace supervisor
