/*
 * Turns tunnel samples into alerts on a thread of its own, so observe() and endedForGood() only
 * queue an item and return. The worker takes the whole queue at once, has handle() run each item
 * through the event rules into the outbox, then has deliver() send what is due and note each
 * outcome in the history. mu_ guards the queue and the stop and busy flags; once the thread runs,
 * the event state and the outbox are the worker's. What has been told is kept in a file for the
 * next Dispatcher.
 */
#include "alert/dispatch.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include "alert/send.h"
#include "alert/store.h"
#include "base/file.h"
#include "base/text.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "service/api.h"
#include "service/login.h"
#include "state/config.h"
#include "tunnel/link_history.h"
#include "tunnel/node_names.h"

namespace alert {
namespace {

// An hour of samples at 5 s; a thread held up longer than that by its
// sends loses the oldest samples, not the newest.
constexpr std::size_t kMaxQueued = 720;
constexpr std::size_t kMaxEventsBytes = 64 * 1024;

Remembered loadRemembered() {
  base::Result<std::string> text = base::readRegularFileLimited(eventsPath(), kMaxEventsBytes);
  return text ? rememberedFrom(*text) : Remembered{};
}

// "节点断线 1.2.3.4:8024": the title without the NAS's name, which the
// NAS's own history needs not repeat.
std::string what(const Message& m) {
  std::string_view t = m.title;
  if (t.starts_with("【")) {
    // A title 【NAS】节点断线 becomes 节点断线; without the closing bracket it stays whole.
    if (std::size_t end = t.find("】"); end != std::string_view::npos) t.remove_prefix(end + std::string_view("】").size());
  }
  std::string out(t.empty() ? std::string_view(m.event) : t);
  if (!m.node.empty()) out += " " + m.node;
  return out;
}

}  // namespace

std::string eventsPath() { return runtime::paths().varDir + "/alert_events"; }

// Clears what was told about outages and keeps the rest. It changes only the file, which a
// Dispatcher loads once, in its constructor, so the effect is on the next one and not on one
// already running.
void forgetOutages() {
  const Remembered before = loadRemembered();
  Remembered r = before;
  r.told.clear();
  r.allDownTold = r.keyRefusedTold = false;
  r.flapTold.clear();
  if (r == before) return;
  if (base::Status st = base::replaceFile(eventsPath(), rememberedText(r), 0600); !st) {
    runtime::writeLog("提醒状态无法写入文件：" + st.error().text());
  }
}

std::int64_t downSeconds(const Settings& settings) {
  // An empty value is ruled out first, since strtol would read it as 0 with nothing left over.
  // Then 90 gives 90 seconds, while 90s, -1 or 86401 fall through to the setting, where 10 minutes
  // give 600.
  if (const char* v = std::getenv("QUORVELAN_ALERT_DOWN_SECONDS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long s = std::strtol(v, &end, 10);
    if (*end == '\0' && s >= 0 && s <= 86400) return s;
  }
  return static_cast<std::int64_t>(settings.downMinutes) * 60;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "NAS";
  return buf;
}

std::string historyText(const Delivery& d) {
  const std::string to = what(d.message) + " → " + (d.channel.empty() ? std::string("已删除的渠道") : d.channel);
  if (d.sent) return to;
  // Tested before final, so a deleted channel is named as the reason even for an entry that will
  // not be retried.
  if (d.attempt == 0 || d.channel.empty()) return "未送达：" + to + "（提醒渠道已删除）";
  if (d.final) return "未送达：" + to + "（共 " + std::to_string(d.attempt) + " 次，已超过 24 小时，不再重试）";
  return "未送达：" + to + "（第 " + std::to_string(d.attempt) + " 次：" + d.error + "，稍后重试）";
}

ExpiryAnswer askExpiry() {
  const state::Config cfg = state::loadConfig();
  if (cfg.Password.empty()) return {ExpiryAnswer::Kind::noPassword, {}, {}};
  // A request of its own: the whole budget, every base asked again.
  service::startRequestBudget();
  base::Result<service::SmartDnsServersResponse> r =
      service::callAPI(cfg.Username, cfg.Password, cfg.ClientID, service::AnswerParts::withoutNodes);
  if (!r) return {ExpiryAnswer::Kind::failed, {}, service::friendlyLoginError(&r.error())};
  for (const page::ClientInfo& c : r->Clients) {
    if (std::to_string(c.ClientID()) == base::trim(cfg.ClientID)) {
      return {ExpiryAnswer::Kind::ok, c.DisplayExpireTime(), {}};
    }
  }
  return {ExpiryAnswer::Kind::failed, {}, "服务的回答里没有所选的子客户端"};
}

Dispatcher::Dispatcher(DispatchHooks hooks) : hooks_(std::move(hooks)), events_(loadRemembered()) {
  if (!hooks_.send) hooks_.send = alert::send;
  if (!hooks_.now) hooks_.now = [] { return base::nowUnix(); };
  // What a supervisor before this one left waiting is due now: it has been
  // waiting since that one ended.
  if (outbox_.size() > 0) outbox_.retryNow(hooks_.now());
  // Started last, because run() uses the hooks and the outbox at once.
  thread_ = std::thread([this] { run(); });
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Dispatcher::observe(Observation o) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(o), false});
    if (queue_.size() > kMaxQueued) queue_.pop_front();
  }
  cv_.notify_all();
}

