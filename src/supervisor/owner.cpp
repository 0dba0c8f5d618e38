#include "supervisor/owner.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "runtime/log.h"
#include "service/login.h"
#include "state/timestamps.h"
#include "supervisor/supervisor.h"
#include "tunnel/link_history.h"
#include "tunnel/process.h"
#include "tunnel/service_script.h"
#include "tunnel/start.h"
#include "tunnel/stop_mark.h"

namespace supervisor {

using tunnel::CreateDataDir;
using tunnel::Starter;
using tunnel::StartTicket;
using tunnel::TunnelLock;

base::Result<std::size_t> (*startNpcByConfigFunc)(const state::Config& cfg) = startNpcByConfig;
base::Status (*stopNpcFunc)() = stopNpc;

namespace {

bool& stoppedInThisProcess() {
  static bool stopped = false;
  return stopped;
}

}  // namespace

base::Result<std::size_t> startNpcByConfig(const state::Config& cfg) {
  // Before the service is asked: a stop while it answers wins.
  const StartTicket ticket = tunnel::beginStart();
  base::Result<service::ServerList> list = service::fetchSmartDnsServerList(cfg);
  if (!list) return std::unexpected(list.error());
  // Only this action's own change goes into the file as stored now: another
  // request may have logged in, out or chosen something else meanwhile.
  TRY(state::updateConfig(cfg.Username, [&](state::Config& stored) {
    stored.ClientID = cfg.ClientID;
    stored.AutoStart = cfg.AutoStart;
    stored.AutoDaemon = cfg.AutoDaemon;
    stored.VerifyKey = list->key;
    if (!base::trim(list->response.Primary).empty()) stored.Server = list->response.Primary;
  }));
  {
    // The owner's connect lifts the owner's stop itself, whether or not the
    // script can run, and before the script decides about the supervisor.
    TunnelLock lock(CreateDataDir::yes);
    TRY(tunnel::mayLaunch(ticket, Starter::owner));
  }
  // Before the supervisor that "connect" starts can write its first samples:
  // the history takes the owner's stop as over from here.
  tunnel::recordHistory("start");
  std::optional<base::Error> partial;
  std::size_t connected = list->nodes.size();
  if (!tunnel::invokeService("connect")) {
    base::Result<tunnel::StartOutcome> outcome =
        tunnel::startForAccount(cfg.Username, list->nodes, list->key, ticket, Starter::owner, &list->names);
    if (!outcome) return std::unexpected(outcome.error());
    if (!outcome->failures.empty()) partial = tunnel::partialStart(*outcome);
    connected = outcome->wanted;
  }
  state::saveConnectTime();
  state::clearDisconnectTime();
  if (partial) return std::unexpected(*partial);
  return connected;
}

base::Status stopNpc() {
  // First: whatever the ending supervisor samples from here on is the stop.
  tunnel::recordHistory("stop");
  // The script before the program's own part: a start that begins after
  // this stop has been recorded must find it recorded last.
  (void)tunnel::invokeService("stop");
  tunnel::OwnerStop stop;
  {
    // No start that began before this point launches after it, and a
    // supervisor started meanwhile ends by itself.
    TunnelLock lock(CreateDataDir::yes);
    stop = tunnel::recordOwnerStop();
  }
  stoppedInThisProcess() = true;
  // Whatever the script did (it may not have run at all): the supervisor
  // ends before the clients, or it would bring them back; neither ends when
  // a start that began after this stop has lifted it meanwhile.
  supervisor::endSupervisorUnless([&stop] { return tunnel::stopLifted(stop); });
  {
    // A start that was killed before it recorded its client left one no
    // script knows of.
    TunnelLock lock(CreateDataDir::no);
    if (!tunnel::stopLifted(stop)) tunnel::stopAllClientsLocked();
  }
  state::saveDisconnectTime();
  state::clearConnectTime();
  return stop.saved;
}

bool ownerStoppedInThisProcess() { return stoppedInThisProcess(); }

namespace {

enum class EmptyClientID { keepsStored, replaces };

struct ActionTexts {
  std::string_view success;
  std::string_view failurePrefix;
};

// The activity log's line of an owner's connect, one whatever its outcome:
// what was done (with the nodes connected when all of them were) or that it
// failed, and why.
struct ActivityTexts {
  std::string done;
  std::string failed;
  bool countsNodes = false;
};

ActivityTexts connectActivity(std::string_view) { return {"已手动连接", "手动连接失败", true}; }

ActivityTexts switchActivity(std::string_view clientID) {
  if (clientID.empty()) return {"已切换子客户端", "切换子客户端失败"};
  const std::string id(clientID);
  return {"已切换到子客户端 " + id, "切换到子客户端 " + id + " 失败"};
}

void setError(page::PageData& page, std::string text) {
  page.Message = std::move(text);
  page.MessageType = "error";
}

void connectFromForm(const page::Form& form, const state::Config& cfg, page::PageData& page, EmptyClientID mode,
                     const ActionTexts& texts, ActivityTexts (*activity)(std::string_view clientID)) {
  state::Config next = cfg;
  std::string_view clientID = base::trim(form.get("client_id"));
  if (!clientID.empty() || mode == EmptyClientID::replaces) next.ClientID = std::string(clientID);
  const ActivityTexts line = activity(next.ClientID);
  auto refuse = [&](std::string text) {
    runtime::writeActivity(line.failed, text);
    setError(page, std::move(text));
  };
  if (cfg.Username.empty() || cfg.Password.empty()) return refuse("登录信息已失效，请重新登录");
  next.AutoStart = !form.get("auto_start").empty();
  next.AutoDaemon = !form.get("auto_daemon").empty();
  if (mode == EmptyClientID::keepsStored && next.ClientID.empty()) return refuse("请选择要连接的子客户端");
  base::Result<std::size_t> connected = startNpcByConfigFunc(next);
  if (!connected) {
    // Some nodes run: not a failure of the whole start, but not all is well.
    bool partial = base::hasKind(connected.error(), base::ErrorKind::partialStart);
    bool overtaken = base::hasKind(connected.error(), base::ErrorKind::stoppedMeanwhile);
    runtime::writeActivity(partial ? line.done : line.failed, connected.error().text());
    setError(page, partial || overtaken ? connected.error().text()
                                        : std::string(texts.failurePrefix) + connected.error().text());
    return;
  }
  runtime::writeActivity(line.countsNodes ? line.done + " " + std::to_string(*connected) + " 个节点" : line.done);
  page.Message = std::string(texts.success);
  page.MessageType.clear();
}

}  // namespace

void actionStart(const page::Form& form, const state::Config& cfg, page::PageData& page) {
  connectFromForm(form, cfg, page, EmptyClientID::keepsStored, {"连接已启动并同步", "启动失败："}, connectActivity);
}

void actionSelectClient(const page::Form& form, const state::Config& cfg, page::PageData& page) {
  connectFromForm(form, cfg, page, EmptyClientID::replaces, {"客户端已切换", "切换客户端失败："}, switchActivity);
}

void actionStop(const page::Form&, const state::Config&, page::PageData& page) {
  if (base::Status st = stopNpcFunc(); !st) {
    runtime::writeActivity("已手动停止连接，但未能保存停止状态", st.error().text());
    setError(page, "已停止，但未能保存停止状态：" + st.error().text());
    return;
  }
  runtime::writeActivity("已手动停止连接");
  page.Message = "客户端已停止";
  page.MessageType.clear();
}

void actionSaveSettings(const page::Form& form, const state::Config& cfg, page::PageData& page) {
  if (cfg.ClientID.empty()) {
    setError(page, "登录信息已失效，请重新登录");
    return;
  }
  const bool autoStart = !form.get("auto_start").empty();
  const bool autoDaemon = !form.get("auto_daemon").empty();
  if (base::Status st = state::updateConfig(cfg.Username, [&](state::Config& stored) {
        stored.AutoStart = autoStart;
        stored.AutoDaemon = autoDaemon;
      });
      !st) {
    setError(page, "保存失败：" + st.error().text());
    runtime::writeActivity("保存设置失败", st.error().text());
    return;
  }
  runtime::writeActivity("已保存设置", std::string("开机自动启动") + (autoStart ? "开" : "关") + "，进程守护" +
                                         (autoDaemon ? "开" : "关"));
  page.Message = "已保存";
  page.MessageType.clear();
}

void fillStatus(page::PageData& page) {
  // The node rows, filled before, have looked at every client already; with
  // none (no sub-client stored, or no pid file) the look costs nothing.
  page.Connected = page.NodeLinks.empty()
                       ? !tunnel::getRunningServers().empty()
                       : std::any_of(page.NodeLinks.begin(), page.NodeLinks.end(),
                                     [](const page::NodeLinkInfo& l) { return l.Running; });
  page.Status = page.Connected ? "已连接" : "未连接";
}

void fillTimes(page::PageData& page) {
  const std::string start = state::getConnectStartTime();
  page.ConnectStartUnix = state::connectStartUnix(start);
  page.ConnectDuration = state::formatDuration(start);
  page.DisconnectTime = state::getDisconnectTime();
  page.ReportTime = state::getReportTime();
}

}  // namespace supervisor
