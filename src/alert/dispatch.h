// The alerts of the resident supervisor: its samples turned into messages
// (events.h) and the messages sent (outbox.h), on a thread of their own, so
// that a receiver that takes its 10 s, or a service asked for the expiry,
// never holds up the sampling every 5 s. observe() only hands the sample
// over; the thread takes the samples in order, each with its own time.
//
// Each message is queued for every stored channel and tried at once; every
// try is one activity-log line (the outbox's) and one "alert" line in the
// link history. A node coming back up, and a new supervisor, make every
// waiting entry due at once: what was raised while the NAS was cut off goes
// out as soon as it is back, ahead of the recovery that ends it.
//
// What the events remember across a restart is alert_events in the data
// directory (0600, no secret), written only when it changes: nothing is
// written while nothing happens, and an empty outbox is left alone.
//
// The sub-client's expiry comes from the service's login answer, asked at
// most once a local day (from 09:00) and only with a stored password.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "alert/events.h"
#include "alert/outbox.h"
#include "alert/store.h"
#include "base/text.h"

namespace alert {

struct ExpiryAnswer {
  enum class Kind { busy, noPassword, failed, ok };
  Kind kind = Kind::failed;
  std::string expire;  // ok: the selected sub-client's expiry as the service wrote it
  std::string error;   // failed: why, in the owner's words
};
// Asks the service (the login call, the stored account) for the stored
// sub-client's expiry. The caller keeps the service calls one at a time.
ExpiryAnswer askExpiry();

struct DispatchHooks {
  // Runs on the dispatcher's thread; busy: try again at the next sample.
  std::function<ExpiryAnswer()> askExpiry = [] { return ExpiryAnswer{ExpiryAnswer::Kind::busy, {}, {}}; };
  SendFn send;  // empty: alert::send
  // The clock of the sends and their retries (Unix seconds); tests step it.
  std::function<std::int64_t()> now = [] { return base::nowUnix(); };
};

// The threshold of "not up": the settings' minutes, or, for tests,
// QUORVELAN_ALERT_DOWN_SECONDS.
std::int64_t downSeconds(const Settings& settings);
// The NAS's name (gethostname), "NAS" when it has none.
std::string hostName();

// The link history's text of one try: "节点断线 1.2.3.4:8024 → Webhook …abcd",
// or, when it did not get through, "未送达：" and the same with why.
std::string historyText(const Delivery& d);

std::string eventsPath();

// The owner's stop, or the application's: whatever was out is no outage
// any more, and the next supervisor tells no recovery of it. Called once
// the supervisor has ended (the dispatcher is the file's only writer).
void forgetOutages();

class Dispatcher {
 public:
  explicit Dispatcher(DispatchHooks hooks = {});
  // Handles what was handed over, tries once more what is due, and ends the
  // thread; what is still waiting stays in the outbox's file.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void observe(Observation o);
  // The supervisor ends for good with the tunnel not up.
  void endedForGood(std::int64_t now);
  // Tests: returns once everything handed over has been handled.
  void settle();

 private:
  struct Item {
    Observation observation;
    bool ended = false;
  };
  void run();
  void handle(const Item& item);
  void deliver(std::int64_t now);

  DispatchHooks hooks_;
  Events events_;
  Outbox outbox_;
  bool noPasswordTold_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable settled_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace alert
