#include "alert/events.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace alert {
namespace {

using tunnel::Cause;
using tunnel::LinkState;

constexpr char kA[] = "10.0.0.1:8024";
constexpr char kB[] = "10.0.0.2:8024";

// A local moment of 2026-03-10 (the day may roll over), in whatever time
// zone the test runs.
std::int64_t local(int hour, int minute, int day = 10) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

Rules rules(std::set<std::string> off = {}) {
  Rules r;
  r.host = "客厅NAS";
  r.names = {{kA, "华东1"}};
  r.downSeconds = 300;
  r.on = [off](std::string_view e) { return !off.contains(std::string(e)); };
  return r;
}

tunnel::NodeLink link(const char* node, LinkState state, Cause cause = Cause::none) {
  tunnel::NodeLink l;
  l.node = node;
  l.state = state;
  l.cause = cause;
  return l;
}

// Each node's state over time: a function of the seconds since the start.
using Script = std::function<std::vector<tunnel::NodeLink>(std::int64_t)>;

// Samples every 5 s from `from` for `seconds`; every message with the
// seconds (since from) it was raised at.
struct Raised {
  std::int64_t at;
  Message m;
};
std::vector<Raised> run(Events& ev, std::int64_t from, std::int64_t seconds, const Script& script,
                        const Rules& r = rules(), bool meant = true) {
  std::vector<Raised> out;
  for (std::int64_t s = 0; s <= seconds; s += 5) {
    Observation o;
    o.now = from + s;
    o.meant = meant;
    o.links = script(s);
    for (Message& m : ev.observe(o, r)) out.push_back({s, std::move(m)});
  }
  return out;
}

std::vector<std::string> events(const std::vector<Raised>& raised) {
  std::vector<std::string> out;
  for (const Raised& r : raised) out.push_back(r.m.event);
  return out;
}

// One message per outage and node, none for an outage shorter than the
// threshold, and a recovery only where the outage was told.
TEST(AlertEvents, OneDownPerOutageAndARecoveryOnlyAfterIt) {
  struct Case {
    const char* name;
    std::int64_t outFrom, outTo;  // node A not up in [outFrom, outTo)
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"short", 60, 355, {}},
      {"just long enough", 60, 365, {"down", "recovered"}},
      {"long", 60, 3000, {"down", "recovered"}},
      {"never back", 60, 99999, {"down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events ev;
    const auto got = run(ev, local(6, 0), 3600, [&](std::int64_t s) {
      return std::vector{link(kA, s >= c.outFrom && s < c.outTo ? LinkState::connecting : LinkState::up,
                              Cause::keyRefused),
                         link(kB, LinkState::up)};
    }, rules({"refused"}));
    EXPECT_EQ(events(got), c.want);
    if (!got.empty()) {
      EXPECT_EQ(got[0].at, c.outFrom + 300);
      EXPECT_EQ(got[0].m.node, kA);
      EXPECT_EQ(got[0].m.since, local(6, 0) + c.outFrom);
    }
  }
}

TEST(AlertEvents, TextsNameTheNasTheNodeTheReasonAndTheSpan) {
  Events ev;
  const auto got = run(ev, local(6, 1), 1200, [](std::int64_t s) {
    return std::vector{link(kA, s >= 60 && s < 1200 ? LinkState::connecting : LinkState::up, Cause::keyRefused),
                       link(kB, s >= 600 && s < 1000 ? LinkState::down : LinkState::up)};
  }, rules({"refused", "all_down"}));
  ASSERT_EQ(events(got), (std::vector<std::string>{"down", "down", "recovered", "recovered"}));
  EXPECT_EQ(got[0].m.title, "【客厅NAS】节点断线");
  EXPECT_EQ(got[0].m.text, "节点 华东1（10.0.0.1:8024）已 5 分钟未连上：连接密钥被拒绝（自 06:02 起）");
  EXPECT_EQ(got[1].m.text, "节点 10.0.0.2:8024 已 5 分钟未连上：客户端未运行（自 06:11 起）");
  EXPECT_EQ(got[2].m.title, "【客厅NAS】节点恢复");
  EXPECT_EQ(got[2].m.text, "节点 10.0.0.2:8024 已恢复在线，中断 6 分钟（06:11 至 06:17），原因：客户端未运行");
  EXPECT_EQ(got[2].m.since, local(6, 1) + 600);
  EXPECT_EQ(got[2].m.until, local(6, 1) + 1000);
  EXPECT_EQ(got[3].m.text, "节点 华东1（10.0.0.1:8024）已恢复在线，中断 19 分钟（06:02 至 06:21），原因：连接密钥被拒绝");
}

// Every node out: one message for all, not one per node; each still gets
// its recovery.
TEST(AlertEvents, AllDownIsOneMessageInsteadOfEach) {
  Events ev;
  const auto got = run(ev, local(6, 0), 1800, [](std::int64_t s) {
    return std::vector{link(kA, s >= 60 && s < 1500 ? LinkState::connecting : LinkState::up, Cause::timedOut),
                       link(kB, s >= 120 && s < 1200 ? LinkState::down : LinkState::up)};
  });
  ASSERT_EQ(events(got), (std::vector<std::string>{"all_down", "recovered", "recovered"}));
  EXPECT_EQ(got[0].at, 420);  // the last node out for the threshold: node A's own waits for it
  EXPECT_EQ(got[0].m.title, "【客厅NAS】全部节点断线");
  EXPECT_EQ(got[0].m.text,
            "全部 2 个节点已 5 分钟未连上（自 06:01 起）：华东1（10.0.0.1:8024）：节点无应答（超时）；"
            "10.0.0.2:8024：客户端未运行");
  EXPECT_EQ(got[0].m.since, local(6, 1));
  EXPECT_EQ(got[1].m.node, kB);
  EXPECT_EQ(got[2].m.node, kA);

  // With all_down off, each node is told on its own.
  Events each;
  EXPECT_EQ(events(run(each, local(6, 0), 1800, [](std::int64_t s) {
              return std::vector{link(kA, s >= 60 ? LinkState::connecting : LinkState::up),
                                 link(kB, s >= 120 ? LinkState::down : LinkState::up)};
            }, rules({"all_down"}))),
            (std::vector<std::string>{"down", "down"}));
}

// Up 2 minutes, out 6, for three hours: without the summary each cycle
// would be a down and a recovery.
TEST(AlertEvents, AFlappingNodeIsSummedUpOnceAnHour) {
  Events ev;
  const auto got = run(ev, local(6, 0), 3 * 3600, [](std::int64_t s) {
    return std::vector{link(kA, s % 480 < 120 ? LinkState::up : LinkState::connecting, Cause::closedByServer),
                       link(kB, LinkState::up)};
  });
  std::vector<std::int64_t> summaries;
  int downs = 0;
  for (const Raised& r : got) {
    if (r.m.event == "flapping") summaries.push_back(r.at);
    if (r.m.event == "down") ++downs;
  }
  ASSERT_EQ(summaries.size(), 3u) << ::testing::PrintToString(events(got));
  for (std::size_t i = 1; i < summaries.size(); ++i) EXPECT_GE(summaries[i] - summaries[i - 1], 3600);
  EXPECT_LT(downs, kFlapDrops);
  EXPECT_EQ(got[0].m.event, "down");
  for (const Raised& r : got) {
    if (r.m.event != "flapping") continue;
    EXPECT_EQ(r.m.title, "【客厅NAS】节点频繁断线");
    EXPECT_TRUE(r.m.text.starts_with("节点 华东1（10.0.0.1:8024）近 1 小时断线 3 次，现未连上：连接被节点关闭"))
        << r.m.text;
    break;
  }
}

// A sample every 10 minutes for ten days, the sub-client expiring on day 17
// at 18:00: one message a day from 09:00 within the week, today's on the
// day, and the expired one once.
TEST(AlertEvents, ExpiryAtNineEveryDayOfTheLastWeekAndOnTheDay) {
  Remembered r;
  r.expire = "2026-03-17 18:00:00";
  Events ev(r);
  std::vector<std::pair<std::string, std::string>> got;  // local time, title
  for (std::int64_t t = local(0, 5); t <= local(0, 5, 20); t += 600) {
    Observation o;
    o.now = t;
    o.links = {link(kA, LinkState::up)};
    for (const Message& m : ev.observe(o, rules())) {
      char when[32];
      const std::time_t tt = t;
      std::strftime(when, sizeof when, "%d %H:%M", std::localtime(&tt));
      got.emplace_back(when, m.title + " " + m.text);
    }
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"10 09:05", "【客厅NAS】子客户端即将到期 子客户端将于 2026-03-17 18:00:00 到期（还有 7 天），到期后隧道将无法连接，请及时续费"},
      {"11 09:05", "【客厅NAS】子客户端即将到期 子客户端将于 2026-03-17 18:00:00 到期（还有 6 天），到期后隧道将无法连接，请及时续费"},
      {"12 09:05", "【客厅NAS】子客户端即将到期 子客户端将于 2026-03-17 18:00:00 到期（还有 5 天），到期后隧道将无法连接，请及时续费"},
      {"13 09:05", "【客厅NAS】子客户端即将到期 子客户端将于 2026-03-17 18:00:00 到期（还有 4 天），到期后隧道将无法连接，请及时续费"},
      {"14 09:05", "【客厅NAS】子客户端即将到期 子客户端将于 2026-03-17 18:00:00 到期（还有 3 天），到期后隧道将无法连接，请及时续费"},
      {"15 09:05", "【客厅NAS】子客户端即将到期 子客户端将于 2026-03-17 18:00:00 到期（还有 2 天），到期后隧道将无法连接，请及时续费"},
      {"16 09:05", "【客厅NAS】子客户端即将到期 子客户端将于 2026-03-17 18:00:00 到期（还有 1 天），到期后隧道将无法连接，请及时续费"},
      {"17 09:05", "【客厅NAS】子客户端今天到期 子客户端将于今天 18:00 到期，到期后隧道将无法连接，请及时续费"},
      {"17 18:05", "【客厅NAS】子客户端已过期 子客户端已于 2026-03-17 18:00:00 到期，隧道将无法连接，请续费后在页面上重新连接"},
  };
  EXPECT_EQ(got, want);
  // The asking follows the same day: due from 09:00, once.
  Events ask;
  EXPECT_FALSE(ask.expiryAskDue(local(8, 59)));
  EXPECT_TRUE(ask.expiryAskDue(local(9, 0)));
  ask.expiryAsked(local(9, 0), "2026-03-12");
  EXPECT_FALSE(ask.expiryAskDue(local(23, 0)));
  EXPECT_TRUE(ask.expiryAskDue(local(9, 0, 11)));
  EXPECT_EQ(ask.remembered().expire, "2026-03-12");
}

// The refusals: told once until settled, and only while the tunnel should
// run.
TEST(AlertEvents, RefusalsAndGivingUpAreToldOnceUntilSettled) {
  Events ev;
  std::vector<std::string> got;
  auto step = [&](std::int64_t t, bool loginRefused, bool gaveUp, LinkState a, Cause cause) {
    Observation o;
    o.now = local(6, 0) + t;
    o.links = {link(kA, a, cause)};
    o.loginRefused = loginRefused;
    o.keyGaveUp = gaveUp;
    for (const Message& m : ev.observe(o, rules({"down", "all_down"}))) got.push_back(m.event + " " + m.title);
  };
  step(0, false, false, LinkState::connecting, Cause::keyRefused);
  step(5, false, false, LinkState::connecting, Cause::keyRefused);
  step(10, false, true, LinkState::connecting, Cause::keyRefused);
  step(15, false, true, LinkState::connecting, Cause::keyRefused);
  step(20, true, true, LinkState::down, Cause::none);
  step(25, true, true, LinkState::down, Cause::none);
  step(30, false, false, LinkState::up, Cause::none);  // the owner connected again
  step(35, true, false, LinkState::connecting, Cause::keyRefused);
  EXPECT_EQ(got, (std::vector<std::string>{"refused 【客厅NAS】连接密钥被拒绝", "gave_up 【客厅NAS】已停止自动重连",
                                           "refused 【客厅NAS】登录被拒绝", "refused 【客厅NAS】登录被拒绝",
                                           "refused 【客厅NAS】连接密钥被拒绝"}));
}

// Each switch silences its own event and nothing else; the owner's stop
// silences all of them.
TEST(AlertEvents, AnEventSwitchedOffSendsNothing) {
  const Script script = [](std::int64_t s) {
    const bool out = s >= 60 && s < 2400;
    return std::vector{link(kA, out ? LinkState::connecting : LinkState::up, Cause::keyRefused),
                       link(kB, out || s % 480 < 240 ? LinkState::connecting : LinkState::up),
                       link("10.0.0.3:8024", (s >= 60 && s < 700) || (s >= 5000 && s < 5600) ? LinkState::down : LinkState::up)};
  };
  auto kinds = [&](std::set<std::string> off, bool meant = true) {
    Remembered r;
    r.expire = "2026-03-12";
    Events ev(r);
    std::set<std::string> seen;
    for (const Raised& x : run(ev, local(8, 0), 3 * 3600, script, rules(off), meant)) seen.insert(x.m.event);
    return seen;
  };
  const std::set<std::string> all = kinds({});
  EXPECT_EQ(all, (std::set<std::string>{"all_down", "down", "expiry", "flapping", "recovered", "refused"}));
  for (const std::string event : {"all_down", "recovered", "refused", "expiry"}) {
    SCOPED_TRACE(event);
    std::set<std::string> want = all;
    want.erase(event);
    EXPECT_EQ(kinds({event}), want);
  }
  // Off, down takes the flapping summary with it.
  std::set<std::string> withoutDown = kinds({"down"});
  EXPECT_FALSE(withoutDown.contains("down"));
  EXPECT_FALSE(withoutDown.contains("flapping"));
  EXPECT_TRUE(withoutDown.contains("all_down"));
  EXPECT_EQ(kinds({}, false), (std::set<std::string>{"expiry"}));
}

// What outlives a restart: an outage told stays told, and its recovery
// after the restart still has its beginning.
TEST(AlertEvents, ARestartNeitherRepeatsNorLosesAnOutage) {
  Events before;
  const auto first = run(before, local(6, 0), 600, [](std::int64_t s) {
    return std::vector{link(kA, s >= 60 ? LinkState::connecting : LinkState::up, Cause::timedOut)};
  }, rules({"all_down"}));
  ASSERT_EQ(events(first), std::vector<std::string>{"down"});
  EXPECT_TRUE(before.takeChanged());
  EXPECT_FALSE(before.takeChanged());
  const Remembered kept = rememberedFrom(rememberedText(before.remembered()));
  EXPECT_EQ(kept, before.remembered());

  Events after(kept);
  const auto second = run(after, local(6, 20), 900, [](std::int64_t s) {
    return std::vector{link(kA, s < 600 ? LinkState::connecting : LinkState::up)};
  }, rules({"all_down"}));
  ASSERT_EQ(events(second), std::vector<std::string>{"recovered"});
  EXPECT_EQ(second[0].m.since, local(6, 1));
  EXPECT_EQ(second[0].m.until, local(6, 30));
  EXPECT_NE(second[0].m.text.find("原因：节点无应答（超时）"), std::string::npos) << second[0].m.text;

  EXPECT_EQ(rememberedFrom("{not json"), Remembered{});
}

// Nothing changes while nothing happens: no state to write.
TEST(AlertEvents, AnIdleTunnelChangesNothing) {
  Events ev;
  run(ev, local(6, 0), 3600, [](std::int64_t) { return std::vector{link(kA, LinkState::up)}; });
  EXPECT_FALSE(ev.takeChanged());
}

}  // namespace
}  // namespace alert
