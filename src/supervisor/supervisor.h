// The supervisor: the one resident process of the application. The program
// is a CGI program that exits after every request, so something has to
// notice when a tunnel client dies and bring the tunnel back ("断线自动重连").
// It runs as bin/quorvelan-supervisor, built from the same library as the
// program, and is started and ended through scripts/service, which hands
// every command to that executable:
//
//   connect   (the program, before it launches the clients of a connect,
//             after it lifted the owner's stop mark) clears the refused-login
//             note, makes sure one supervisor runs while auto_daemon is on
//             (or ends it when off); a stop mark set by then belongs to a
//             newer stop, and the command starts nothing. Exit status 3, "not
//             handled": the program launches the clients itself.
//   stop      (the program, when the owner stops) sets the stop mark and ends
//             the supervisor, a reconnect under way included, within 2 s;
//             exit status 3: the program stops the clients itself.
//   boot      (application start) clears the halt mark and connects as the
//             stored settings say.
//   halt      (application stop, upgrade, uninstall) sets the halt mark, then
//             ends every supervisor and client of the installation (found by
//             executable, deleted or replaced ones included, and as the
//             holder of supervisor.lock, not only through the pid files),
//             without the owner's stop mark.
//   watchdog  (application status, polled) starts a supervisor when one
//             should run and none does.
//   supervise <mode>  the supervisor itself (internal).
//   drain-log <token>  the small process between a tunnel client and its
//             node's log (internal; runtime::drainClientLog): it runs until
//             the client ends, whether or not a supervisor runs.
//
// A supervisor reconnects the way a page connect does (fresh node list and
// key from the service), or, with no password stored or the service out of
// reach, restarts the nodes of the last start with the stored key. Every
// reconnect is a request of its own: a fresh request budget, every API base
// asked again. A login the service refuses is not bypassed with the recorded
// key, also not while the service is out of reach: it is logged once and
// shown on the page until a login succeeds (a reconnect with the stored
// password, or the owner's).
//
// The watchdog (status poll, page view) decides under service.lock, taken
// without waiting, and holds it until the supervisor it started holds
// supervisor.lock: simultaneous views start one. It starts none while the
// halt mark is set. A supervisor ends itself at its next look when the halt
// mark is set, or when the application it started under is no longer
// enabled.
//
// Files in the data directory: supervisor.lock (held by the supervisor for
// its whole life; free means none runs), service.lock (connect, stop, boot,
// halt and the watchdog decide one after the other), supervisor.pid,
// reconnect_refused (the page's note), key_refused (the note that the
// nodes kept refusing the service's key), app_halted (the halt mark: halt sets
// it, boot clears it; it holds the boot id and no longer counts after a
// restart of the NAS) and the owner's stop mark (tunnel/stop_mark.h).
//
// While it runs it samples the nodes' links every 5 s into the link history
// (tunnel/link_history.h). A live client is no proof of a tunnel: one whose
// node refused its key, or that has had no working session for 3 minutes
// (it may be stuck in a SYN time-out, or its node froze), is ended and the
// tunnel reconnected with a fresh node list and key, under the same
// back-off. When the nodes refuse the key after kKeyRefusalAttempts fresh
// fetches in a row, it writes key_refused and stops trying until the owner
// connects or a session works again.
//
// QUORVELAN_SUPERVISE_INTERVAL, _BACKOFF_MAX, _STABLE, _REQUEST_BUDGET and
// _STUCK (seconds, fractions allowed; defaults 30, 600, 120, 50, 180) and
// QUORVELAN_SAMPLE_INTERVAL (default 5) exist for tests.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "frame/page.h"
#include "state/config.h"

namespace supervisor {

// The executable's commands; the exit status of the process.
int runCommand(std::span<char* const> args);

// Ends a running supervisor of this installation (and its process group),
// escalating to SIGKILL, under the same lock as the commands, unless `keep`
// answers true under that lock (a newer start has lifted the stop); for the
// program's own stop, which must not depend on the service script running.
void endSupervisorUnless(const std::function<bool()>& keep);

// Page contribution: the refused-login note, and the page's watchdog, which
// costs a page view one non-blocking lock probe while a supervisor runs.
void fillSupervision(frame::PageData& page);
// The refused-login note alone: what the read-only status view shows.
void fillReconnectNote(frame::PageData& page);
// Page contribution: History, from the link history's last day (after the
// node rows, whose nodes come first). Reads files and probes a lock only.
void fillLinkHistory(frame::PageData& page);

// The supervisor's part of an account switch, run after the supervisor was
// ended: the refused-login and refused-key notes. The halt mark and the
// application's marks stay: they are the application's. The first failure
// other than "does not exist" after both removals were tried.
[[nodiscard]] base::Status clearAccountFiles();

// The note shown beside the connection state while set.
inline constexpr std::string_view kRefusedNote = "自动重连失败：账号或密码错误";
// Shown once the nodes refused every key the service handed out, several
// fetches in a row: the supervisor stops asking until the owner connects.
inline constexpr std::string_view kKeyRefusedNote =
    "连接密钥被拒绝，已停止自动重连：请重新登录以获取新的连接密钥，或到服务网站检查该子客户端是否有效";

}  // namespace supervisor
