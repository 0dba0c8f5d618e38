#include "account/actions.h"

#include "account/view_cache.h"

#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "service/login.h"
#include "service/sanitize.h"
#include "base/text.h"
#include "curl/curl_init.h"
#include "network/network.h"
#include "runtime/log.h"
#include "supervisor/owner.h"
#include "tunnel/start.h"

namespace account {
namespace {

void setError(page::PageData& page, std::string message) {
  page.Message = std::move(message);
  page.MessageType = "error";
}

// The account as the activity log names it: the name alone, never what was
// posted with it.
std::string accountText(std::string_view username) {
  return username.empty() ? std::string("账号") : "账号 " + std::string(username);
}

}  // namespace

std::vector<page::ClientInfo> mergeClients(const service::SmartDnsServersResponse& resp) {
  std::vector<page::ClientInfo> list;
  std::unordered_set<std::int64_t> seen;
  std::size_t cut = resp.ClientsCut + resp.InfoCut;
  auto take = [&](const std::vector<page::ClientInfo>& entries) {
    for (const page::ClientInfo& c : entries) {
      std::int64_t id = c.ClientID();
      if (id <= 0 || seen.contains(id)) continue;
      if (list.size() == service::kMaxSubClients) {
        ++cut;
        continue;
      }
      seen.insert(id);
      list.push_back(c);
    }
  };
  take(resp.Clients);
  take(resp.Info);
  if (cut > 0) {
    runtime::writeLog("sub-client list cut to the first " + std::to_string(service::kMaxSubClients) + "; " + std::to_string(cut) +
                    " more entries dropped");
  }
  return list;
}

void actionLogin(const page::Form& form, const state::Config&, page::PageData& page) {
  const std::string username(base::trim(form.get("username")));
  const std::string& password = form.get("password");
  const std::string postedClientID(base::trim(form.get("client_id")));
  const bool remember = !form.get("remember_password").empty();
  const bool autoStart = !form.get("auto_start").empty();
  // What the page shows after a login is the service's answer to it.
  (void)forgetView();

  base::Result<service::SmartDnsServersResponse> resp = service::callAPI(username, password, postedClientID);
  if (!resp) {
    runtime::writeActivity(accountText(username) + " 登录失败", service::friendlyLoginError(&resp.error()));
    setError(page, service::friendlyLoginError(&resp.error()));
    // Nothing was stored, so the dialog would fall back to the old record
    // and could tick "保存账号密码" again behind the owner's back.
    page.RefusedLogin = {true, username, remember, autoStart};
    return;
  }
  std::vector<page::ClientInfo> clients = mergeClients(*resp);

  std::string clientID = postedClientID;
  if (clientID.empty()) clientID = service::responseClientID(&*resp);
  if (clientID.empty() && !clients.empty()) clientID = std::to_string(clients.front().ClientID());

  // The login record replaces whatever was stored before.
  state::Config record;
  record.Username = username;
  record.Password = password;
  record.RememberPassword = remember;
  record.AutoStart = autoStart;
  record.AutoDaemon = true;

  if (clientID.empty()) {
    page.Clients = std::move(clients);
    (void)state::saveConfig(record);  // the user picks a sub-client next; a failure shows then
    runtime::writeActivity("已登录" + accountText(username) + "，尚未选择子客户端");
    page.Message = "请选择要使用的客户端";
    page.MessageType.clear();
    return;
  }

  record.ClientID = clientID;
  record.Server = resp->Primary;
  record.VerifyKey = resp->VerifyKey;
  // The service script may read the password while it connects, so it is
  // stored for that long; the mark makes the next request remove it should
  // this one be killed (or its last save fail) before it does so itself.
  std::optional<state::ForgetPasswordMark> forget;
  if (!remember) forget.emplace(state::ForgetPasswordMark::place(username, password));
  if (base::Status saved = state::saveConfig(record); !saved) {
    if (forget) (void)forget->clear();
    runtime::writeActivity(accountText(username) + " 登录失败", "保存配置失败：" + saved.error().text());
    setError(page, "保存配置失败：" + saved.error().text());
    return;
  }

  base::Result<std::size_t> connected = supervisor::startNpcByConfigFunc(record);

  base::Status forgotten;
  if (forget) forgotten = forget->clear();

  const std::string done = "已登录" + accountText(username) + "，子客户端 " + clientID;
  if (!connected) {
    // The login stands; the start was overtaken by a stop or left some
    // nodes down, which the text says.
    bool partial = base::hasKind(connected.error(), base::ErrorKind::partialStart);
    bool said = partial || base::hasKind(connected.error(), base::ErrorKind::stoppedMeanwhile);
    runtime::writeActivity(done + (partial ? "" : "，但连接失败"), connected.error().text());
    setError(page, (said ? "登录成功，" : "登录成功，但连接失败：") + connected.error().text());
    return;
  }
  if (!forgotten) {
    runtime::writeActivity(done + "，但未能清除保存的密码", forgotten.error().text());
    setError(page, "登录成功，但未能清除保存的密码：" + forgotten.error().text());
    return;
  }
  runtime::writeActivity(done);
  page.Message = "登录成功，节点连接已同步";
  page.MessageType.clear();
  page.LoginTransition = true;
  (void)network::reportNetworkInfo(record.ClientID, network::getNetworkInfo());
}

void switchAccount(std::span<const page::AccountFilesFn> owners, page::PageData& page) {
  const std::string account = accountText(page.Config.Username);
  // The account's files, the mark among them, go next: whether it was saved
  // does not matter.
  (void)supervisor::stopNpcFunc();
  base::Status cleared;
  {
    // A start that waited for the lock would otherwise launch a client after
    // the stop and lose its pid file to the clean-up; under the lock it
    // either ran before (its clients end here) or finds no account after.
    tunnel::TunnelLock lock(tunnel::CreateDataDir::no);
    tunnel::stopAllClientsLocked();
    // Every owner runs, a failed one included; the first failure is told.
    for (page::AccountFilesFn clear : owners) {
      if (base::Status st = clear(); !st && cleared) cleared = st;
    }
  }
  if (!cleared) {
    runtime::writeActivity("未能退出" + account, cleared.error().text());
    setError(page, "退出当前账号失败：" + cleared.error().text());
    return;
  }
  // The activity log stays: it tells the owner what happened on this NAS,
  // whoever was signed in.
  runtime::writeActivity("已退出" + account + "，各节点的运行日志与连接记录已清除");
  page.Message = "当前账号已退出，请登录新的账号";
  page.MessageType.clear();
}

namespace {

bool hasAccount(const state::Config& cfg) { return !cfg.Username.empty() && !cfg.Password.empty(); }

// The view lists sub-clients and never nodes.
[[nodiscard]] base::Result<service::SmartDnsServersResponse> accountViewCall(const state::Config& cfg) {
  return service::callAPI(cfg.Username, cfg.Password, cfg.ClientID, service::AnswerParts::withoutNodes);
}

AccountView viewOf(const service::SmartDnsServersResponse& resp) {
  return {mergeClients(resp), resp.Ad.empty() ? std::string() : service::sanitizeAnnouncement(resp.Ad)};
}

void showAccount(AccountView view, page::PageData& page) {
  page.Clients = std::move(view.clients);
  page.AdHTML = std::move(view.adHTML);
  for (const page::ClientInfo& c : page.Clients) {
    if (std::to_string(c.ClientID()) == page.Config.ClientID) {
      page.SelectedClient = c;
      break;
    }
  }
}

// The view fetched within the last minute, or nothing.
std::optional<AccountView> reusable(const page::PageData& page) {
  return hasAccount(page.Config) ? reusableView(page.Config.Username, base::nowUnix()) : std::nullopt;
}

void showFetched(const base::Result<service::SmartDnsServersResponse>& resp, page::PageData& page) {
  if (!resp) return;
  // The service was asked anyway: what it says of the sub-client's
  // connection is an observation (the kept view holds no flag, being for
  // the page's lists only).
  const page::ClientInfo* selected = service::findClient(*resp, page.Config.ClientID);
  page.ServiceView.Asked = std::string(
      service::connectFlagToken(selected != nullptr ? service::connectFlag(*selected) : service::ConnectFlag::unknown));
  AccountView view = viewOf(*resp);
  keepView(page.Config.Username, base::nowUnix(), view);
  showAccount(std::move(view), page);
}

}  // namespace

void fillAccountView(page::PageData& page) {
  if (!hasAccount(page.Config)) return;
  if (std::optional<AccountView> kept = reusable(page)) return showAccount(std::move(*kept), page);
  showFetched(accountViewCall(page.Config), page);
}

void fillAccountViewAndNetwork(page::PageData& page) {
  // The account view's service call and the public-address vote ask
  // different services and need nothing of each other, so the page waits
  // for the slower of the two rather than for both: the call runs on a
  // thread of its own while this one runs the vote, and is joined before
  // anything is shown. Nothing outlives this function.
  std::optional<base::Result<service::SmartDnsServersResponse>> answer;
  std::thread call;
  std::optional<AccountView> kept = reusable(page);
  if (kept) {
    // Asked within the last minute: the vote alone.
  } else if (hasAccount(page.Config) && network::skipPublicIP()) {
    answer.emplace(accountViewCall(page.Config));  // no vote to wait for
  } else if (hasAccount(page.Config)) {
    curl::ensureCurlInitialized();  // curl's global set-up is not for two threads at once
    try {
      call = std::thread([&answer, &cfg = page.Config] { answer.emplace(accountViewCall(cfg)); });
    } catch (const std::system_error&) {
      answer.emplace(accountViewCall(page.Config));  // no thread to be had: one after the other
    }
  }
  // Without a stored password the account's list cannot be asked for; the
  // page says why its expiry and addresses are missing.
  page.NoStoredPassword = !page.Config.Username.empty() && page.Config.Password.empty();
  page::NetworkInfo network = network::getNetworkInfo();
  if (call.joinable()) call.join();
  if (kept) {
    showAccount(std::move(*kept), page);
  } else if (answer) {
    showFetched(*answer, page);
  }
  page.Network = std::move(network);
}

}  // namespace account
