#include "alert/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "alert/store.h"
#include "alert/test_receiver.h"
#include "base/file.h"
#include "test_paths.h"

namespace alert {
namespace {

using testing::Receiver;

constexpr std::int64_t kT0 = 1767225600;
constexpr char kKey[] = "5e3d587e-d78e-4a07-SECRET-265f";

ssize_t diskFull(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

Message message(std::string title) {
  Message m;
  m.event = "down";
  m.node = "127.0.0.1:8024";
  m.since = kT0;
  m.title = std::move(title);
  m.text = "节点 127.0.0.1:8024 已 5 分钟未连接";
  return m;
}

base::Status refuse(const Channel&, const Message&) { return base::fail("HTTP 503"); }

class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    channel_.url = std::string("https://open.feishu.cn/open-apis/bot/v2/hook/") + kKey;
    channel_.kind = Kind::feishu;
    base::Result<std::string> id = addChannel(channel_);
    EXPECT_TRUE(id);
    channel_.id = id ? *id : "";
  }
  ~OutboxTest() override { base::setReplaceWriteForTest(nullptr); }
  std::string log() { return testutil::readFile(runtime::paths().logFile); }
  std::size_t count(std::string_view what) {
    const std::string text = log();
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
  Channel channel_;
};

// On a clock stepped by 10 s, a receiver that always fails is tried when
// the alert is raised, then 30 s, 1, 2, 5, 10 and 30 minutes after each
// failure, then every 30 minutes, and given up 24 hours after it was
// raised, with one line for each try and one for the end.
TEST_F(OutboxTest, BacksOffOnASteppedClockAndGivesUpAfterADay) {
  Outbox box;
  box.enqueue(message("隧道断线"), {&channel_, 1}, kT0);
  std::vector<std::int64_t> tries;
  std::vector<Delivery> last;
  for (std::int64_t t = kT0; t <= kT0 + kGiveUpSeconds + 60 && box.size() > 0; t += 10) {
    for (Delivery& d : box.deliverDue(t, [&](const Channel&c, const Message&m) {
           EXPECT_EQ(c, channel_);
           EXPECT_EQ(m, message("隧道断线"));
           tries.push_back(t - kT0);
           return refuse(c, m);
         })) {
      last.push_back(std::move(d));
    }
  }
  std::vector<std::int64_t> want = {0, 30, 90, 210, 510, 1110, 2910};
  while (want.back() + 1800 < kGiveUpSeconds) want.push_back(want.back() + 1800);
  EXPECT_EQ(tries, want);
  EXPECT_EQ(box.size(), 0u);
  ASSERT_EQ(last.size(), want.size() + 1);
  EXPECT_EQ(last[2].logLine, "提醒发送失败（第 3 次，稍后重试）：飞书 …265f，隧道断线：HTTP 503");
  EXPECT_FALSE(last[2].final);
  EXPECT_TRUE(last.back().final);
  EXPECT_FALSE(last.back().sent);
  EXPECT_EQ(last.back().logLine, "提醒发送失败（共 " + std::to_string(want.size()) +
                                     " 次，已超过 24 小时，不再重试）：飞书 …265f，隧道断线");
  EXPECT_EQ(count("提醒发送失败"), want.size() + 1);
}

// Pending sends survive a restart with their count and next time; the
// file names the channel by id only and is private.
TEST_F(OutboxTest, SurvivesAReloadWithItsScheduleAndHoldsNoSecret) {
  {
    Outbox box;
    box.enqueue(message("隧道断线"), {&channel_, 1}, kT0);
    ASSERT_EQ(box.deliverDue(kT0, refuse).size(), 1u);
  }
  const std::string stored = testutil::readFile(outboxPath());
  EXPECT_EQ(stored.find(kKey), std::string::npos);
  EXPECT_NE(stored.find(channel_.id), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(outboxPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Outbox again;
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(again.nextDue(), kT0 + 30);
  EXPECT_TRUE(again.deliverDue(kT0 + 29, refuse).empty());
  int calls = 0;
  const std::vector<Delivery> done = again.deliverDue(kT0 + 30, [&](const Channel&, const Message& m) -> base::Status {
    ++calls;
    EXPECT_EQ(m, message("隧道断线"));
    return {};
  });
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].attempt, 2);
  EXPECT_TRUE(done[0].sent);
  EXPECT_EQ(done[0].logLine, "提醒已发送：飞书 …265f，隧道断线");
  EXPECT_EQ(Outbox().size(), 0u);

  // A channel removed meanwhile: the entry goes, said once.
  again.enqueue(message("隧道恢复"), {&channel_, 1}, kT0 + 40);
  ASSERT_TRUE(removeChannel(channel_.id));
  const std::vector<Delivery> gone = again.deliverDue(kT0 + 40, refuse);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].final);
  EXPECT_EQ(gone[0].logLine, "提醒未发出（提醒渠道已删除）：隧道恢复");
  EXPECT_EQ(calls, 1);
}

