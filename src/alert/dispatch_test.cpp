#include "alert/dispatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "alert/store.h"
#include "alert/test_receiver.h"
#include "base/json.h"
#include "test_paths.h"

namespace alert {
namespace {

namespace fs = std::filesystem;
using testing::Receiver;
using tunnel::LinkState;

constexpr std::int64_t kT0 = 1767225600;
constexpr char kA[] = "127.0.0.1:18024";
constexpr char kB[] = "127.0.0.1:18025";
constexpr char kHookSecret[] = "Hk7Secr3tT0ken9876";

// What reached the receiver while it answered: the webhook's fields.
struct Got {
  std::string event;
  std::string node;
  std::int64_t since = 0, until = 0;
  std::string text;
};

Got fields(const std::string& body) {
  Got g;
  base::Result<base::json::Value> doc = base::json::parse(body);
  if (!doc) return g;
  for (const auto& [k, v] : doc->members) {
    if (k == "event") g.event = v.s;
    if (k == "node") g.node = v.s;
    if (k == "since") g.since = v.i;
    if (k == "until") g.until = v.i;
    if (k == "text") g.text = v.s;
  }
  return g;
}

// Names, sizes and modification times of the data directory.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().filename()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest()
      : receiver_([this](const httplib::Request& req, httplib::Response& res) {
          res.status = answering_ ? 200 : 503;
          if (answering_) {
            std::lock_guard lock(mu_);
            delivered_.push_back(fields(req.body));
          }
        }) {
    fs::create_directories(runtime::paths().varDir);
    Channel c;
    c.kind = Kind::webhook;
    c.url = receiver_.base() + "/hook/" + kHookSecret;
    EXPECT_TRUE(addChannel(c));
    EXPECT_TRUE(saveEventSettings({}, 5));
  }

  DispatchHooks hooks() {
    DispatchHooks h;
    h.now = [this] { return now_.load(); };
    return h;
  }
  // One sample at the clock's time, handled before it returns.
  void sample(Dispatcher& d, std::vector<tunnel::NodeLink> links) {
    Observation o;
    o.now = now_;
    o.links = std::move(links);
    d.observe(std::move(o));
    d.settle();
  }
  static std::vector<tunnel::NodeLink> links(LinkState a, LinkState b) {
    std::vector<tunnel::NodeLink> out(2);
    out[0].node = kA;
    out[0].state = a;
    out[1].node = kB;
    out[1].state = b;
    return out;
  }
  std::vector<Got> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  std::string file(const std::string& name) { return testutil::readFile(runtime::paths().varDir + "/" + name); }

  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
  std::atomic<std::int64_t> now_{kT0};
  std::atomic<bool> answering_{true};
  std::mutex mu_;
  std::vector<Got> delivered_;
  Receiver receiver_;
};

// The NAS cut off for an hour: nothing gets out, the alert waits, and once
// the way is back it goes out at once, followed by the recovery with the
// outage's span; each try is a line of the log and of the history.
TEST_F(DispatchTest, AnAlertRaisedWhileCutOffGoesOutWhenBackWithItsSpan) {
  Dispatcher d(hooks());
  for (; now_ < kT0 + 60; now_ += 5) sample(d, links(LinkState::up, LinkState::up));
  answering_ = false;
  for (; now_ < kT0 + 3660; now_ += 5) sample(d, links(LinkState::connecting, LinkState::down));
  EXPECT_TRUE(delivered().empty());
  answering_ = true;
  sample(d, links(LinkState::up, LinkState::connecting));

  const std::vector<Got> got = delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, "all_down");
  EXPECT_EQ(got[0].since, kT0 + 60);
  EXPECT_EQ(got[1].event, "recovered");
  EXPECT_EQ(got[1].node, kA);
  EXPECT_EQ(got[1].since, kT0 + 60);
  EXPECT_EQ(got[1].until, kT0 + 3660);
  EXPECT_NE(got[1].text.find("已恢复在线，中断 1 小时"), std::string::npos) << got[1].text;

