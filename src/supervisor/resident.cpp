#include "supervisor/resident.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alert/dispatch.h"
#include "base/file.h"
#include "base/text.h"
#include "runtime/client_logs.h"
#include "runtime/file_lock.h"
#include "service/api.h"
#include "service/login.h"
#include "state/config.h"
#include "state/timestamps.h"
#include "supervisor/control.h"
#include "supervisor/marks.h"
#include "supervisor/supervisor.h"
#include "tunnel/client_log.h"
#include "tunnel/link_history.h"
#include "tunnel/link_state.h"
#include "tunnel/process.h"
#include "tunnel/service_view.h"
#include "tunnel/start.h"
#include "tunnel/stop_mark.h"

namespace supervisor {

using namespace std::chrono_literals;
using runtime::FileLock;
using runtime::LockMode;
using runtime::LockWait;

namespace {

Clock::duration secondsFromEnv(const char* name, Clock::duration fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  double s = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(s > 0) || s > 86400) return fallback;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

Timing timingFromEnv() {
  Timing t;
  t.interval = secondsFromEnv("QUORVELAN_SUPERVISE_INTERVAL", t.interval);
  t.backoffMax = secondsFromEnv("QUORVELAN_SUPERVISE_BACKOFF_MAX", t.backoffMax);
  t.stable = secondsFromEnv("QUORVELAN_SUPERVISE_STABLE", t.stable);
  return t;
}

// Shortens the service's request budget of one reconnect, so that a test can
// outlive it in seconds.
void requestBudgetFromEnv() {
  constexpr Clock::duration kUnset = Clock::duration::zero();
  Clock::duration budget = secondsFromEnv("QUORVELAN_SUPERVISE_REQUEST_BUDGET", kUnset);
  if (budget != kUnset) {
    service::setRequestBudgetForTest(std::chrono::duration_cast<std::chrono::milliseconds>(budget));
  }
}

// The links as the page would show them, named the same way.
std::vector<tunnel::NodeLink> observeLinks() {
  std::vector<std::string> known;
  if (std::string server = state::loadConfig().Server; !base::trim(server).empty()) known.push_back(server);
  return tunnel::recordedNodeLinks(known);
}

// How the clients looked at the last look: the loop's two questions and
// what its reconnect must set right.
struct Health {
  bool fit = false;    // all alive, no key refused, none long without a session
  bool allUp = false;  // every node's session works
  bool keyRefused = false;
  std::string why;           // for the reconnect's history line
  std::vector<pid_t> ended;  // clients alive but of no use: restarted by the reconnect
};

Health& lastHealth() {
  static Health h;
  return h;
}

// When each live client was first seen without a working session; a new
// client (a new pid) starts afresh.
std::map<pid_t, Clock::time_point>& notUpSince() {
  static std::map<pid_t, Clock::time_point> since;
  return since;
}

Clock::duration stuckAfter() { return secondsFromEnv("QUORVELAN_SUPERVISE_STUCK", 180s); }

// Refused keys the service handed out again and again: past this many
// fresh fetches in a row the supervisor leaves it to the owner.
constexpr int kKeyRefusalAttempts = 3;
int& keyRefusals() {
  static int n = 0;
  return n;
}

// The real client never exits for a failure: a refused key or a node that
// never answers leaves a live process that will never work, so a client is
// judged by its session, not by being alive.
Health lookAtClients() {
  Health h;
  const Clock::time_point now = Clock::now();
  std::map<pid_t, Clock::time_point> seen;
  const std::vector<tunnel::NodeLink> links = observeLinks();
  h.fit = !links.empty();
  h.allUp = !links.empty();
  for (const tunnel::NodeLink& link : links) {
    if (link.state != tunnel::LinkState::up) h.allUp = false;
    if (link.pid == 0) {
      h.fit = false;
      if (h.why.empty()) h.why = "the client of " + link.node + " has ended";
      continue;
    }
    if (link.state == tunnel::LinkState::up) continue;
    const Clock::time_point since = seen[link.pid] = notUpSince().try_emplace(link.pid, now).first->second;
    if (link.cause == tunnel::Cause::keyRefused) {
      h.fit = false;
      h.keyRefused = true;
      h.ended.push_back(link.pid);
      h.why = "the node " + link.node + " refused the connection key";
    } else if (now - since >= stuckAfter()) {
      h.fit = false;
      h.ended.push_back(link.pid);
      if (h.why.empty()) {
        h.why = "no working session with " + link.node + " for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()) + " s";
      }
    }
  }
  notUpSince() = std::move(seen);
  if (h.allUp) {
    keyRefusals() = 0;
    clearKeyRefused();
  }
  return h;
}

}  // namespace

bool tunnelUp() {

  lastHealth() = lookAtClients();
  return lastHealth().fit;
}

namespace {

bool sessionsUp() { return lastHealth().allUp; }

// Clients alive but of no use are ended, under the tunnel lock, so that the
// start that follows launches them afresh (a start keeps a live client).
void endUselessClients(const std::vector<pid_t>& pids) {
  if (pids.empty()) return;
  tunnel::TunnelLock lock;
  std::vector<pid_t> ours;
  for (pid_t pid : pids) {
    if (tunnel::processRunning(pid, "")) ours.push_back(pid);
  }
  (void)tunnel::endClients(ours);
}

enum class Through { login, recordedKey };

// A start that a stop overtook started nothing, and says so only by the
// tunnel being down. Only a login the service accepted answers a refused
// one: the recorded key proves nothing about the password.
Outcome afterStart(const base::Status& st, Through through) {
  if (!st) {
    log("自动重连失败", st.error().text());
    tunnel::recordHistory("reconnect-failed", st.error().text());
    return Outcome::failed;
  }
  if (tunnel::stopMarked() || !tunnelUp()) {
    tunnel::recordHistory("reconnect-failed", "the clients did not stay up");
    return Outcome::failed;
  }
  tunnel::recordHistory("reconnected");
  state::saveConnectTime();
  state::clearDisconnectTime();
  if (through == Through::login) clearRefused();
  return Outcome::ok;
}

// The way the page's connect does it, without the service script (which is
// where this process came from): a fresh node list and key. Without a
// stored password, or with the service out of reach, the nodes of the last
// start with the stored key; never while the service's last word on the
// login was a refusal, until a login succeeds again.
Outcome reconnect() {
  const Health health = lastHealth();
  if (keyRefusedNoted()) return Outcome::refused;  // the owner's to settle; nothing written meanwhile
  if (health.keyRefused && ++keyRefusals() > kKeyRefusalAttempts) {
    noteKeyRefused();
    log("节点拒绝了服务下发的每一个连接密钥，已停止自动重连，直到手动连接");
    tunnel::recordHistory("reconnect-failed", "connection key refused");
    return Outcome::refused;
  }
  tunnel::recordHistory("reconnect", health.why);
  endUselessClients(health.ended);
  // The supervisor lives for days: each reconnect is a request of its own,
  // with the whole budget and every base worth asking again. A budget spent
  // or a base unreachable an hour ago says nothing about the service now.
  service::startRequestBudget();
  const bool refused = refusedNoted();
  // Every attempt written down ends with its outcome, so that the page
  // counts what worked and what did not.
  if (state::loadConfig().Password.empty()) {
    if (refused) {
      tunnel::recordHistory("reconnect-failed", "the service refused the login earlier");
      return Outcome::refused;
    }
    return afterStart(tunnel::reconnectRecordedNodes(), Through::recordedKey);
  }
  base::Status st = tunnel::connectStoredAccount();
  if (!st && base::hasKind(st.error(), base::ErrorKind::apiCredential)) {
    noteRefused();
    tunnel::recordHistory("login-refused");
    return Outcome::refused;
  }
  if (!st && base::hasKind(st.error(), base::ErrorKind::apiConnection)) {
    if (refused) {
      log("无法连接服务，且上次登录被拒绝，不再启动已记录的节点", st.error().text());
      tunnel::recordHistory("reconnect-failed", "the service refused the login earlier");
      return Outcome::failed;
    }
    log("无法连接服务，改用已记录的节点重新连接", st.error().text());
    return afterStart(tunnel::reconnectRecordedNodes(), Through::recordedKey);
  }
  return afterStart(st, Through::login);
}

// The service's request state is the process's own: the reconnects and the
// alerts' daily asking for the expiry take their turns.
std::mutex& serviceCalls() {
  static std::mutex m;
  return m;
}

// The service's word on the sub-client's connection (tunnel/service_view.h),
// asked every serviceCheckSeconds while the tunnel should run and a
// password is stored, so that a lasting disagreement is seen while nobody
// opens the page. A thread of its own: the call may take its whole budget,
// and the sampling goes on meanwhile. It takes its turn with the reconnects
// and the expiry; finding them busy, it tries again a few seconds later.
// What it compares with is the latest sample, taken after the answer came.
class ServiceWatch {
 public:
  ServiceWatch() : thread_([this] { run(); }) {}
  ~ServiceWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

