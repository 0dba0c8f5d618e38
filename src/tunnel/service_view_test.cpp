/*
 * Tests the count of a disagreement, the rule for writing, the words on the page and the file's
 * format with tables of plain values, then the file itself in a temporary directory. The first two
 * tests carry the state from row to row, so the order of their rows matters. The rows of the page
 * and parser tables stand alone. The file tests go through noteServiceObservation, which reads its
 * limit from the environment, so they need the default of 300 seconds in force.
 */
#include "tunnel/service_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "tunnel/link_history.h"

namespace tunnel {
namespace {

using service::ConnectFlag;
constexpr ConnectFlag kOn = ConnectFlag::connected;
constexpr ConnectFlag kOff = ConnectFlag::notConnected;
constexpr ConnectFlag kNone = ConnectFlag::unknown;

// One observation of a sequence and the history lines it must bring.
struct Seen {
  // Seconds on a made-up clock; only the differences matter, measured against the default limit of
  // 300.
  std::int64_t now;
  ConnectFlag flag;
  bool nasUp;
  bool wanted;
  // Left empty, it demands that the observation brings no line at all.
  std::vector<std::string> lines = {};  // "<kind> <text>"
  std::string client = "101";
};

// Lengths run from the first disagreeing observation, not from the telling: told at 300 and ended
// at 900 gives 900. Where an agreement at 200 breaks the run, the count restarts at 300, so 500 is
// too early and 600 tells. With the clock set back from 1000 to 200, the start moves to 200 and
// 500 tells. An unknown flag at 200 leaves the start at 0, even with the node down.
TEST(ServiceView, ADisagreementCountsFromItsFirstObservationWhileEveryLaterOneDisagrees) {
  struct Case {
    const char* name;
    std::vector<Seen> seen;
  };
  const Case cases[] = {
      {"the service says not connected while a node is up: told once it has lasted, and its end",
       {{0, kOff, true, true},
        {120, kOff, true, true},
        {300, kOff, true, true, {"service-mismatch nas-up 300"}},
        {600, kOff, true, true},
        {900, kOn, true, true, {"service-agreed nas-up 900"}}}},
      {"the flag lagging a connect is no disagreement once it catches up",
       {{0, kOff, true, true}, {120, kOn, true, true}, {400, kOn, true, true}, {800, kOn, true, true}}},
      {"an agreeing observation in between starts the count again",
       {{0, kOff, true, true},
        {200, kOn, true, true},
        {300, kOff, true, true},
        {500, kOff, true, true},
        {600, kOff, true, true, {"service-mismatch nas-up 300"}}}},
      {"the node going down in between also ends it: the service was right then",
       {{0, kOff, true, true}, {200, kOff, false, true}, {400, kOff, true, true}, {600, kOff, true, true}}},
      {"connected by the service, no node up: only while the tunnel should run",
       {{0, kOn, false, true},
        {300, kOn, false, true, {"service-mismatch nas-down 300"}},
        {400, kOn, false, false, {"service-agreed nas-down 400"}},
        {800, kOn, false, false},
        {1200, kOn, false, false}}},
      {"a flag of no known shape neither breaks nor makes a disagreement",
       {{0, kOff, true, true}, {200, kNone, false, true}, {300, kOff, true, true, {"service-mismatch nas-up 300"}}}},
      {"the other way round at once: the told one ends, the new one counts from there",
       {{0, kOff, true, true, {}},
        {300, kOff, true, true, {"service-mismatch nas-up 300"}},
        {400, kOn, false, true, {"service-agreed nas-up 400"}},
        {700, kOn, false, true, {"service-mismatch nas-down 300"}}}},
      {"another sub-client starts afresh, with nothing to end",
       {{0, kOff, true, true},
        {300, kOff, true, true, {"service-mismatch nas-up 300"}},
        {400, kOff, true, true, {}, "102"},
        {600, kOff, true, true, {}, "102"},
        {700, kOff, true, true, {"service-mismatch nas-up 300"}, "102"}}},
      {"a clock set back before the first observation counts again",
       {{1000, kOff, true, true},
        {200, kOff, true, true},
        {400, kOff, true, true},
        {500, kOff, true, true, {"service-mismatch nas-up 300"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with no stored state, so its first row also sets the client.
    ServiceViewState s;
    for (const Seen& o : c.seen) {
      SCOPED_TRACE(o.now);
      // The rules are left at their defaults, so the environment has no say here.
      const ServiceViewStep step = observeService(s, {o.now, o.client, o.flag, o.nasUp, o.wanted});
      std::vector<std::string> lines;
      for (const ServiceViewLine& l : step.lines) lines.push_back(l.kind + " " + l.text());
      // Compares the whole list, so an extra line or a wrong order fails too.
      EXPECT_EQ(lines, o.lines);
      // What the file keeps reads back as the same state.
      EXPECT_EQ(parseServiceView(serviceViewText(step.state)), step.state);
      // The next row builds on this state, as the next observation would on the file.
      s = step.state;
    }
  }
}

// The clock's jump back to 1000 also falls before the disagreement's start at 2100, so the count
// restarts there as well as the file being written.
TEST(ServiceView, WrittenOnlyWhenSomethingChangedOrTheStoredOneIsOld) {
  ServiceViewRules rules;
  rules.rewriteSeconds = 1800;
  // Twice the rows' usual spacing, which leaves a row between the start and the telling: begun at
  // 2100, 300 seconds old at 2400 and unwritten, 600 at 2700 and told.
  rules.mismatchSeconds = 600;
  struct Case {
    std::int64_t now;
    ConnectFlag flag;
    bool nasUp;
    bool write;
  };
  const Case cases[] = {
      {0, kOn, true, true},       // the first
      {300, kOn, true, false},    // the same word
      {1500, kOn, true, false},   // still within the rewrite's age
      {1800, kOn, true, true},    // old: rewritten, so a reader knows it is current
      {2100, kOff, true, true},   // the flag changed, and a disagreement began
      {2400, kOff, true, false},  // not yet lasting
      {2700, kOff, true, true},   // lasting: told
      {3000, kOff, true, false},  // told already
      {1000, kOff, true, true},   // a clock set back
  };
  ServiceViewState s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    const ServiceViewStep step = observeService(s, {c.now, "7", c.flag, c.nasUp, true}, rules);
    EXPECT_EQ(step.write, c.write);
    // s still holds the state before this row, so this has to run before the assignment below.
    // Without a write the old time must remain.
    EXPECT_EQ(step.state.at, c.write ? c.now : s.at);
    s = step.state;
  }
}

TEST(ServiceView, WhatThePageShows) {
  ServiceViewState told;
  told.client = "101";
  told.flag = kOff;
  told.at = 1000;
  told.side = MismatchSide::nasUp;
  // 360 seconds before the time written, which the page words as 6 minutes.
  told.since = 640;
  told.told = true;
  ServiceViewState young = told;
  // The only difference from told: the flag is shown, the sentence is not.
  young.told = false;
  ServiceViewState down = told;
  down.flag = kOn;
  down.side = MismatchSide::nasDown;
  ServiceViewState fine = told;
  fine.flag = kOn;
  fine.side = MismatchSide::none;
  // Start and told mark are cleared along with the side, the only form the parser accepts for no
  // disagreement.
  fine.since = 0;
  fine.told = false;
  ServiceViewState unknown = fine;
  unknown.flag = kNone;
  ServiceViewState later = told;
  // Forty seconds before the 8140 at which its row looks. With 1000 kept, the state would be 7140
  // seconds old and show nothing. The start stays at 640, so the length is 7500 seconds, 2 hours 5
  // minutes.
  later.at = 8100;
  struct Case {
    const char* name;
    // Refers to the states built above, which must stay in place while the table is used.
    const ServiceViewState& state;
    std::int64_t now;
    const char* client;
    bool nasUp, wanted;
    const char* text;
    const char* mismatch;
  };
  const Case cases[] = {
      {"agreeing", fine, 1000, "101", true, true, "服务端：已连接", ""},
      {"the stored choice with blanks", fine, 1000, " 101 ", true, true, "服务端：已连接", ""},
      {"another sub-client", fine, 1000, "102", true, true, "", ""},
      {"a flag of no known shape", unknown, 1000, "101", true, true, "", ""},
      {"told, the NAS still up", told, 1000, "101", true, true, "服务端：未连接",
       "服务端已有 6 分钟显示未连接，但本机节点在线：外网可能无法访问，建议运行自检"},
      {"told, but the node has gone down since", told, 1000, "101", false, true, "服务端：未连接", ""},
      {"not lasting yet", young, 1000, "101", true, true, "服务端：未连接", ""},
      {"told the other way", down, 1000, "101", false, true, "服务端：已连接",
       "服务端已有 6 分钟显示已连接，但本机没有在线的节点：可能有其他设备正在使用同一客户端"},
      {"the other way, after the owner's stop", down, 1000, "101", false, false, "服务端：已连接", ""},
      {"counting on to now", later, 640 + 7500, "101", true, true, "服务端：未连接",
       "服务端已有 2 小时 5 分钟显示未连接，但本机节点在线：外网可能无法访问，建议运行自检"},
      {"too old to be the service's word now", told, 1000 + 2401, "101", true, true, "", ""},
      {"from a clock far ahead", told, 1000 - 61, "101", true, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 2400 is what serviceViewCurrentSeconds gives by default, passed as a constant so that the
    // environment doesn't matter. The last two rows each miss a limit by one second: 2401 old, and
    // 61 ahead where 60 is allowed.
    const page::ServiceViewInfo v = serviceViewShown(c.state, c.now, c.client, c.nasUp, c.wanted, 2400);
    EXPECT_EQ(v.Text, c.text);
    EXPECT_EQ(v.Mismatch, c.mismatch);
    // The side goes with the sentence: both are set or both are empty.
    EXPECT_EQ(v.Side, std::string(c.mismatch).empty() ? "" : std::string(mismatchToken(c.state.side)));
  }
}

// Apart from the empty text, each one breaks a single rule and is otherwise well formed, so a
// check that is dropped shows up as its own row failing.
TEST(ServiceView, TheFileReadsOnlyWhatItWrites) {
  for (const char* text :
       {"", "service_view 1\t101\tconnected\t5\t-\t0\t0",  // torn: no line end
        "service_view 2\t101\tconnected\t5\t-\t0\t0\n", "service_view 1\t1x1\tconnected\t5\t-\t0\t0\n",
        "service_view 1\t101\tmaybe\t5\t-\t0\t0\n", "service_view 1\t101\tconnected\t-5\t-\t0\t0\n",
        "service_view 1\t101\tconnected\t5\tnas-left\t0\t0\n",
        "service_view 1\t101\tconnected\t5\t-\t0\t1\n",  // told of no disagreement
        "service_view 1\t101\tconnected\t5\t-\t0\t0\textra\n"}) {
    SCOPED_TRACE(text);
    // Compared with a whole default state, so fields read before the bad one must not leak out.
    EXPECT_EQ(parseServiceView(text), ServiceViewState{});
  }
}

class ServiceViewFile : public ::testing::Test {
 protected:
  // Declared before paths_, which is built from it and is destroyed first.
  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
};

TEST_F(ServiceViewFile, NotedUnderItsLockReplacedWholeAndToldInTheHistoryAndTheLog) {
  // In the struct's order: time, client, flag, node up, tunnel wanted. Later observations count
  // from this 1000.
  const ServiceObservation first{1000, "101", kOff, true, true};
  noteServiceObservation(first);
  const std::string path = serviceViewPath();
  EXPECT_EQ(testutil::modeOf(path), 0600);
  EXPECT_EQ(readServiceView(path).since, 1000);
  // Nothing changed: the file stays as it was, not even touched.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  noteServiceObservation({1100, "101", kOff, true, true});
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A replacement through a temporary file would bring another inode, so the same one shows that
  // no write took place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(readServiceView(path).at, 1000);
  // A disagreement 100 seconds old is not told yet, so nothing has created the history.
  EXPECT_FALSE(testutil::exists(historyPath()));

  // Exactly at the limit, 1300 - 1000 = 300, which is already enough.
  noteServiceObservation({1000 + kServiceMismatchSeconds, "101", kOff, true, true});
  EXPECT_TRUE(readServiceView(path).told);
  // The tabs and the line end pin the kind and the text as whole fields, not as parts of longer
  // ones.
  EXPECT_NE(testutil::readFile(historyPath()).find("\tservice-mismatch\tnas-up 300\n"), std::string::npos);
  EXPECT_NE(testutil::readFile(runtime::paths().logFile).find("服务端显示未连接，但本机节点在线，已持续 5 分钟"),
            std::string::npos);
  // The flag catches up at 1600, so the end line counts 600 from the first observation, not 300
  // from the telling.
  noteServiceObservation({1000 + 2 * kServiceMismatchSeconds, "101", kOn, true, true});
  EXPECT_NE(testutil::readFile(historyPath()).find("\tservice-agreed\tnas-up 600\n"), std::string::npos);
  EXPECT_FALSE(testutil::exists(path + ".tmp"));
}

TEST_F(ServiceViewFile, NeverThroughALinkNorFromAnythingButARegularFile) {
  // noteServiceObservation would make the directory itself, but the links have to be in place
  // before it runs.
  ASSERT_TRUE(base::makeDirs(runtime::paths().varDir, 0750));
  const std::string path = serviceViewPath();
  // A link put in the file's place is replaced, its target left alone; one
  // in the temporary's place is removed, never written through.
  const std::string target = dir_.file("elsewhere");
  // A known content, so that a write through either link would show.
  testutil::writeFile(target, "keep\n");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_EQ(readServiceView(path), ServiceViewState{});
  noteServiceObservation({1000, "101", kOn, true, true});
  EXPECT_EQ(testutil::readFile(target), "keep\n");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link left in place and report its regular
  // target.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readServiceView(path).flag, kOn);
  // A FIFO in its place reads as nothing, at once.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Nothing has the FIFO open for writing, so a plain blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(readServiceView(path), ServiceViewState{});
  // An account switch forgets it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The FIFO is gone, so this writes a real file for forgetServiceView to remove.
  noteServiceObservation({1000, "101", kOn, true, true});
  ASSERT_TRUE(forgetServiceView());
  EXPECT_FALSE(testutil::exists(path));
}

}  // namespace
}  // namespace tunnel