  const std::string history = file("link_history");
  EXPECT_NE(history.find("\talert\t未送达：全部节点断线 → Webhook …9876（第 1 次："), std::string::npos) << history;
  EXPECT_NE(history.find("\talert\t全部节点断线 → Webhook …9876\n"), std::string::npos) << history;
  EXPECT_NE(history.find("\talert\t节点恢复 127.0.0.1:18024 → Webhook …9876\n"), std::string::npos) << history;
  const std::string log = file("npc.log");
  EXPECT_NE(log.find("提醒已发送：Webhook …9876，【"), std::string::npos) << log;
  for (const char* name : {"npc.log", "link_history", "alert_outbox", "alert_events"}) {
    EXPECT_EQ(file(name).find(kHookSecret), std::string::npos) << name;
  }
}

// A new supervisor sends what the last one left waiting, once, and does not
// raise the outage it had told again; with nothing happening it writes
// nothing at all.
TEST_F(DispatchTest, WhatWaitsSurvivesARestartAndAnIdleTunnelWritesNothing) {
  answering_ = false;
  {
    Dispatcher d(hooks());
    for (; now_ < kT0 + 400; now_ += 5) sample(d, links(LinkState::up, LinkState::down));
  }
  ASSERT_NE(file("alert_outbox").find("\"event\":\"down\""), std::string::npos);
  answering_ = true;
  now_ += 10;
  {
    Dispatcher d(hooks());
    for (int i = 0; i < 20; ++i, now_ += 5) sample(d, links(LinkState::up, LinkState::down));
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].event, "down");
    EXPECT_EQ(delivered()[0].node, kB);

    const auto before = snapshot(runtime::paths().varDir);
    for (int i = 0; i < 200; ++i, now_ += 5) sample(d, links(LinkState::up, LinkState::down));
    EXPECT_EQ(snapshot(runtime::paths().varDir), before);
  }
  EXPECT_EQ(delivered().size(), 1u);
}

// The owner's stop ends the outage: the supervisor after the next connect
// tells no recovery of it, while without the stop it does.
TEST_F(DispatchTest, AStopBetweenSupervisorsEndsTheOutageUntold) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "restarted");
    const std::size_t before = delivered().size();
    {
      Dispatcher d(hooks());
      for (int i = 0; i < 80; ++i, now_ += 5) sample(d, links(LinkState::up, LinkState::down));
    }
    if (stopped) forgetOutages();
    now_ += 600;
    {
      Dispatcher d(hooks());
      sample(d, links(LinkState::up, LinkState::up));
    }
    ASSERT_EQ(delivered().size(), before + (stopped ? 1 : 2));
    EXPECT_EQ(delivered()[before].event, "down");
    if (!stopped) {
      EXPECT_EQ(delivered()[before + 1].event, "recovered");
    }
  }
}

// Without a channel nothing is raised; a channel added during an outage
// still hears of it.
TEST_F(DispatchTest, NoChannelTellsNothingUntilOneIsAdded) {
  Settings s = loadSettings();
  const std::vector<Channel> channels = s.channels;
  s.channels.clear();
  ASSERT_TRUE(saveSettings(s));
  Dispatcher d(hooks());
  for (; now_ < kT0 + 600; now_ += 5) sample(d, links(LinkState::up, LinkState::down));
  EXPECT_FALSE(fs::exists(runtime::paths().varDir + "/alert_outbox"));
  EXPECT_FALSE(fs::exists(runtime::paths().varDir + "/alert_events"));
  s.channels = channels;
  ASSERT_TRUE(saveSettings(s));
  sample(d, links(LinkState::up, LinkState::down));
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_NE(delivered()[0].text.find("已 10 分钟未连上"), std::string::npos) << delivered()[0].text;
}

}  // namespace
}  // namespace alert
