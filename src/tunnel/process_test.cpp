#include "tunnel/process.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "target_command.h"
#include "tunnel/proc_unix.h"
#include "tunnel/test_support.h"

namespace tunnel {
namespace {

using testing::exists;
using testing::modeOf;
using testing::readText;
using testing::writeText;

TEST(SafeServerName, MakesFileNameTokens) {
  struct Case {
    std::string node;
    std::string token;
  };
  // The expected tokens fix the order of steps: replace, trim underscores at the ends, cut to 120,
  // trim again. Runs are not collapsed: "[2001:db8::1]:8024" becomes "_2001_db8__1__8024" and
  // loses only its first underscore. With 119 b's and a dot the cut leaves an underscore in place
  // 120, which must go too; with 118 b's the underscore is followed by c and stays.
  const Case cases[] = {
      {"10.0.0.5:8024", "10_0_0_5_8024"},
      {"Edge-1:8024", "Edge_1_8024"},
      {"[2001:db8::1]:8024", "2001_db8__1__8024"},
      {"...", "default"},
      {"", "default"},
      {"\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1", "default"},  // only non-ASCII letters
      {"a\xC3\xA9" "b", "a_b"},                                 // one "_" per character
      {"a\xFF\xFE" "b", "a__b"},                                // one per invalid byte
      {" x y ", "x_y"},
      {std::string(200, 'a'), std::string(120, 'a')},
      {std::string(119, 'b') + "." + std::string(10, 'c'), std::string(119, 'b')},
      {std::string(118, 'b') + ".c" + std::string(10, 'd'), std::string(118, 'b') + "_c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(safeServerName(c.node), c.token);
  }
}

class ProcessTest : public testing::TunnelFixture {};

// The token loses information, so different nodes can share one file: "..." and an empty node both
// give npc_default.pid. That is why a pid file's name alone does not prove which node its client
// serves.
TEST_F(ProcessTest, PidFileForServerNamesTheFileInPidDir) {
  EXPECT_EQ(pidFileForServer("10.0.0.5:8024"), root_ + "/var/npc_pids/npc_10_0_0_5_8024.pid");
  EXPECT_EQ(pidFileForServer("..."), root_ + "/var/npc_pids/npc_default.pid");
}

TEST_F(ProcessTest, ReadPidFileAcceptsOnlyIntegersAboveOne) {
  struct Case {
    std::string content;
    pid_t want;  // 0: "无效 PID"
  };
  // Blanks around the number and one plus sign are accepted, a second sign or trailing letters are
  // not. Values below 2 are refused because kill gives 0 and negative pids a group meaning and 1
  // is init; 99999999999 does not fit a 32-bit pid_t.
  const Case cases[] = {
      {" 1234 \n", 1234}, {"\t+42\r\n", 42}, {"2", 2},   {"0", 0},   {"1", 0},   {"-7", 0},
      {"12a", 0},         {"", 0},           {" \n", 0}, {"+-5", 0}, {"--5", 0}, {"99999999999", 0},
  };
  std::string path = root_ + "/pid";
  for (const Case& c : cases) {
    SCOPED_TRACE("content: \"" + c.content + "\"");
    writeText(path, c.content);
    base::Result<pid_t> got = readPidFile(path);
    // 0 can mark the failing cases because it is never a valid result.
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "无效 PID");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A missing file must stay distinguishable from one with bad content, so the read error keeps its
// kind instead of turning into the invalid pid message.
TEST_F(ProcessTest, ReadPidFilePassesReadErrorsOn) {
  base::Result<pid_t> got = readPidFile(root_ + "/missing.pid");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::isNotExist(got.error())) << got.error().text();
}

TEST_F(ProcessTest, ProcessRunningRecognisesOnlyOurClientForItsExactNode) {
  pid_t npc = startRecordedClient("Edge-1:8024", "npc_Edge_1_8024.pid");
  pid_t other = startOtherProgram("-server=Edge-1:8024");

  EXPECT_TRUE(processRunning(npc, ""));
  EXPECT_TRUE(processRunning(npc, "Edge-1:8024"));
  EXPECT_FALSE(processRunning(npc, "edge-1:8024"));  // case counts
  EXPECT_FALSE(processRunning(npc, "Edge-1:802"));
  // Right argument, wrong executable (a recycled pid, say).
  EXPECT_FALSE(processRunning(other, ""));
  EXPECT_FALSE(processRunning(other, "Edge-1:8024"));
  for (pid_t bad : {pid_t{1}, pid_t{0}, pid_t{-5}}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(processRunning(bad, ""));
  }

  // A client that died but was not collected yet: a zombie whose exe link no
  // longer resolves.
  ASSERT_EQ(::kill(npc, SIGKILL), 0);
  for (int i = 0; i < 12000 && testing::liveNotZombie(npc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(processAlive(npc));
  EXPECT_FALSE(processRunning(npc, ""));
  reap(npc);
  EXPECT_FALSE(processAlive(npc));
  EXPECT_FALSE(processRunning(npc, ""));
}

TEST_F(ProcessTest, WithoutTheClientExecutableNothingCounts) {
  pid_t npc = startRecordedClient("10.0.0.5:8024", "npc_10_0_0_5_8024.pid");
  // Shows that the client counted beforehand, so the false results below come from the removal and
  // not from a client that was never recognised.
  ASSERT_TRUE(isNpcRunning());
  std::filesystem::remove(paths_.npcPath);
  EXPECT_FALSE(processRunning(npc, ""));
  EXPECT_FALSE(isNpcRunning());
  EXPECT_TRUE(getRunningServers().empty());
}

// An upgrade replaces bin/npc under running clients and an uninstall removes
// it: those clients are still ours, and a stop that missed them would leave
// the tunnel up beside the new release's.
TEST_F(ProcessTest, EndAllClientsEndsClientsOfAReplacedOrRemovedExecutable) {
  for (bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    pid_t npc = startRecordedClient("10.0.0.5:8024", "npc_10_0_0_5_8024.pid");
    std::filesystem::remove(paths_.npcPath);
    if (replaced) std::filesystem::copy_file(QUORVELAN_FAKE_NPC, paths_.npcPath);
    std::filesystem::remove_all(paths_.pidDir);  // found by what it runs alone
    endAllClients();
    for (int i = 0; i < 12000 && testing::liveNotZombie(npc); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(testing::liveNotZombie(npc));
    ::kill(npc, SIGKILL);  // a miss must fail the test, not hang it
    reap(npc);
  }
}

TEST_F(ProcessTest, ListPidFilesMatchesThePatternInByteOrder) {
  EXPECT_TRUE(listPidFiles().empty());  // no directory at all
  std::filesystem::create_directories(paths_.pidDir);
  EXPECT_TRUE(listPidFiles().empty());
  for (const char* name : {"npc_b.pid", "npc_a.pid", "npc_B.pid", "npc_.pid", "other.pid", "npc_x.txt", "npc.pid"}) {
    writeText(paths_.pidDir + "/" + name, "5\n");
  }
  // Byte order puts "." before "B" and "B" before "a", so capitals come first whatever the locale.
  // An empty token still matches the pattern, while npc.pid lacks the underscore and is left out.
  std::vector<std::string> want = {paths_.pidDir + "/npc_.pid", paths_.pidDir + "/npc_B.pid",
                                   paths_.pidDir + "/npc_a.pid", paths_.pidDir + "/npc_b.pid"};
  EXPECT_EQ(listPidFiles(), want);
}

TEST_F(ProcessTest, RemovePidFilesGoesOnAfterAFailureInByteOrder) {
  EXPECT_TRUE(removePidFiles());  // no directory at all
  // Directories cannot be removed as files: each one is a failure.
  std::filesystem::create_directories(paths_.pidDir + "/npc_b.pid");
  std::filesystem::create_directories(paths_.pidDir + "/npc_a.pid");
  for (const char* name : {"npc_c.pid", "other.pid"}) writeText(paths_.pidDir + "/" + name, "5\n");
  writeText(paths_.pidFile, "5\n");

  base::Status st = removePidFiles();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "remove " + paths_.pidDir + "/npc_a.pid: Is a directory");
  EXPECT_FALSE(exists(paths_.pidDir + "/npc_c.pid"));
  EXPECT_FALSE(exists(paths_.pidFile));
  EXPECT_TRUE(exists(paths_.pidDir + "/other.pid"));  // not a client's
}

TEST_F(ProcessTest, IsNpcRunningLooksOnlyAtPerNodeFiles) {
  EXPECT_FALSE(isNpcRunning());
  std::filesystem::create_directories(paths_.pidDir);
  EXPECT_FALSE(isNpcRunning());

  // Started by hand so that no per-node file names it yet; the client is alive throughout, and
  // only the files decide the two results below.
  pid_t npc = spawn({paths_.npcPath, "-server=10.0.0.5:8024", "-vkey=" + key_, "-type=tcp"});
  // Before its exec a child still shows the test program as its executable and would not be
  // recognised as a client.
  testing::TunnelFixture::waitUntilExecuted(npc);
  writeText(paths_.pidFile, std::to_string(npc) + "\n");
  writeText(paths_.pidDir + "/npc_junk.pid", "junk\n");
  EXPECT_FALSE(isNpcRunning());

  writeText(paths_.pidDir + "/npc_10_0_0_5_8024.pid", std::to_string(npc) + "\n");
  EXPECT_TRUE(isNpcRunning());
}

// The files are visited as Edge_1_8024, b, dead, edge_1_8024, junk, other. The spelling met first
// is kept, so Edge-1:8024 is listed and edge-1:8024, met later, is dropped as its duplicate.
TEST_F(ProcessTest, GetRunningServersListsEachNodeOnceInFileOrder) {
  startRecordedClient("Edge-1:8024", "npc_Edge_1_8024.pid");
  startRecordedClient("edge-1:8024", "npc_edge_1_8024.pid");  // differs in case only: listed once
  // One client may name several nodes. " c:3 \r" is trimmed to c:3, the empty value is skipped and
  // B:2 repeats b:2 in another case, which leaves b:2 and c:3.
  pid_t multi = spawn({paths_.npcPath, "-server=b:2", "-server= c:3 \r", "-server=", "-server=B:2", "-vkey=" + key_,
                       std::string(70000, 'x'), "-server=d:4"});
  testing::TunnelFixture::waitUntilExecuted(multi);
  writeText(paths_.pidDir + "/npc_b.pid", std::to_string(multi) + "\n");

  // Reaping at once frees the pid, so this file names a process that no longer exists.
  pid_t gone = spawn({"/bin/true"});
  reap(gone);
  writeText(paths_.pidDir + "/npc_dead.pid", std::to_string(gone) + "\n");
  writeText(paths_.pidDir + "/npc_junk.pid", "abc\n");
  pid_t other = startOtherProgram("-server=e:5");
  writeText(paths_.pidDir + "/npc_other.pid", std::to_string(other) + "\n");

  // The line of 70000 bytes ends the reading of that command line, so d:4 is
  // not seen.
  std::vector<std::string> want = {"Edge-1:8024", "b:2", "c:3"};
  EXPECT_EQ(getRunningServers(), want);
}

TEST_F(ProcessTest, StartNpcLaunchesRecordsAndThenLeavesARunningNodeAlone) {
  std::string argsFile = root_ + "/args";
  ::setenv("QUORVELAN_FAKE_NPC_ARGS_FILE", argsFile.c_str(), 1);

  // The blanks around node and key must be gone before either is used: the pid file name, the
  // recorded arguments and the log line below all hold the trimmed text.
  base::Status st = startNpc("  127.0.0.1:9 ", " " + key_ + "\t");
  ASSERT_TRUE(st) << st.error().text();

  std::string pidFile = paths_.pidDir + "/npc_127_0_0_1_9.pid";
  base::Result<pid_t> pid = readPidFile(pidFile);
  ASSERT_TRUE(pid);
  EXPECT_EQ(readText(pidFile), std::to_string(*pid) + "\n");
  EXPECT_EQ(readText(paths_.pidFile), std::to_string(*pid) + "\n");
  EXPECT_EQ(modeOf(pidFile), 0640);
  EXPECT_EQ(modeOf(paths_.pidFile), 0640);
  EXPECT_EQ(modeOf(paths_.pidDir), 0750);
  EXPECT_EQ(readText(argsFile), "-server=127.0.0.1:9\n-vkey=" + key_ + "\n-type=tcp\n");
  EXPECT_TRUE(processRunning(*pid, "127.0.0.1:9"));
  EXPECT_EQ(::getpgid(*pid), *pid);  // leader of its own process group
  // Exactly one client may exist; a second launch for the same node would show up here even if the
  // pid files looked right.
  EXPECT_EQ(fakeClientsOfThisTest(), std::vector<pid_t>{*pid});
  EXPECT_NE(readText(paths_.logFile).find("] npc line started: 127.0.0.1:9\n"), std::string::npos);

  // Again: the running client is kept and nothing is written.
  writeText(paths_.pidFile, "sentinel");
  std::string logBefore = readText(paths_.logFile);
  st = startNpc("127.0.0.1:9", key_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readText(pidFile), std::to_string(*pid) + "\n");
  EXPECT_EQ(readText(paths_.pidFile), "sentinel");
  EXPECT_EQ(readText(paths_.logFile), logBefore);
  EXPECT_EQ(fakeClientsOfThisTest(), std::vector<pid_t>{*pid});
}

// The service hands out a new key on a reconnect or a login: a client that
// keeps the old one is refused for good, while one that already has the key
// must keep its session.
TEST_F(ProcessTest, StartNpcReplacesARunningClientOnlyForAnotherKey) {
  const std::string node = "127.0.0.1:9";
  const std::string pidFile = paths_.pidDir + "/npc_127_0_0_1_9.pid";
  const std::string argsFile = root_ + "/args";
  pid_t old = startRecordedClient(node, "npc_127_0_0_1_9.pid");

  // The same key, the blanks around it aside: kept.
  ASSERT_TRUE(startNpc(node, " " + key_ + "\t"));
  EXPECT_EQ(readText(pidFile), std::to_string(old) + "\n");
  EXPECT_EQ(fakeClientsOfThisTest(), std::vector<pid_t>{old});

  // A key that merely contains the old one is another key.
  const std::string newKey = "new-" + key_;
  ::setenv("QUORVELAN_FAKE_NPC_ARGS_FILE", argsFile.c_str(), 1);
  base::Status st = startNpc(node, newKey);
  ASSERT_TRUE(st) << st.error().text();
  base::Result<pid_t> fresh = readPidFile(pidFile);
  ASSERT_TRUE(fresh);
  ASSERT_NE(*fresh, old);  // else the old client is never reaped below
  EXPECT_EQ(readText(argsFile), "-server=" + node + "\n-vkey=" + newKey + "\n-type=tcp\n");
  int status = reap(old);
  EXPECT_TRUE(testing::endedBySigterm(status)) << status;
  EXPECT_EQ(fakeClientsOfThisTest(), std::vector<pid_t>{*fresh});
  EXPECT_NE(readText(paths_.logFile).find("npc of 127.0.0.1:9 ran with an old key; restarting it"), std::string::npos);

  // The replacement is kept in its turn.
  ASSERT_TRUE(startNpc(node, newKey));
  EXPECT_EQ(readText(pidFile), std::to_string(*fresh) + "\n");
  EXPECT_EQ(fakeClientsOfThisTest(), std::vector<pid_t>{*fresh});
}

TEST_F(ProcessTest, ClientEndsOnSigtermEvenWhenTheRequestBlockedIt) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  base::Status st = startNpc("127.0.0.1:9", key_);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st) << st.error().text();
  base::Result<pid_t> pid = readPidFile(pidFileForServer("127.0.0.1:9"));
  ASSERT_TRUE(pid);
  terminatePID(*pid);
  for (int i = 0; i < 6000 && testing::liveNotZombie(*pid); ++i) ::usleep(10000);
  EXPECT_FALSE(testing::liveNotZombie(*pid));
}

TEST_F(ProcessTest, StartNpcRefusesAnEmptyNodeOrKey) {
  struct Case {
    const char* node;
    const char* key;
  };
  // Values are judged after trimming. The last key has bytes in it and still counts as empty, so
  // trimming covers more than ASCII blanks.
  const Case cases[] = {{"", "k"}, {" \t", "k"}, {"127.0.0.1:9", ""}, {"127.0.0.1:9", "\xE3\x80\x80 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node) + "|" + c.key);
    base::Status st = startNpc(c.node, c.key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "节点或连接密钥为空");
  }
  // The refusal comes before any side effect: not even the pid directory is created.
  EXPECT_FALSE(exists(paths_.pidDir));
}

TEST_F(ProcessTest, ClientThatExitsAtOnceFailsTheStart) {
  ::setenv("QUORVELAN_FAKE_NPC_EXIT_AT_ONCE", "1", 1);
  base::Status st = startNpc("127.0.0.1:1", key_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "节点进程启动后退出: 127.0.0.1:1");
  // The file written at launch is taken away again once the check after the settle wait finds the
  // client gone, so the node is not left with a stale record.
  EXPECT_FALSE(exists(paths_.pidDir + "/npc_127_0_0_1_1.pid"));
  base::Result<pid_t> mainPid = readPidFile(paths_.pidFile);
  ASSERT_TRUE(mainPid) << "npc.pid keeps the pid of the failed client";
  EXPECT_FALSE(processAlive(*mainPid)) << "the exited client was collected, not left a zombie";
}

// A live pid in the node's file is not enough to skip the launch, and it gives no right to signal
// that process: the file is overwritten and the other program runs on.
TEST_F(ProcessTest, StartNpcReplacesAPidFileOfAnotherProgram) {
  pid_t other = startOtherProgram();
  std::filesystem::create_directories(paths_.pidDir);
  std::string pidFile = paths_.pidDir + "/npc_127_0_0_1_7.pid";
  writeText(pidFile, std::to_string(other) + "\n");

  base::Status st = startNpc("127.0.0.1:7", key_);
  ASSERT_TRUE(st) << st.error().text();
  std::vector<pid_t> clients = fakeClientsOfThisTest();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(readText(pidFile), std::to_string(clients[0]) + "\n");
  EXPECT_TRUE(testing::liveNotZombie(other));
}

TEST_F(ProcessTest, LaunchFailureIsReturnedAndRecordsNothing) {
  // The emulator runs posix_spawn as a fork whose exec fails after the
  // spawn has returned.
  if (testutil::underEmulation()) GTEST_SKIP() << "qemu-user reports a failed exec in posix_spawn as a started child";
  std::filesystem::remove(paths_.npcPath);
  base::Status st = startNpc("127.0.0.1:9", key_);
  ASSERT_FALSE(st);
  // The error names the executable that could not be started, which tells this failure from one
  // about a pid file.
  EXPECT_NE(st.error().text().find(paths_.npcPath), std::string::npos) << st.error().text();
  EXPECT_FALSE(exists(paths_.pidDir + "/npc_127_0_0_1_9.pid"));
  EXPECT_FALSE(exists(paths_.pidFile));
}

TEST_F(ProcessTest, UnwritablePidFileKillsTheNewClient) {
  // A directory where the pid file belongs: removing it and writing it fail.
  std::filesystem::create_directories(paths_.pidDir + "/npc_127_0_0_1_8.pid");
  // The launch itself succeeds here and recording it fails, so the start has to undo the launch: a
  // client without a pid file would be unknown to the functions that go by those files.
  base::Status st = startNpc("127.0.0.1:8", key_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("npc_127_0_0_1_8.pid"), std::string::npos) << st.error().text();
  EXPECT_TRUE(fakeClientsOfThisTest().empty()) << "no unrecorded client may be left behind";
  EXPECT_FALSE(exists(paths_.pidFile));
}

}  // namespace
}  // namespace tunnel
