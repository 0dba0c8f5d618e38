#include "tunnel/client_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/bounded_file.h"
#include "runtime/client_logs.h"
#include "state/config.h"
#include "tunnel/process.h"
#include "tunnel/test_support.h"

namespace tunnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::exists;
using testing::modeOf;
using testing::readText;
using testing::writeText;

const std::vector<std::string> kSecrets = {"s3cret-KEY-42", "hunter2"};

TEST(MaskSecrets, EveryFormOfTheStoredKeyAndPassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"s3cret-KEY-42", "****"},
      {"key is s3cret-KEY-42.", "key is ****."},
      {"abcs3cret-KEY-42xyz", "abc****xyz"},              // inside a word
      {"-server=n:1 -vkey=s3cret-KEY-42 -type=tcp", "-server=n:1 -vkey=**** -type=tcp"},
      {"-vkey=an-old-key-no-longer-stored x", "-vkey=**** x"},  // echoed argument, whatever its value
      {"--VKEY=\"old key\" -type=tcp", "--VKEY=**** -type=tcp"},  // a quoted value whole
      {"login hunter2hunter2 done", "login ******** done"},
      {"password=hunter2&vkey=s3cret-KEY-42", "password=****&vkey=****"},
      {"s3cret-KEY-4", "s3cret-KEY-4"},  // a part of the key is not the key
      {"s3cret%2DKEY-42", "s3cret%2DKEY-42"},  // URL-encoded forms are not recognised
      {"nothing secret", "nothing secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskSecrets(c.in, kSecrets), c.want);
  }
}

TEST(StoredSecrets, KeyAndPasswordLongestFirstWithTheirTrimmedForms) {
  state::Config cfg;
  cfg.VerifyKey = " key-with-blanks ";
  cfg.Password = "pw";
  EXPECT_EQ(storedSecrets(cfg), (std::vector<std::string>{" key-with-blanks ", "key-with-blanks", "pw"}));
  // The key handed to the client trimmed is masked too.
  EXPECT_EQ(maskSecrets("-vkey-echo key-with-blanks", storedSecrets(cfg)), "-vkey-echo ****");
  cfg.Password.clear();
  EXPECT_EQ(storedSecrets(cfg).size(), 2u);
}

TEST(VisibleLine, ShowsControlsAndBadBytesAndCutsAtACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain <b>&amp;</b>", 1024, "plain <b>&amp;</b>"},  // escaping is the viewer's: the text stays the text
      {"a\tb\x1b[31mred\x7f", 1024, "a\u2409b\u241b[31mred\u2421"},
      {std::string("nul\0end", 7), 1024, "nul\u2400end"},
      {"bad \xff\xfe bytes \xc3", 1024, "bad \uFFFD\uFFFD bytes \uFFFD"},
      {std::string(1030, 'x'), 1024, std::string(1024, 'x') + "…"},
      {"ab\u4e2d", 4, "ab…"},  // a three-byte character does not fit in the two left
      {"ab\u4e2d", 5, "ab\u4e2d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(visibleLine(c.in, c.max), c.want);
  }
}