  // Each sample: whether a node is up, and whether the tunnel should run.
  void sampled(const std::vector<tunnel::NodeLink>& links, bool meant) {
    std::lock_guard lock(mu_);
    nasUp_ = std::any_of(links.begin(), links.end(),
                         [](const tunnel::NodeLink& l) { return l.state == tunnel::LinkState::up; });
    meant_ = meant;
    sampled_ = true;
    cv_.notify_all();
  }

 private:
  void run() {
    const auto every = std::chrono::seconds(tunnel::serviceCheckSeconds());
    Clock::time_point next = Clock::now();
    std::unique_lock lock(mu_);
    // Nothing to weigh the answer against before the first sample.
    cv_.wait(lock, [&] { return stop_ || sampled_; });
    while (!stop_) {
      cv_.wait_until(lock, next, [&] { return stop_; });
      if (stop_) return;
      if (Clock::now() < next) continue;
      if (!meant_) {
        next = Clock::now() + every;
        continue;
      }
      lock.unlock();
      const bool asked = askOnce();
      lock.lock();
      next = Clock::now() + (asked ? every : std::chrono::seconds(tunnel::kSampleSeconds));
    }
  }

  // False when the service was busy with another call of this process.
  bool askOnce() {
    std::unique_lock turn(serviceCalls(), std::try_to_lock);
    if (!turn.owns_lock()) return false;
    const state::Config cfg = state::loadConfig();
    // Nothing stored to ask with: no call at all.
    if (cfg.Password.empty() || base::trim(cfg.ClientID).empty()) return true;
    // A request of its own: the whole budget, every base asked again.
    service::startRequestBudget();
    const base::Result<service::SmartDnsServersResponse> r =
        service::callAPI(cfg.Username, cfg.Password, cfg.ClientID, service::AnswerParts::withoutNodes);
    turn.unlock();
    // The reconnects tell of a service out of reach or refusing the login.
    if (!r) return true;
    const page::ClientInfo* selected = service::findClient(*r, cfg.ClientID);
    tunnel::ServiceObservation o;
    o.now = base::nowUnix();
    o.client = std::string(base::trim(cfg.ClientID));
    o.flag = selected != nullptr ? service::connectFlag(*selected) : service::ConnectFlag::unknown;
    {
      std::lock_guard lock(mu_);
      o.nasUp = nasUp_;
      o.wanted = meant_;
    }
    o.wanted = o.wanted && tunnelWanted(state::loadConfig());
    (void)tunnel::noteServiceObservation(o);
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool sampled_ = false;
  bool nasUp_ = false;
  bool meant_ = false;
  std::thread thread_;
};

void reapChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Sleeps the loop's wait in slices of the sampling interval, sampling the
// links after each, so the history sees a drop within one interval however
// long the loop waits. Each sample's links also go to onSample (the alerts),
// which must not block.
class SampledSleep {
 public:
  using OnSample = std::function<void(const tunnel::Stamp&, const std::vector<tunnel::NodeLink>&)>;
  SampledSleep(Clock::duration every, OnSample onSample)
      : every_(every),
        onSample_(std::move(onSample)),
        sampler_(tunnel::historyPath(),
                 std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(every).count()), [this] {
                   links_ = observeLinks();
                   return links_;
                 }) {
    sampler_.begin(tunnel::stampNow());
    sampleNow();
  }
  ~SampledSleep() { sampler_.end(tunnel::stampNow()); }
  SampledSleep(const SampledSleep&) = delete;
  SampledSleep& operator=(const SampledSleep&) = delete;

