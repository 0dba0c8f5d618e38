/*
 * Runs the alert store against a temporary data directory: saved settings come back, refused
 * changes leave the file alone, broken files are put aside, and secrets stay out of results and
 * the log view. The tests go through the public calls and then look at the files or the log. The
 * fixture points the store and the log into that directory before a test body starts. The masking
 * test also sends to test receivers and renders the app's log view.
 */
#include "alert/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "alert/send.h"
#include "alert/test_receiver.h"
#include "app/registry.h"
#include "base/file.h"
#include "runtime/log.h"
#include "test_paths.h"

namespace alert {
namespace {

using testing::Receiver;

// Its last four characters, 3f9a, are meant to show in addresses and short names; the whole key is
// not.
constexpr char kKey[] = "693a91f6-7f8e-4b5c-9d1e-SECRET3f9a";

// Fails as a write to a full disk does, so a save takes its error path with no disk to fill.
ssize_t diskFull(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

// Drops the id, so that a refused addChannel fits in a table beside calls that return a plain
// Status.
base::Status statusOf(const base::Result<std::string>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

class StoreTest : public ::testing::Test {
 protected:
  // Clears the write hook even when a test ends early, so the next one does not inherit a failing
  // write.
  ~StoreTest() override { base::setReplaceWriteForTest(nullptr); }
  int mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  std::string log() { return testutil::readFile(runtime::paths().logFile); }
  Channel wecom() {
    return {"", Kind::wecom, std::string("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=") + kKey, "", ""};
  }

  // Declared before paths_, which is built from it and is destroyed first.
  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
};

TEST_F(StoreTest, ChannelsAndEventsRoundTripPrivateAndBounded) {
  EXPECT_EQ(loadSettings(), Settings{});
  EXPECT_TRUE(eventOn(loadSettings(), "down"));
  const base::Result<std::string> id = addChannel(wecom());
  ASSERT_TRUE(id);
  ASSERT_TRUE(addChannel({"", Kind::bark, "https://api.day.app", "devkeyZ9", ""}));
  ASSERT_TRUE(saveEventSettings({{"down", false}, {"expiry", true}}, 12));
  EXPECT_EQ(mode(storePath()), 0600);

  Settings s = loadSettings();
  ASSERT_EQ(s.channels.size(), 2u);
  EXPECT_EQ(s.channels[0].id, *id);
  EXPECT_EQ(s.channels[0].url, wecom().url);
  EXPECT_EQ(s.channels[1].deviceKey, "devkeyZ9");
  EXPECT_FALSE(eventOn(s, "down"));
  EXPECT_TRUE(eventOn(s, "expiry"));
  // "refused" was never saved and so falls back to on, while "expiry" is stored as on.
  EXPECT_TRUE(eventOn(s, "refused"));
  EXPECT_EQ(s.downMinutes, 12);

  // What the page sees holds no secret.
  const std::vector<ChannelView> views = channelViews(s);
  EXPECT_EQ(views[0].address, "https://qyapi.weixin.qq.com/…3f9a");
  EXPECT_EQ(views[1].label, "Bark");
  EXPECT_TRUE(views[1].hasDeviceKey);

  // An edit keeps what it does not name.
  ASSERT_TRUE(editChannel(s.channels[1].id, {.url = "https://bark.example.com"}));
  EXPECT_EQ(loadSettings().channels[1].deviceKey, "devkeyZ9");
  EXPECT_EQ(loadSettings().channels[1].url, "https://bark.example.com");

  // Every refusal leaves the file exactly as it was.
  const std::string before = testutil::readFile(storePath());
  // The calls run in order while the table is filled, before the loop looks at a result. The file
  // is compared once, after all four.
  const struct {
    const char* what;
    base::Status st;
    std::string error;
  } refused[] = {
      {"an outside plain-HTTP address", editChannel(*id, {.url = "http://example.com/x"}),
       "地址必须以 https:// 开头；局域网或本机的接收端可以用 http://"},
      {"a gone channel", removeChannel("nope"), "找不到这个提醒渠道，请刷新页面"},
      {"minutes out of range", saveEventSettings({}, 0), "断线提醒的分钟数必须在 1 到 1440 之间"},
      {"a bad new channel", statusOf(addChannel({"", Kind::bark, "https://api.day.app", "", ""})),
       "请填写 Bark 设备密钥"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(r.st ? std::string() : r.st.error().text(), r.error) << r.what;
  }
  EXPECT_EQ(testutil::readFile(storePath()), before);

  // Two channels are stored, so i = 2 to 7 adds six and reaches the limit of eight. They share one
  // URL, which is allowed: ids are what must differ.
  for (int i = 2; i < 8; ++i) ASSERT_TRUE(addChannel(wecom()));
  const base::Result<std::string> ninth = addChannel(wecom());
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().text(), "最多只能添加 8 个提醒渠道");
  ASSERT_TRUE(removeChannel(*id));
  EXPECT_EQ(loadSettings().channels.size(), 7u);
}

// A write that cannot finish (a full disk) leaves the old file whole and
// no temporary behind; a file that is not ours reads as no channels and is
// logged once.
TEST_F(StoreTest, WholeOrAbsentWritesAndATornFileLoggedOnce) {
  ASSERT_TRUE(addChannel(wecom()));
  const std::string before = testutil::readFile(storePath());
  base::setReplaceWriteForTest(diskFull);
  const base::Result<std::string> failed = addChannel(wecom());
  base::setReplaceWriteForTest(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("No space left on device"), std::string::npos) << failed.error().text();
  EXPECT_EQ(testutil::readFile(storePath()), before);
  EXPECT_FALSE(testutil::exists(storePath() + ".tmp"));

  const std::string torn = before.substr(0, before.size() / 2);
  // Three ways to be unusable: cut off in the middle, another format number, and well-formed JSON
  // whose channel has an outside plain-HTTP address.
  for (const std::string& bad : {torn, std::string("{\"format\":2,\"channels\":[]}"),
                                 std::string("{\"format\":1,\"channels\":[{\"id\":\"a\",\"kind\":\"wecom\","
                                             "\"url\":\"http://example.com/\"}]}")}) {
    testutil::writeFile(storePath(), bad);
    EXPECT_EQ(loadSettings(), Settings{}) << bad;
    // The first read renamed the file, so this one finds none and logs nothing.
    EXPECT_EQ(loadSettings(), Settings{}) << bad;
    EXPECT_EQ(testutil::readFile(storePath() + ".broken"), bad);
  }
  std::size_t lines = 0;
  for (std::size_t at = log().find("提醒设置文件无法读取"); at != std::string::npos;
       at = log().find("提醒设置文件无法读取", at + 1)) {
    ++lines;
  }
  // Three files, each read twice, give one line per file and not six.
  EXPECT_EQ(lines, 3u) << log();
  EXPECT_EQ(log().find(kKey), std::string::npos);
}

// No stored secret reaches the activity log through a test send, nor the
// log view or its download, even where a careless line carried one.
TEST_F(StoreTest, SecretsAreMaskedInTestSendsAndTheLogView) {
  const std::string key = "dk-Z9";  // short: masked as a whole word only
  // Answers HTTP 200 with an error code and repeats the key in its message, which sendTest must
  // mask both in the log and in its result.
  const Receiver refusing(
      Receiver::ok(200, std::string("{\"errcode\":93000,\"errmsg\":\"invalid webhook url, key=") + kKey + "\"}"));
  Channel channel{"", Kind::wecom, refusing.base() + "/cgi-bin/webhook/send?key=" + kKey, "", ""};
  ASSERT_TRUE(addChannel(channel));
  ASSERT_TRUE(addChannel({"", Kind::bark, "https://api.day.app", key, ""}));
  const std::string id = loadSettings().channels[0].id;

  const TestResult result = sendTestStored(id);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "invalid webhook url, key=****（错误码 93000）");
  EXPECT_EQ(sendTestStored("gone").text, "找不到这个提醒渠道");

  const Receiver accepting(Receiver::ok(200, "{\"errcode\":0}"));
  // This channel is not in the store, and a successful send logs its short name alone, which ends
  // in the last four characters, ret1.
  const Channel unsaved{"", Kind::wecom, accepting.base() + "/send?key=UNSAVED0secret1", "", ""};
  const TestResult sent = sendTest(unsaved);
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.text, "已发送");
  ASSERT_EQ(accepting.arrived().size(), 1u);
  EXPECT_NE(accepting.arrived()[0].body.find("Quorvelan 测试提醒"), std::string::npos);

  // The line is handed over with the secrets in it. In dk-Z9x the short key is part of a longer
  // word and must stay readable.
  runtime::writeLog("careless: " + channel.url + " device " + key + " in dk-Z9x");
  const std::string written = log();
  EXPECT_NE(written.find("测试提醒发送失败：企业微信 …3f9a：invalid webhook url, key=****"), std::string::npos)
      << written;
  EXPECT_NE(written.find("测试提醒已发送：企业微信 …ret1"), std::string::npos) << written;
  EXPECT_EQ(written.find("UNSAVED0secret1"), std::string::npos) << written;

  for (const char* download : {"", "1"}) {
    page::Form form;
    form.add("download", download);
    page::Response resp;
    for (const page::ViewEntry& v : app::requestTables().views) {
      if (v.name == "logs") v.serve(form, v.contributions, resp);
    }
    // The whole URL turns into one mask, not just the key at its end.
    EXPECT_NE(resp.body.find("careless: ****"), std::string::npos) << resp.body;
    EXPECT_NE(resp.body.find("device **** in dk-Z9x"), std::string::npos) << resp.body;
    EXPECT_EQ(resp.body.find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace alert
