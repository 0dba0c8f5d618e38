#include "supervisor/loop.h"

#include <algorithm>

namespace supervisor {
namespace {

constexpr int kOnceAttempts = 5;


std::string secondsText(Clock::duration d) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " 秒";
  return std::to_string(ms) + " 毫秒";
}

}  // namespace

Clock::duration backoffAfter(int failures, const Timing& timing) {
  Clock::duration wait = timing.interval;
  // Stopping at the cap keeps a long streak from overflowing the duration. With 30 s and a 600 s
  // cap, five failures give 480 s; six reach 960 s, cut to 600 s below.
  for (int i = 1; i < failures && wait < timing.backoffMax; ++i) wait *= 2;
  return std::min(wait, timing.backoffMax);
}

Ending runLoop(Mode mode, const Timing& timing, const LoopHooks& hooks) {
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
    hooks.log(std::string(what) + "，" + secondsText(wait) + "后再试");
  };

  for (;;) {
    if (mode == Mode::once && hooks.autoDaemon()) mode = Mode::watch;
    if (std::string reason = hooks.whyNot(mode == Mode::watch); !reason.empty()) {
      hooks.log("已退出（" + reason + "）");
      return Ending::told;
    }
    const Clock::time_point now = hooks.now();
    if (hooks.tunnelUp()) {
      if (settling && now - reconnectedAt >= timing.stable && (!hooks.sessionsUp || hooks.sessionsUp())) {
        settling = false;
        failures = 0;
        hooks.log("已自动重新连接");
      }
      if (mode == Mode::once && !settling) return Ending::settled;
    } else {
      if (settling) {
        settling = false;
        fail(reconnectedAt, now - reconnectedAt < timing.stable
                                ? "重连后 " + secondsText(timing.stable) + "内节点进程已退出"
                                : std::string("重连后仍未连通"));
      }
      if (now >= next) {
        hooks.log("连接已断开，正在自动重连");
        switch (hooks.reconnect()) {
          case Outcome::ok:
            settling = true;
            reconnectedAt = now;
            break;
          case Outcome::refused:
            fail(now, "自动重连被拒绝（账号或密码错误）");
            break;
          case Outcome::failed:
            fail(now, "自动重连失败");
            break;
        }
        if (mode == Mode::once && failures >= kOnceAttempts) {
          hooks.log("已退出（多次重连仍未连通）");
          return Ending::gaveUp;
        }
      }
    }
    hooks.sleep(timing.interval);
  }
}

}  // namespace supervisor