// At most 100 wait: the oldest go, one line per enqueue, and the count is
// there for a later message.
TEST_F(OutboxTest, KeepsTheNewestHundredAndCountsTheDropped) {
  Outbox box;
  for (int i = 0; i < 99; ++i) box.enqueue(message("m" + std::to_string(i)), {&channel_, 1}, kT0 + i);
  const Channel three[] = {channel_, channel_, channel_};
  box.enqueue(message("last"), three, kT0 + 100);
  EXPECT_EQ(box.size(), kMaxPending);
  EXPECT_EQ(count("提醒积压过多"), 1u);
  EXPECT_NE(log().find("丢弃了最早的 2 条未发出的提醒"), std::string::npos) << log();
  EXPECT_EQ(Outbox().takeDropped(), 2u);  // stored too
  EXPECT_EQ(box.takeDropped(), 2u);
  EXPECT_EQ(box.takeDropped(), 0u);

  std::vector<std::string> order;
  (void)box.deliverDue(kT0 + 100, [&](const Channel&, const Message& m) -> base::Status {
    order.push_back(m.title);
    return {};
  });
  ASSERT_EQ(order.size(), kMaxPending);
  EXPECT_EQ(order.front(), "m2");
  EXPECT_EQ(order.back(), "last");
}

// A full disk loses nothing stored and nothing new: the old file stays as
// it was, the new alert is sent from memory, the failure is said once and
// the file catches up once it can be written.
TEST_F(OutboxTest, AFailedWriteKeepsTheOldFileAndSendsFromMemory) {
  Outbox box;
  box.enqueue(message("first"), {&channel_, 1}, kT0);
  const std::string before = testutil::readFile(outboxPath());
  base::setReplaceWriteForTest(diskFull);
  box.enqueue(message("second"), {&channel_, 1}, kT0 + 1);
  std::vector<std::string> sent;
  auto accept = [&](const Channel&, const Message& m) -> base::Status {
    sent.push_back(m.title);
    return {};
  };
  (void)box.deliverDue(
      kT0 + 1, [&](const Channel& c, const Message& m) { return m.title == "first" ? refuse(c, m) : accept(c, m); });
  EXPECT_EQ(sent, std::vector<std::string>{"second"});
  EXPECT_EQ(testutil::readFile(outboxPath()), before);
  EXPECT_FALSE(testutil::exists(outboxPath() + ".tmp"));
  EXPECT_EQ(count("提醒队列无法写入文件"), 1u) << log();

  base::setReplaceWriteForTest(nullptr);
  (void)box.deliverDue(kT0 + 31, accept);
  EXPECT_EQ(sent, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(count("提醒队列已重新写入文件"), 1u);
  EXPECT_EQ(Outbox().size(), 0u);

  // A torn file is no outbox, said once, and does not stop a new one.
  testutil::writeFile(outboxPath(), before.substr(0, before.size() / 2));
  EXPECT_EQ(Outbox().size(), 0u);
  EXPECT_EQ(count("提醒队列文件内容无效"), 1u);
}

// Sends over a real loopback receiver that fails, then works: the lines
// name the channel by its short name, and nothing of its secrets shows,
// not even where the receiver's own error repeats the address.
TEST_F(OutboxTest, NoSecretInTheActivityLogAfterSendsAndFailures) {
  bool fail = true;
  const Receiver receiver([&](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(fail ? "{\"code\":19021,\"msg\":\"sign match fail, url " + req.target + "\"}" : "{\"code\":0}",
                    "application/json");
  });
  ASSERT_TRUE(editChannel(
      channel_.id, {.url = receiver.base() + "/open-apis/bot/v2/hook/" + kKey, .secret = "nIMtb7r3N9pkXyXdtAbx6e"}));
  Outbox box;
  box.enqueue(message("隧道断线"), {&channel_, 1}, kT0);
  const std::vector<Delivery> failed = box.deliverDue(kT0);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error, "sign match fail, url /open-apis/bot/v2/hook/****（错误码 19021）");
  fail = false;
  const std::vector<Delivery> sent = box.deliverDue(kT0 + 30);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].sent) << sent[0].error;
  ASSERT_EQ(receiver.arrived().size(), 2u);
  EXPECT_NE(receiver.arrived()[1].body.find("\"sign\":"), std::string::npos);

  const std::string text = log();
  EXPECT_NE(text.find("提醒已发送：飞书 …265f，隧道断线"), std::string::npos) << text;
  for (const std::string& secret : {std::string(kKey), std::string("nIMtb7r3N9pkXyXdtAbx6e"), receiver.base()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

}  // namespace
}  // namespace alert