void Dispatcher::endedForGood(std::int64_t now) {
  {
    std::lock_guard lock(mu_);
    Item item;
    item.observation.now = now;
    item.ended = true;
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void Dispatcher::settle() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough, as the worker may still be handling what it took from it.
  // Entries waiting for a later retry do not hold this back.
  settled_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Dispatcher::run() {
  for (;;) {
    std::deque<Item> items;
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      settled_.notify_all();
      // Woken by a sample, the end, or the next entry falling due (the wall
      // clock: the outbox counts in Unix seconds); a minute at most, so a
      // clock stepped forward is noticed.
      std::int64_t wait = 60;
      if (std::optional<std::int64_t> due = outbox_.nextDue()) {
        // An entry 5 s overdue gives 0 and one due in 300 s gives 60, after which the wait is
        // worked out again.
        wait = std::clamp<std::int64_t>(*due - hooks_.now(), 0, 60);
      }
      cv_.wait_for(lock, std::chrono::seconds(wait), [this] { return stop_ || !queue_.empty(); });
      // Swapped out so that handling and sending run without the lock, and a slow receiver does
      // not block observe(). busy_ is set under the same lock, leaving settle() no gap to slip
      // through.
      items.swap(queue_);
      stopping = stop_;
      busy_ = true;
    }
    for (const Item& item : items) handle(item);
    deliver(hooks_.now());
    if (stopping) {
      std::lock_guard lock(mu_);
      // Items may have arrived during the last pass; then the loop goes round once more, without
      // waiting since stop_ is set. Entries not yet due are not waited for.
      if (queue_.empty()) {
        busy_ = false;
        settled_.notify_all();
        return;
      }
    }
  }
}

void Dispatcher::handle(const Item& item) {
  const Settings settings = loadSettings();
  // The sample's own time, not the clock's, so samples that queued up behind slow sends are judged
  // as of when they were taken.
  const std::int64_t now = item.observation.now;
  Rules rules;
  rules.host = hostName();
  rules.names = tunnel::recordedNodeNames();
  rules.downSeconds = downSeconds(settings);
  // Without a channel nothing is told, so that adding one later still tells
  // what stands then.
  rules.on = [&settings](std::string_view event) { return !settings.channels.empty() && eventOn(settings, event); };

  std::vector<Message> messages;
  if (item.ended) {
    messages = events_.endedForGood(now, rules);
  } else {
    if (events_.expiryAskDue(now) && rules.on("expiry")) {
      const ExpiryAnswer a = hooks_.askExpiry();
      switch (a.kind) {
        case ExpiryAnswer::Kind::busy:
          break;  // the supervisor is asking the service itself: next sample
        case ExpiryAnswer::Kind::noPassword:
          if (!noPasswordTold_) {
            noPasswordTold_ = true;
            runtime::writeLog("未保存密码，无法向服务查询子客户端的到期时间，跳过到期提醒");
          }
          events_.expiryAsked(now, std::nullopt);
          break;
        case ExpiryAnswer::Kind::failed:
          runtime::writeActivity("查询子客户端的到期时间失败，今天不再查询", a.error);
          events_.expiryAsked(now, std::nullopt);
          break;
        case ExpiryAnswer::Kind::ok:
          events_.expiryAsked(now, a.expire);
          break;
      }
    }
    // Comes after the expiry question, so that an answer just received already counts for this
    // sample.
    messages = events_.observe(item.observation, rules);
  }
  for (const Message& m : messages) outbox_.enqueue(m, settings.channels, now);
  if (events_.recoveredNow()) outbox_.retryNow(now);
  // Saved after the messages are queued: an end between the two steps may tell something twice,
  // but does not mark as told what was never queued. A failed write is logged and the worker
  // carries on from memory.
  if (events_.takeChanged()) {
    (void)base::makeDirs(runtime::paths().varDir, 0750);
    if (base::Status st = base::replaceFile(eventsPath(), rememberedText(events_.remembered()), 0600); !st) {
      runtime::writeLog("提醒状态无法写入文件：" + st.error().text());
    }
  }
}

void Dispatcher::deliver(std::int64_t now) {
  for (const Delivery& d : outbox_.deliverDue(now, hooks_.send)) tunnel::recordHistory("alert", historyText(d));
}

}  // namespace alert
