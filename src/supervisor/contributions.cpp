// What the page and the status view show of the supervisor, and the page's
// watchdog.
#include <string>
#include <vector>

#include "base/text.h"
#include "supervisor/control.h"
#include "supervisor/marks.h"
#include "supervisor/owner.h"
#include "supervisor/supervisor.h"
#include "tunnel/link_history.h"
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
  tunnel::HistoryView view = tunnel::viewNow();
  view.samplerRunning = supervisorRunning();
  view.stoppedNow = tunnel::stopMarked();
  page.History = tunnel::readLinkHistory(tunnel::historyPath(), view, current);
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
