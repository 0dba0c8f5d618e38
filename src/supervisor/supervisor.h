// The supervisor: the one resident process of the application. The program
// is a CGI program that exits after every request, so something has to
// notice when a tunnel client dies and bring the tunnel back ("断线自动重连").
// It runs as bin/quorvelan-supervisor, built from the same library, and is
// started and ended through scripts/service, which hands every command to
// runCommand: connect, stop, boot, halt, watchdog, supervise (itself) and
// drain-log (between a client and its log).
// ARCHITECTURE.md tells what each command does, the files they keep and the
// order of their locks. This header is what the rest of the program may ask
// of it: the commands, ending it for the owner's stop, and what the page
// shows of it.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "page/page.h"
#include "state/config.h"

namespace supervisor {

// The executable's commands; the exit status of the process.
int runCommand(std::span<char* const> args);

// Ends a running supervisor of this installation (and its process group),
// escalating to SIGKILL, under the same lock as the commands, unless `keep`
// answers true under that lock (a newer start has lifted the stop); for the
// program's own stop, which must not depend on the service script running.
void endSupervisorUnless(const std::function<bool()>& keep);

// The watchdog's decision, for a status poll or a page view: starts a
// supervisor when one should run and none does, never beside connect, stop,
// boot or halt (it takes service.lock without waiting).
void watchdog();

// Page contribution: the refused-login note, and the page's watchdog, which
// costs a page view one non-blocking lock probe while a supervisor runs.
void fillSupervision(page::PageData& page);
// The refused-login note alone: what the read-only status view shows.
void fillReconnectNote(page::PageData& page);
// Page contribution: History, from the link history's last day (after the
// node rows, whose nodes come first). Reads files and probes a lock only.
void fillLinkHistory(page::PageData& page);

// Whether the tunnel should run: an account is stored, and neither the
// owner's stop nor the halt mark is set (auto_daemon aside).
bool tunnelWanted(const state::Config& cfg);
// Page and status-view contribution, after the node rows: ServiceView, the
// service's connection flag beside the NAS's nodes (tunnel/service_view.h).
// An observation the account view made in this request is noted first; the
// status view makes none and writes nothing.
void fillServiceView(page::PageData& page);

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
