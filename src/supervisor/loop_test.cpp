#include "supervisor/loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace supervisor {
namespace {

using namespace std::chrono_literals;

// A stepped clock and a scripted tunnel: clients started by a reconnect live
// for `lifetime`, and the loop ends after `runFor`.
struct Scenario {
  Clock::duration lifetime = Clock::duration::max();
  Clock::duration runFor = 1h;
  Outcome answer = Outcome::ok;
  bool upAtStart = false;

  Clock::time_point clock{};
  Clock::time_point upUntil{};
  std::vector<Clock::duration> attempts;  // since the start
  std::vector<std::string> lines;

  LoopHooks hooks() {
    LoopHooks h;
    const Clock::time_point start = clock;
    if (upAtStart) upUntil = start + lifetime;
    h.now = [this] { return clock; };
    h.sleep = [this](Clock::duration d) { clock += d; };
    h.whyNot = [this, start](bool) { return clock - start >= runFor ? std::string("test over") : std::string(); };
    h.autoDaemon = [] { return true; };
    h.tunnelUp = [this] { return clock < upUntil; };
    h.reconnect = [this, start] {
      attempts.push_back(clock - start);
      if (answer == Outcome::ok) upUntil = lifetime == Clock::duration::max() ? Clock::time_point::max() : clock + lifetime;
      return answer;
    };
    h.log = [this](std::string_view line) { lines.emplace_back(line); };
    return h;
  }
  int logged(std::string_view text) const {
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST(BackoffAfter, DoublesFromOneIntervalUpToTheCap) {
  Timing t;
  const std::pair<int, Clock::duration> cases[] = {{1, 30s}, {2, 60s}, {3, 120s}, {5, 480s}, {6, 600s}, {40, 600s}};
  for (auto [failures, want] : cases) EXPECT_EQ(backoffAfter(failures, t), want) << failures;
}

TEST(RunLoop, ClientsThatDieSoonAfterAReconnectBackOff) {
  // A client that dies 2 s after each start: at the real interval an hour
  // holds only a handful of attempts, spaced 30, 60, 120 ... 600 s apart.
  Scenario s;
  s.lifetime = 2s;
  runLoop(Mode::watch, Timing{}, s.hooks());
  const std::vector<Clock::duration> want = {0s, 30s, 90s, 210s, 450s, 930s, 1530s, 2130s, 2730s, 3330s};
  EXPECT_EQ(s.attempts, want);
  EXPECT_EQ(s.logged("已自动重新连接"), 0);
  EXPECT_EQ(s.logged("600 秒后再试"), 5);
}

TEST(RunLoop, AReconnectCountsOnlyOnceTheClientsStayedUp) {
  Scenario s;
  s.lifetime = 150s;  // past the 2 minutes
  s.runFor = 20min;
  runLoop(Mode::watch, Timing{}, s.hooks());
  ASSERT_GE(s.attempts.size(), 3u);
  // Each success resets the back-off: the next attempt comes at the first
  // tick after the death, never after a growing wait.
  for (std::size_t i = 1; i < s.attempts.size(); ++i) EXPECT_EQ(s.attempts[i] - s.attempts[i - 1], 150s);
  EXPECT_EQ(s.logged("已自动重新连接"), static_cast<int>(s.attempts.size()));
}

TEST(RunLoop, ClientsThatLiveWithoutASessionBackOffToo) {
  // Alive but never connected: judged unfit 3 minutes after each start, so
  // each reconnect is a failure; the back-off, counted from the reconnect,
  // spaces the restarts out once it outgrows those 3 minutes.
  Scenario s;
  s.lifetime = 180s;
  s.runFor = 40min;
  LoopHooks h = s.hooks();
  h.sessionsUp = [] { return false; };
  runLoop(Mode::watch, Timing{}, h);
  const std::vector<Clock::duration> want = {0s, 180s, 360s, 540s, 780s, 1260s, 1860s};
  EXPECT_EQ(s.attempts, want);
  EXPECT_EQ(s.logged("已自动重新连接"), 0);
  EXPECT_EQ(s.logged("重连后仍未连通"), 7);
}

TEST(RunLoop, FailuresAndRefusalsBackOffAlike) {
  for (Outcome answer : {Outcome::failed, Outcome::refused}) {
    Scenario s;
    s.answer = answer;
    s.runFor = 16min;
    runLoop(Mode::watch, Timing{}, s.hooks());
    const std::vector<Clock::duration> want = {0s, 30s, 90s, 210s, 450s, 930s};
    EXPECT_EQ(s.attempts, want);
  }
}

TEST(RunLoop, WaitsOneIntervalAfterAConnectAndIgnoresAnUpTunnel) {
  Scenario s;
  s.upAtStart = true;
  s.runFor = 10min;
  runLoop(Mode::watchLater, Timing{}, s.hooks());
  EXPECT_TRUE(s.attempts.empty());
  EXPECT_EQ(s.logged("已退出（test over）"), 1);
}

TEST(RunLoop, OnceModeGivesUpAfterFiveFailures) {
  Scenario s;
  s.answer = Outcome::failed;
  LoopHooks h = s.hooks();
  h.autoDaemon = [] { return false; };
  EXPECT_EQ(runLoop(Mode::once, Timing{}, h), Ending::gaveUp);
  EXPECT_EQ(s.attempts.size(), 5u);
  EXPECT_EQ(s.logged("已退出（多次重连仍未连通）"), 1);
}

TEST(RunLoop, ShortenedTimingsScaleTheSameWay) {
  // What the process tests rely on: the environment's short intervals.
  Scenario s;
  s.answer = Outcome::failed;
  s.runFor = 4s;
  runLoop(Mode::watch, Timing{200ms, 800ms, 1s}, s.hooks());
  const std::vector<Clock::duration> want = {0ms, 200ms, 600ms, 1400ms, 2200ms, 3000ms, 3800ms};
  EXPECT_EQ(s.attempts, want);
}

}  // namespace
}  // namespace supervisor