TEST(SplitTime, RecognisesTheCommonLeadingTimes) {
  struct Case {
    const char* in;
    const char* time;
    const char* text;
  };
  const Case cases[] = {
      {"[2024-03-05 07:08:09] npc line started: a:1", "2024-03-05 07:08:09", "npc line started: a:1"},
      {"2024/03/05 07:08:09.123 [I] connected", "2024-03-05 07:08:09", "[I] connected"},
      {"2024-03-05T07:08:09 warn x", "2024-03-05 07:08:09", "warn x"},
      {"2024-03-05 07:08:09", "2024-03-05 07:08:09", ""},
      {"[2024-03-05 07:08:09 missing bracket", "", "[2024-03-05 07:08:09 missing bracket"},
      {"2024-03/05 07:08:09 mixed", "", "2024-03/05 07:08:09 mixed"},
      {"2024-03-05 07:08:09x glued", "", "2024-03-05 07:08:09x glued"},
      {"[E] no time", "", "[E] no time"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const TimedLine got = splitTime(c.in);
    EXPECT_EQ(got.time, c.time);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(ReadsAsProblem, LevelMarkerFirstThenTheWords) {
  struct Case {
    const char* line;
    bool problem;
  };
  const Case cases[] = {
      {"2024/03/05 07:08:09.123 [E] verify key incorrect", true},
      {"[W] node closed the connection", true},
      {"[2024-03-05 07:08:09] [ERROR] x", true},
      {"[warn] x", true},
      {"[F] fatal", true},
      {"2024/03/05 07:08:09 [I] no error so far", false},  // the marker decides
      {"[D] warning counters reset", false},
      {"[INFO] ok", false},
      {"dial tcp: lookup relay: error resolving", true},  // no marker: the words
      {"Warning: retrying", true},
      {"FATAL", true},
      {"0 errors, no warnings", false},  // words, not parts of words
      {"errorless warnable", false},
      {"[X] connection error", true},  // an unknown marker decides nothing
      {"connected", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(readsAsProblem(c.line), c.problem);
  }
}

class ClientLogTest : public testing::TunnelFixture {
 protected:
  std::string logOf(const std::string& node) { return paths_.varDir + "/npc_logs/npc_" + safeServerName(node) + ".log"; }

  // Waits until the file holds text (the client writes on its own time).
  bool waitFor(const std::string& file, const std::string& text, int seconds = 10) {
    for (int i = 0; i < seconds * 50; ++i) {
      for (const std::string& line : frame::tailLines(file, 20, 64 * 1024)) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static std::string fdTarget(pid_t pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
  }
};

TEST_F(ClientLogTest, ClientOutputGoesToItsNodesFileWhichOutlivesTheClient) {
  const std::string node = "127.0.0.1:9";  // nothing listens: the client says so and retries
  ASSERT_TRUE(startNpc(node, key_));
  const pid_t pid = *readPidFile(pidFileForServer(node));
  const std::string log = logOf(node);
  EXPECT_EQ(fdTarget(pid, 0), "/dev/null");
  EXPECT_EQ(fdTarget(pid, 1), log);
  EXPECT_EQ(fdTarget(pid, 2), log);
  EXPECT_EQ(modeOf(log), 0640);
  EXPECT_EQ(modeOf(paths_.varDir + "/npc_logs"), 0750);
  ASSERT_TRUE(waitFor(log, "failed"));
  EXPECT_THAT(readText(log), HasSubstr("-vkey=" + key_));  // the file keeps what the client said

  // The reason: the client's last warning, without its time, key masked.
  std::vector<std::string> secrets = {key_};
  // (How much of the line shows is the reason's own rule.)
  EXPECT_THAT(nodeReason(node, secrets), HasSubstr("error dial tcp 127."));

  ::kill(pid, SIGTERM);
  reap(pid);
  EXPECT_TRUE(exists(log));
}

TEST_F(ClientLogTest, AFloodIsBoundedAndItsLastLinesStayReadable) {
  ::setenv("QUORVELAN_FAKE_NPC_FLOOD", "10485760", 1);
  // Its failed attempts keep coming after the flood, not 5 s apart.
  ::setenv("QUORVELAN_FAKE_NPC_RETRY_MS", "200", 1);
  const std::string node = "127.0.0.1:9";
  base::Status st = startNpc(node, key_);
  ::unsetenv("QUORVELAN_FAKE_NPC_FLOOD");
  ::unsetenv("QUORVELAN_FAKE_NPC_RETRY_MS");
  ASSERT_TRUE(st) << st.error().text();
  const std::string log = logOf(node);
  ASSERT_TRUE(waitFor(log, "]  flood done", 60));

  // What a page view does before it renders.
  frame::PageData page;
  fillNodeReasons(page);
  struct stat cur{}, kept{};
  ASSERT_EQ(::stat(log.c_str(), &cur), 0);
  ASSERT_EQ(::stat(frame::keptCopyPath(log).c_str(), &kept), 0);
  EXPECT_LT(cur.st_size + kept.st_size, 520 * 1024);

  std::vector<std::string> last = frame::tailLines(log, 100, 1 << 20);
  ASSERT_FALSE(last.empty());
  EXPECT_THAT(last, ::testing::Contains(HasSubstr("]  flood done")));
  for (const std::string& line : last) EXPECT_THAT(line, ::testing::StartsWith("20")) << "a whole line";
  // The client keeps writing into the same file, at its new end.
  ASSERT_TRUE(waitFor(log, "failed"));
  ASSERT_EQ(::stat(log.c_str(), &cur), 0);
  EXPECT_LT(cur.st_size, 64 * 1024);
}

TEST_F(ClientLogTest, AnUnopenableLogStillStartsTheClientSilencedWithOneLogLine) {
  const std::string node = "127.0.0.1:9";
  struct Case {
    const char* name;
    void (*spoil)(const std::string& logDir, const std::string& logFile);
  };
  const Case cases[] = {
      {"the directory is a file",
       [](const std::string& dir, const std::string&) { writeText(dir, "not a directory"); }},
      {"the file is a directory",
       [](const std::string&, const std::string& file) { std::filesystem::create_directories(file); }},
      {"the file is a link elsewhere",
       [](const std::string& dir, const std::string& file) {
         std::filesystem::create_directories(dir);
         std::filesystem::create_symlink(dir + "/../elsewhere", file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(paths_.varDir, ec);
    std::filesystem::create_directories(paths_.varDir);
    c.spoil(paths_.varDir + "/npc_logs", logOf(node));

    base::Status st = startNpc(node, key_);
    ASSERT_TRUE(st) << st.error().text();
    const pid_t pid = *readPidFile(pidFileForServer(node));
    EXPECT_EQ(fdTarget(pid, 1), "/dev/null");
    EXPECT_EQ(fdTarget(pid, 2), "/dev/null");
    EXPECT_FALSE(exists(paths_.varDir + "/elsewhere"));
    const std::string activity = readText(paths_.logFile);
    EXPECT_THAT(activity, HasSubstr("] npc output of 127.0.0.1:9 is discarded: "));
    EXPECT_THAT(activity, HasSubstr("] npc line started: 127.0.0.1:9\n"));
    ::kill(pid, SIGTERM);
    reap(pid);
  }
}

TEST_F(ClientLogTest, NodeReasonIsTheLastProblemLineMaskedAndCut) {
  const std::string node = "10.0.0.5:8024";
  std::filesystem::create_directories(paths_.varDir + "/npc_logs");
  struct Case {
    const char* name;
    std::string older;  // the kept copy
    std::string current;
    std::string want;
  };
  const std::string longText(200, 'z');
  const Case cases[] = {
      {"last problem wins over later info", "",
       "2024/03/05 07:08:09.001 [W] first\n2024/03/05 07:08:10.002 [E] key s3cret-KEY-42 incorrect\n"
       "2024/03/05 07:08:11.003 [I] retrying\n",
       "[E] key **** incorrect"},
      {"markup and controls stay text", "", "[W] <b>bold</b>\x1b[0m\r\n", "[W] <b>bold</b>\u241b[0m"},
      {"cut at 120 characters", "", "[E] " + longText + "\n", "[E] " + std::string(116, 'z') + "…"},
      {"characters, not bytes", "", "[E] " + std::string(150, 'a').replace(0, 0, "\u4e2d") + "\n",
       "[E] \u4e2d" + std::string(115, 'a') + "…"},
      {"found in the older part", "[E] refused before the cut\n", "[I] started\n", "[E] refused before the cut"},
      {"none", "", "[I] connected\n[I] fine\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(logOf(node), c.current);
    if (c.older.empty()) {
      std::filesystem::remove(frame::keptCopyPath(logOf(node)));
    } else {
      writeText(frame::keptCopyPath(logOf(node)), c.older);
    }
    EXPECT_EQ(nodeReason(node, kSecrets), c.want);
  }
  std::filesystem::remove_all(paths_.varDir + "/npc_logs");
  EXPECT_EQ(nodeReason(node, kSecrets), "");
}

TEST_F(ClientLogTest, ReasonsGoOnlyUnderRowsThatAreNotUp) {
  std::filesystem::create_directories(paths_.varDir + "/npc_logs");
  writeText(logOf("10.0.0.5:8024"), "[E] verify key incorrect\n");
  writeText(logOf("10.0.0.6:8024"), "[W] node closed the connection\n");
  frame::PageData page;
  page.NodeLinks = {{"10.0.0.5:8024", "down", {}}, {"10.0.0.6:8024", "up", {}}};
  fillNodeReasons(page);
  EXPECT_EQ(page.NodeLinks[0].Reason, "[E] verify key incorrect");
  EXPECT_EQ(page.NodeLinks[1].Reason, "");
}

TEST_F(ClientLogTest, TheViewShowsTailsEscapedMaskedAndTheDownloadTheWholeFiles) {
  state::Config cfg;
  cfg.Username = "owner";
  cfg.Password = "hunter2";
  cfg.VerifyKey = "s3cret-KEY-42";
  cfg.ClientID = "7";
  cfg.Server = "10.0.0.5:8024";
  ASSERT_TRUE(state::saveConfig(cfg));

  std::string older, current;
  for (int i = 0; i < 150; ++i) older += "[2024-03-05 07:00:00] old " + std::to_string(i) + "\n";
  for (int i = 0; i < 100; ++i) current += "[2024-03-05 08:00:00] new " + std::to_string(i) + "\n";
  writeText(frame::keptCopyPath(paths_.logFile), older);
  writeText(paths_.logFile, current);

  std::filesystem::create_directories(paths_.varDir + "/npc_logs");
  std::string client = "2024/03/05 08:00:01.000 [I] starting -server=10.0.0.5:8024 -vkey=s3cret-KEY-42 -type=tcp\n"
                       "[W] <script>alert(1)</script> & \"quotes\"\n"
                       "login as owner/hunter2 failed\n"
                       "bad \xff byte\n" +
                       std::string(3000, 'L') + "\n";
  writeText(logOf("10.0.0.5:8024"), client);
  writeText(logOf("10.0.0.6:8024"), "[I] other node\n");  // named by its file's token

  frame::Form form;
  frame::Response view;
  serveLogView(form, view);
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.headers.front(), (std::pair<std::string, std::string>{"Content-Type", "application/json; charset=utf-8"}));
  const std::string& json = view.body;
  EXPECT_THAT(json, Not(HasSubstr("s3cret")));
  EXPECT_THAT(json, Not(HasSubstr("hunter2")));
  EXPECT_THAT(json, Not(HasSubstr("<script")));
  EXPECT_THAT(json, HasSubstr(R"(["","[W] \u003cscript\u003ealert(1)\u003c/script\u003e \u0026 \"quotes\""])"));
  EXPECT_THAT(json, HasSubstr(R"(["2024-03-05 08:00:01","[I] starting -server=10.0.0.5:8024 -vkey=**** -type=tcp"])"));
  EXPECT_THAT(json, HasSubstr(R"("login as owner/**** failed")"));
  EXPECT_THAT(json, HasSubstr("bad \uFFFD byte"));
  EXPECT_THAT(json, HasSubstr("\"" + std::string(1024, 'L') + "…\""));
  EXPECT_THAT(json, HasSubstr(R"({"node":"10.0.0.5:8024","lines":)"));
  EXPECT_THAT(json, HasSubstr(R"({"node":"10_0_0_6_8024","lines":[["","[I] other node"]]})"));
  // 200 activity lines, newest last: the last 100 of the older part first.
  EXPECT_THAT(json, HasSubstr(R"({"activity":[["2024-03-05 07:00:00","old 50"],)"));
  EXPECT_THAT(json, Not(HasSubstr(R"("old 49")")));
  EXPECT_THAT(json, HasSubstr(R"(["2024-03-05 08:00:00","new 99"]],"nodes")"));

  form.add("download", "1");
  frame::Response file;
  serveLogView(form, file);
  EXPECT_EQ(file.status, 200);
  auto header = [&](std::string_view name) {
    for (const auto& [n, v] : file.headers) {
      if (n == name) return v;
    }
    return std::string();
  };
  EXPECT_EQ(header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
  EXPECT_THAT(header("Content-Disposition"), ::testing::MatchesRegex(R"(attachment; filename="quorvelan-logs-[0-9]{8}-[0-9]{6}\.txt")"));
  EXPECT_THAT(file.body, Not(HasSubstr("s3cret")));
  EXPECT_THAT(file.body, Not(HasSubstr("hunter2")));
  EXPECT_THAT(file.body, HasSubstr("[2024-03-05 07:00:00] old 0\n"));  // the whole files
  EXPECT_THAT(file.body, HasSubstr(std::string(3000, 'L') + "\n"));
  EXPECT_THAT(file.body, HasSubstr("\n==== 节点 10.0.0.5:8024 ====\n"));
  EXPECT_THAT(file.body, HasSubstr("bad \uFFFD byte\n"));
}

TEST_F(ClientLogTest, SwitchingAccountRemovesTheLogs) {
  std::filesystem::create_directories(paths_.varDir + "/npc_logs");
  const std::string log = logOf("10.0.0.5:8024");
  writeText(log, "x\n");
  writeText(frame::keptCopyPath(log), "y\n");
  writeText(paths_.varDir + "/npc_logs/unrelated", "z");
  ASSERT_TRUE(state::clearAccountState());
  EXPECT_FALSE(exists(log));
  EXPECT_FALSE(exists(frame::keptCopyPath(log)));
  EXPECT_TRUE(exists(paths_.varDir + "/npc_logs/unrelated"));
}

}  // namespace
}  // namespace tunnel
