#include "supervisor/loop.h"

#include <algorithm>

namespace supervisor {
namespace {

constexpr int kOnceAttempts = 5;


std::string secondsText(Clock::duration d) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

Clock::duration backoffAfter(int failures, const Timing& timing) {
  Clock::duration wait = timing.interval;
  for (int i = 1; i < failures && wait < timing.backoffMax; ++i) wait *= 2;
  return std::min(wait, timing.backoffMax);
}

void runLoop(Mode mode, const Timing& timing, const LoopHooks& hooks) {
  if (mode == Mode::watchLater) {
    hooks.sleep(timing.interval);
    mode = Mode::watch;
  }
  int failures = 0;
  Clock::time_point next = hooks.now();
  bool settling = false;  // a reconnect whose clients have not stayed up yet
  Clock::time_point reconnectedAt{};

  auto fail = [&](Clock::time_point from, std::string_view what) {
    ++failures;
    Clock::duration wait = backoffAfter(failures, timing);
    next = from + wait;
    hooks.log(std::string(what) + ", next attempt in " + secondsText(wait));
  };

  for (;;) {
    if (mode == Mode::once && hooks.autoDaemon()) mode = Mode::watch;
    if (std::string reason = hooks.whyNot(mode == Mode::watch); !reason.empty()) {
      hooks.log("supervisor ended: " + reason);
      return;
    }
    const Clock::time_point now = hooks.now();
    if (hooks.tunnelUp()) {
      if (settling && now - reconnectedAt >= timing.stable && (!hooks.sessionsUp || hooks.sessionsUp())) {
        settling = false;
        failures = 0;
        hooks.log("tunnel reconnected");
      }
      if (mode == Mode::once && !settling) return;
    } else {
      if (settling) {
        settling = false;
        fail(reconnectedAt, now - reconnectedAt < timing.stable
                                ? "tunnel clients died within " + secondsText(timing.stable) + " of the reconnect"
                                : std::string("the tunnel did not come up after the reconnect"));
      }
      if (now >= next) {
        hooks.log("tunnel down, reconnecting");
        switch (hooks.reconnect()) {
          case Outcome::ok:
            settling = true;
            reconnectedAt = now;
            break;
          case Outcome::refused:
            fail(now, "reconnect refused: wrong user name or password");
            break;
          case Outcome::failed:
            fail(now, "reconnect failed");
            break;
        }
        if (mode == Mode::once && failures >= kOnceAttempts) {
          hooks.log("supervisor ended: the tunnel did not come up");
          return;
        }
      }
    }
    hooks.sleep(timing.interval);
  }
}

}  // namespace supervisor
