// The supervisor's decisions, apart from the processes and files they act
// on, so that they can be driven by a stepped clock.
//
// Every interval the loop asks whether it should go on (the stop mark, the
// stored account, auto_daemon), then whether the tunnel is fit. A reconnect
// counts as a success only once the clients have stayed fit for `stable`
// and every node's session works; clients that turn unfit before that (die,
// have their key refused, stay without a session) count as a failure, like
// a reconnect that failed outright. Failures back off exponentially from one interval up to
// `backoffMax`. All times come from the monotonic clock: a wall clock stepped
// backwards cannot silence the supervisor.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace supervisor {

using Clock = std::chrono::steady_clock;

struct Timing {
  Clock::duration interval = std::chrono::seconds(30);
  Clock::duration backoffMax = std::chrono::minutes(10);
  Clock::duration stable = std::chrono::minutes(2);
};

enum class Mode {
  watch,       // supervise while auto_daemon is on
  watchLater,  // the same after one interval: a connect is launching clients now
  once,        // the boot connect with auto_daemon off: until up, or a few failures
};

enum class Outcome { ok, failed, refused };

struct LoopHooks {
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
  // Why the loop must end now, or empty. `watching` is false in once mode,
  // where auto_daemon being off is no reason to end.
  std::function<std::string(bool watching)> whyNot;
  std::function<bool()> autoDaemon;
  // Whether the clients are fit to be left alone: all alive, none refused
  // and none without a working session for long.
  std::function<bool()> tunnelUp;
  // Whether every node's session works now (empty: as tunnelUp). A
  // reconnect succeeds only once they do; until then it is still settling.
  std::function<bool()> sessionsUp;
  std::function<Outcome()> reconnect;
  std::function<void(std::string_view)> log;
};

// The wait after the n-th failure in a row (n >= 1).
Clock::duration backoffAfter(int failures, const Timing& timing);

// How the loop ended.
enum class Ending {
  told,     // whyNot gave a reason
  settled,  // once mode: the tunnel is up and stable
  gaveUp,   // once mode: five attempts in a row failed
};

// Runs until whyNot gives a reason (or, in once mode, the tunnel is up and
// stable, or five attempts in a row failed).
Ending runLoop(Mode mode, const Timing& timing, const LoopHooks& hooks);

}  // namespace supervisor