  void sleep(Clock::duration d) {
    const Clock::time_point end = Clock::now() + d;
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
      std::this_thread::sleep_for(std::min(end, next_) - now);
      if (Clock::now() >= next_) sampleNow();
    }
  }

 private:
  void sampleNow() {
    const tunnel::Stamp now = tunnel::stampNow();
    sampler_.sample(now);
    if (onSample_) onSample_(now, links_);
    next_ = Clock::now() + every_;
  }

  Clock::duration every_;
  OnSample onSample_;
  std::vector<tunnel::NodeLink> links_;
  tunnel::LinkSampler sampler_;
  Clock::time_point next_{};
};

}  // namespace

int supervise(Mode mode) {
  FileLock lock(varFile("supervisor.lock"), LockMode::exclusive, LockWait::no);
  // A watchdog's probe holds the lock for an instant; another supervisor
  // holds it for good.
  for (int i = 0; i < 50 && lock.opened() && !lock.held(); ++i) {
    std::this_thread::sleep_for(20ms);
    lock.tryAgain(LockMode::exclusive, LockWait::no);
  }
  if (!lock.held()) return 0;
  // Without its pid file nobody could end it: a supervisor that cannot write
  // one does not run.
  if (base::Status st = base::writeFile(varFile("supervisor.pid"), std::to_string(::getpid()) + "\n", 0640); !st) {
    log("未能启动", st.error().text());
    (void)base::removeFile(varFile("supervisor.pid"));
    return 0;
  }
  log("已启动");
  requestBudgetFromEnv();
  // Outside the platform (a demo, a test) nothing ever enables the
  // application; only a supervisor of an enabled one ends with it.
  const bool enabledAtStart = appEnabled();
  // The tunnel should run: what ends the loop, auto_daemon aside.
  auto meant = [enabledAtStart] {
    return !haltMarked() && !(enabledAtStart && !appEnabled()) && accountStored(state::loadConfig()) &&
           !tunnel::stopMarked();
  };
  alert::DispatchHooks alertHooks;
  alertHooks.askExpiry = [] {
    std::unique_lock turn(serviceCalls(), std::try_to_lock);
    if (!turn.owns_lock()) return alert::ExpiryAnswer{alert::ExpiryAnswer::Kind::busy, {}, {}};
    return alert::askExpiry();
  };
  alert::Dispatcher alerts(std::move(alertHooks));
  ServiceWatch serviceWatch;
  SampledSleep sampled(secondsFromEnv("QUORVELAN_SAMPLE_INTERVAL", std::chrono::seconds(tunnel::kSampleSeconds)),
                       [&alerts, &meant, &serviceWatch](const tunnel::Stamp& now,
                                                        const std::vector<tunnel::NodeLink>& links) {
                         alert::Observation o;
                         o.now = now.wall;
                         o.meant = meant();
                         serviceWatch.sampled(links, o.meant);
                         o.links = links;
                         o.loginRefused = refusedNoted();
                         o.keyGaveUp = keyRefusedNoted();
                         alerts.observe(std::move(o));
                       });
  LoopHooks hooks;
  hooks.now = [] { return Clock::now(); };
  hooks.sleep = [&sampled](Clock::duration d) {
    reapChildren();  // clients and drainers this process launched and that ended since
    tunnel::tidyClientLogs(state::loadConfig());
    sampled.sleep(d);
  };
  hooks.whyNot = [enabledAtStart](bool watching) -> std::string {
    if (haltMarked()) return "应用已停止";
    if (enabledAtStart && !appEnabled()) return "应用已停用";
    state::Config cfg = state::loadConfig();
    if (!accountStored(cfg)) return "未保存账号或子客户端";
    if (tunnel::stopMarked()) return "已手动停止连接";
    if (watching && !cfg.AutoDaemon) return "进程守护已关闭";
    return {};
  };
  hooks.autoDaemon = [] { return state::loadConfig().AutoDaemon; };
  hooks.tunnelUp = tunnelUp;
  hooks.sessionsUp = sessionsUp;
  hooks.reconnect = [] {
    std::lock_guard turn(serviceCalls());
    return reconnect();
  };
  hooks.log = [](std::string_view line) { log(line); };
  if (runLoop(mode, timingFromEnv(), hooks) == Ending::gaveUp && meant()) alerts.endedForGood(base::nowUnix());
  base::Result<pid_t> recorded = tunnel::readPidFile(varFile("supervisor.pid"));
  if (recorded && *recorded == ::getpid()) (void)base::removeFile(varFile("supervisor.pid"));
  return 0;
}


void forgetKeyRefusals() { keyRefusals() = 0; }

}  // namespace supervisor
