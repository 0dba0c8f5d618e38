// Connecting and disconnecting the tunnel as a whole for the stored account:
// through the application's service script when it handles the command,
// otherwise directly through the tunnel processes layer. Also the page
// actions start, select_client and stop, and the page's connection state.
//
// Requests are separate processes. The direct start (from listing the running
// nodes to the last launch) and the direct stop hold an exclusive lock on
// npc.lock in the data directory, so two requests connecting at once cannot
// both launch a client for the same node and leave one unrecorded. The
// service script runs for at most 60 seconds; a script that hangs is killed
// with its process group and counts as failed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/form.h"
#include "frame/page.h"
#include "state/config.h"

namespace tunnel {

[[nodiscard]] base::Status startNpcByConfig(const state::Config& cfg);
void stopNpc();
[[nodiscard]] base::Status startNpcServers(const std::vector<std::string>& nodes, std::string_view key);
void stopNpcExcept(const std::vector<std::string>& nodes);

using IdentityFn = std::function<std::string(std::string_view)>;
std::vector<std::string> reconcileServerEndpoints(const std::vector<std::string>& wanted,
                                                  const std::vector<std::string>& running,
                                                  const IdentityFn& identity);
std::string serverEndpointIdentity(std::string_view address);
[[nodiscard]] base::Status invokeService(std::string_view command);

// The replaceable connect and disconnect references; page actions use only
// these.
extern base::Status (*startNpcByConfigFunc)(const state::Config& cfg);
extern void (*stopNpcFunc)();

void actionStart(const frame::Form& form, const state::Config& cfg, frame::PageData& page);
void actionSelectClient(const frame::Form& form, const state::Config& cfg, frame::PageData& page);
void actionStop(const frame::Form& form, const state::Config& cfg, frame::PageData& page);
// Page contribution: Status.
void fillStatus(frame::PageData& page);

// Test hooks, only tests call these.
//
// Replaces the system resolver behind serverEndpointIdentity: the function
// gets a host name and fills in its addresses as text (both families), or
// answers false when the name does not resolve. An empty function restores
// the system resolver (bounded by 2 seconds).
using ResolverFn = std::function<bool(std::string_view host, std::vector<std::string>& addresses)>;
void setResolverForTest(ResolverFn fn);
// Replaces the bound on one service script run (60 seconds); on the bound the
// script's process group is killed and the run counts as failed.
void setServiceTimeLimitForTest(std::chrono::milliseconds limit);

}  // namespace tunnel
