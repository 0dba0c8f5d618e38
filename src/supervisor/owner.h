// The owner's connect and stop, the page actions that run them (start,
// select_client, stop), and what the page shows of them: whether a client
// runs and the times of the last connect, disconnect and report.
//
// Every change of the tunnel happens under the tunnel lock
// (tunnel/start.h); the owner's stop mark (tunnel/stop_mark.h) decides
// between a stop and a start that overlap.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "page/contract.h"
#include "state/config.h"

namespace supervisor {

// The owner's connect. It takes its start ticket (stop_mark.h) first, asks
// the service, applies the record's own choices (sub-client, flags) and the
// fetched key and primary node to config.json as stored at that moment (not
// at all when it holds another account by then), lifts the owner's stop
// mark itself, then runs the service script's "connect"; when that fails,
// starts the nodes as tunnel::startNodesForAccount does. A stop that came after the
// ticket makes it launch nothing and fail with "连接已被停止" (kind
// stoppedMeanwhile). When only some nodes started it records the connect
// time and fails with "已启动 1/2 个节点：" and the failed nodes' entries
// (kind partialStart). Tells how many nodes it connected.
[[nodiscard]] base::Result<std::size_t> startNpcByConfig(const state::Config& cfg);
// The owner's stop, whatever the service script can do: the script's
// "stop" first; then, under the lock, it raises the stop generation and sets
// the owner's stop mark; then it ends the supervisor itself, then every
// client (escalating to SIGKILL), and records the disconnect time. A start
// that began after the stop and lifted it meanwhile keeps its supervisor
// and clients. Fails only when the mark could not be saved: everything is
// stopped all the same, but the stop may not survive a restart.
[[nodiscard]] base::Status stopNpc();
// Whether this process ran an owner's stop: nothing in that request may
// start a supervisor.
bool ownerStoppedInThisProcess();
// The replaceable connect and disconnect references; page actions use only
// these.
extern base::Result<std::size_t> (*startNpcByConfigFunc)(const state::Config& cfg);
extern base::Status (*stopNpcFunc)();

void actionStart(const page::Form& form, const state::Config& cfg, page::PageData& page);
void actionSelectClient(const page::Form& form, const state::Config& cfg, page::PageData& page);
void actionStop(const page::Form& form, const state::Config& cfg, page::PageData& page);
// The two boxes, saved when the owner ticks or unticks one: the boot start
// reads auto_start, a running supervisor ends by itself once auto_daemon is
// off, and the page's watchdog starts one once it is on again.
void actionSaveSettings(const page::Form& form, const state::Config& cfg, page::PageData& page);
// Page contribution: Status.
void fillStatus(page::PageData& page);

// Page contribution: ConnectStartUnix, ConnectDuration, DisconnectTime,
// ReportTime.
void fillTimes(page::PageData& page);

}  // namespace supervisor
