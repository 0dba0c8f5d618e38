#include "tunnel/client_log.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "runtime/bounded_file.h"
#include "runtime/client_logs.h"
#include "state/config.h"
#include "supervisor/owner.h"
#include "tunnel/start.h"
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

// Listed longest first, the order in which maskSecrets is given its secrets by storedSecrets.
const std::vector<std::string> kSecrets = {"s3cret-KEY-42", "hunter2"};

TEST(MaskSecrets, WholeTokensOfEachSecretAndEveryArgumentForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"s3cret-KEY-42", "****"},
      {"key is s3cret-KEY-42.", "key is ****."},
      {"S3CRET-key-42 in capitals", "**** in capitals"},
      {"password=hunter2&vkey=s3cret-KEY-42", "password=****&vkey=****"},
      {"vkey%3Ds3cret-KEY-42&pw=%22hunter2%22", "vkey%3D****&pw=%22****%22"},  // an escape ends the token before
      {R"({"log":"\nhunter2\u0020s3cret-KEY-42"})", R"({"log":"\n****\u0020****"})"},
      // Inside a longer token the letters are not the secret.
      {"abcs3cret-KEY-42xyz", "abcs3cret-KEY-42xyz"},
      {"login hunter2hunter2 done", "login hunter2hunter2 done"},
      {"s3cret-KEY-4", "s3cret-KEY-4"},
      // The argument forms, whatever the value.
      {"-server=n:1 -vkey=s3cret-KEY-42 -type=tcp", "-server=n:1 -vkey=**** -type=tcp"},
      {"-vkey=an-old-key-no-longer-stored x", "-vkey=**** x"},
      {"--VKEY=\"old key\" -type=tcp", "--VKEY=**** -type=tcp"},
      {"npc -vkey old-key -type=tcp", "npc -vkey **** -type=tcp"},
      {"-vkey= x", "-vkey=**** x"},
      {"-vkey-echo stays", "-vkey-echo stays"},
      {"error Validation key some-old-key incorrect", "error Validation key **** incorrect"},
      {"validation KEY old key with blanks incorrect", "validation KEY **** incorrect"},
      {"Validation key x", "Validation key ****"},
      {"Validation key  incorrect", "Validation key  incorrect"},  // no key, nothing to hide
      {"nothing secret", "nothing secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskSecrets(c.in, kSecrets), c.want);
  }
}

// A mask must not itself tell what it hides: secrets that are common words,
// short, or numbers stay unmasked inside the client's own words and inside
// addresses, and are masked where they stand as values.
TEST(MaskSecrets, ShortAndCommonSecretsDrawNoMaskThatTellsThem) {
  const std::vector<std::string> secrets = {"error", "tcp", "key", "a", "1", "26", "E"};
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"[E] The connection server failed and will be reconnected in five seconds, error dial tcp 127.0.0.1:24611: "
       "connect: connection refused",
       "[E] The connection server failed and will be reconnected in five seconds, error dial tcp 127.0.0.1:24611: "
       "connect: connection refused"},
      {"[I] the version of client is 0.26.10, the core version of client is 0.26.0",
       "[I] the version of client is 0.26.10, the core version of client is 0.26.0"},
      {"[E] Validation key a incorrect", "[E] Validation key **** incorrect"},
      {"-vkey=tcp", "-vkey=****"},
      {"Validation key tcp incorrect", "Validation key **** incorrect"},
      {"the password is error, the key is tcp", "the password is ****, the **** is ****"},
      {"abc-def-ghi", "abc-def-ghi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskSecrets(c.in, secrets), c.want);
  }
  // Overlapping secrets are one mask: no part of either shows.
  EXPECT_EQ(maskSecrets("x abc-def-ghi y", {"abc-def", "def-ghi"}), "x **** y");
}

TEST(StoredSecrets, EveryFormOfTheStoredKeyAndPasswordLongestFirst) {
  state::Config cfg;
  cfg.VerifyKey = " key/with \"odd\" \u00e9 ";
  cfg.Password = "hunter2";
  const std::vector<std::string> secrets = storedSecrets(cfg);
  ASSERT_FALSE(secrets.empty());
  for (std::size_t i = 1; i < secrets.size(); ++i) EXPECT_GE(secrets[i - 1].size(), secrets[i].size());
  for (const std::string& s : secrets) EXPECT_FALSE(s.empty());
  const char* lines[] = {
      "key/with \"odd\" \u00e9",                                  // trimmed, as the client is given it
      "\" key/with \"odd\" \u00e9 \"",                            // as stored
      "key%2Fwith%20%22odd%22%20%C3%A9",                          // percent-encoded
      "key%2fwith+%22odd%22+%c3%a9",                              // as a form, lower-case digits
      R"(key/with \"odd\" \u00e9)",                               // JSON, ASCII only
      R"(key\/with \"odd\" é)",                                   // JSON with escaped slashes
      R"(key/with \"odd\" é)",                                   // JSON as most encoders write it
      "a2V5L3dpdGggIm9kZCIgw6k=",                                 // base64
      "hunter2 aHVudGVyMg== aHVudGVyMg",                          // the password, base64 with and without padding
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::string masked = maskSecrets(line, secrets);
    EXPECT_EQ(masked.find("odd"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("aHVud"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("a2V5"), std::string::npos) << masked;
  }
  cfg.Password.clear();
  cfg.VerifyKey = "plain";
  EXPECT_EQ(storedSecrets(cfg), (std::vector<std::string>{"cGxhaW4=", "cGxhaW4", "plain"}));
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
      // What would move or reorder the text around it, drawn as its code.
      {"C1 \u0085 \u009b31m", 1024, "C1 <U+0085> <U+009B>31m"},
      {"line\u2028para\u2029", 1024, "line<U+2028>para<U+2029>"},
      {"txt.\u202Egpj \u2066iso\u2069 \u200F", 1024, "txt.<U+202E>gpj <U+2066>iso<U+2069> <U+200F>"},
      {"ab\u202E", 9, "ab…"},  // a code is never cut
      {"ab\u202E", 10, "ab<U+202E>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(visibleLine(c.in, c.max), c.want);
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
      // The real client's: escapes and its source line do not hide the marker.
      {"2026/12/31 23:06:00.550 \x1b[1;34m[I]\x1b[0m [client.go:72]  no error so far", false},
      {"2026/12/31 23:06:00.550 \x1b[1;31m[E]\x1b[0m [client.go:63]  The connection server failed", true},
      {"2026/12/31 23:06:00.550 \x1b[1;33m[W]\x1b[0m [client.go:165]  accpet error,the conn has closed", true},
      {"2026/12/31 23:06:00.550 \x1b[1;33m[W]\x1b[0m [npc.go:201]  stop...", false},  // it was told to stop
      {"2026/12/31 23:06:05 mux: ping time out, checktime 61 threshold 60", true},      // no level, a failure
      {"2026/12/31 23:06:05 close mux", false},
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
  // Spells the path out instead of calling clientLogPath, so a change of the place or the name
  // shows up as a failure.
  std::string logOf(const std::string& node) { return paths_.varDir + "/npc_logs/npc_" + safeServerName(node) + ".log"; }

  // Waits until the file holds text (the client writes on its own time).
  bool waitFor(const std::string& file, const std::string& text, int seconds = 60) {
    for (int i = 0; i < seconds * 50; ++i) {
      for (const std::string& line : runtime::tailLines(file, 20, 64 * 1024)) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Reads the link that Linux keeps under /proc for an open descriptor. On failure the result is
  // empty rather than an exception, so the comparison fails and the test goes on.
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
  EXPECT_THAT(nodeReason(node, secrets),
              ::testing::MatchesRegex("节点拒绝连接（端口无服务）：dial tcp 127\\.0\\.0\\.1:9: connect: connection refused"));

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
  page::PageData page;
  fillNodeReasons(page);
  struct stat cur{}, kept{};
  ASSERT_EQ(::stat(log.c_str(), &cur), 0);
  ASSERT_EQ(::stat(runtime::keptCopyPath(log).c_str(), &kept), 0);
  EXPECT_LT(cur.st_size + kept.st_size, 520 * 1024);

  std::vector<std::string> last = runtime::tailLines(log, 100, 1 << 20);
  ASSERT_FALSE(last.empty());
  EXPECT_THAT(last, ::testing::Contains(HasSubstr("]  flood done")));
  for (const std::string& line : last) EXPECT_THAT(line, ::testing::StartsWith("20")) << "a whole line";
  // The client keeps writing into the same file, at its new end.
  ASSERT_TRUE(waitFor(log, "failed"));
  ASSERT_EQ(::stat(log.c_str(), &cur), 0);
  EXPECT_LT(cur.st_size, 64 * 1024);
}

// A log is worth less than a tunnel: the start has to succeed although the output has nowhere to
// go.
TEST_F(ClientLogTest, AnUnopenableLogStillStartsTheClientSilencedWithOneLogLine) {
  const std::string node = "127.0.0.1:9";
  struct Case {
    const char* name;
    void (*spoil)(const std::string& logDir, const std::string& logFile);
  };
  // Each row stops openClientLog in its own way: the directory cannot be made, a directory cannot
  // be opened for writing, and O_NOFOLLOW refuses the link.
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
    // Each case begins with an empty data directory; otherwise what the previous one spoiled would
    // decide the result.
    std::filesystem::remove_all(paths_.varDir, ec);
    std::filesystem::create_directories(paths_.varDir);
    c.spoil(paths_.varDir + "/npc_logs", logOf(node));

    base::Status st = startNpc(node, key_);
    ASSERT_TRUE(st) << st.error().text();
    const pid_t pid = *readPidFile(pidFileForServer(node));
    EXPECT_EQ(fdTarget(pid, 1), "/dev/null");
    EXPECT_EQ(fdTarget(pid, 2), "/dev/null");
    // "elsewhere" is where the link of the third case points. If the link were followed, O_CREAT
    // would have made that file.
    EXPECT_FALSE(exists(paths_.varDir + "/elsewhere"));
    const std::string activity = readText(paths_.logFile);
    // One line tells why the output is dropped and another that the client runs, so silence in the
    // node's log can be explained later.
    EXPECT_THAT(activity, HasSubstr("] npc output of 127.0.0.1:9 is discarded: "));
    EXPECT_THAT(activity, HasSubstr("] npc line started: 127.0.0.1:9\n"));
    ::kill(pid, SIGTERM);
    reap(pid);
  }
}

// The real client's line: a coloured level, its source line, a lead-in.
std::string realLine(const std::string& level, const std::string& text) {
  const std::string colour = level == "I" ? "34" : level == "W" ? "33" : "31";
  return "2026/12/31 23:06:00.550 \x1b[1;" + colour + "m[" + level + "]\x1b[0m [client.go:63]  " + text + "\n";
}
const std::string kRetry = "The connection server failed and will be reconnected in five seconds, error ";

TEST_F(ClientLogTest, NodeReasonIsTheCauseThenTheLastProblemLineMaskedAndCut) {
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
      {"a refused key, an old one", "", realLine("E", kRetry + "Validation key Old-Key-1 incorrect"),
       "连接密钥被拒绝：Validation key **** incorrect"},
      {"a refused port", "", realLine("E", kRetry + "dial tcp 127.0.0.1:24124: connect: connection refused"),
       "节点拒绝连接（端口无服务）：dial tcp 127.0.0.1:24124: connect: connection refused"},
      {"the multiplexer's time-out, no level", "",
       "2026/12/31 23:06:05 mux: ping time out, checktime 61 threshold 60\n",
       "节点无应答（超时）：mux: ping time out, checktime 61 threshold 60"},
      {"a stop is no reason", "",
       realLine("E", kRetry + "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout") + realLine("W", "stop..."),
       "节点无应答（超时）：read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout"},
      {"last problem wins over later info", "",
       "2024/03/05 07:08:09.001 [W] first\n2024/03/05 07:08:10.002 [E] key s3cret-KEY-42 incorrect\n"
       "2024/03/05 07:08:11.003 [I] retrying\n",
       "key **** incorrect"},
      {"markup stays text, escapes go, controls show", "", "[W] <b>bold</b>\x1b[0m\x01\u202E\r\n",
       "<b>bold</b>\u2401<U+202E>"},
      {"cut at 120 characters", "", "[E] " + longText + "\n", std::string(120, 'z') + "…"},
      {"characters, not bytes", "", "[E] \u4e2d" + std::string(150, 'a') + "\n", "\u4e2d" + std::string(119, 'a') + "…"},
      {"the sentence counts", "", realLine("E", kRetry + "dial tcp 127.0.0.1:1: connect: connection refused " + longText),
       "节点拒绝连接（端口无服务）：dial tcp 127.0.0.1:1: connect: connection refused " + std::string(120 - 14 - 50, 'z') +
           "…"},
      {"found in the older part", "[E] refused before the cut\n", "[I] started\n", "refused before the cut"},
      {"none", "", "[I] connected\n[I] fine\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(logOf(node), c.current);
    if (c.older.empty()) {
      std::filesystem::remove(runtime::keptCopyPath(logOf(node)));
    } else {
      writeText(runtime::keptCopyPath(logOf(node)), c.older);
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
  page::PageData page;
  page.NodeLinks = {{"10.0.0.5:8024", "down", {}}, {"10.0.0.6:8024", "up", {}}};
  fillNodeReasons(page);
  EXPECT_EQ(page.NodeLinks[0].Reason, "连接密钥被拒绝：verify key incorrect");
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
  writeText(runtime::keptCopyPath(paths_.logFile), older);
  writeText(paths_.logFile, current);

  std::filesystem::create_directories(paths_.varDir + "/npc_logs");
  std::string client = "2024/03/05 08:00:01.000 [I] starting -server=10.0.0.5:8024 -vkey=s3cret-KEY-42 -type=tcp\n"
                       "[W] <script>alert(1)</script> & \"quotes\"\n"
                       "login as owner/hunter2 failed\n"
                       "bad \xff byte\n" +
                       realLine("E", kRetry + "Validation key Old-Key-1 incorrect") + "txt.\u202Egpj\n" +
                       std::string(3000, 'L') + "\n";
  writeText(logOf("10.0.0.5:8024"), client);
  writeText(logOf("10.0.0.6:8024"), "[I] other node\n");  // named by its file's token

  page::Form form;
  page::Response view;
  serveLogView(form, {}, view);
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
  // The real client's line whole but its escapes and call-site, the key it
  // was refused masked though the account no longer stores it.
  EXPECT_THAT(json, HasSubstr(R"(["2026-12-31 23:06:00","[E] The connection server failed and will be reconnected )"
                              R"(in five seconds, error Validation key **** incorrect"])"));
  EXPECT_THAT(json, Not(HasSubstr("Old-Key-1")));
  EXPECT_THAT(json, Not(HasSubstr("client.go")));
  EXPECT_THAT(json, HasSubstr(R"("txt.\u003cU+202E\u003egpj")"));
  EXPECT_THAT(json, HasSubstr("\"" + std::string(1024, 'L') + "…\""));
  EXPECT_THAT(json, HasSubstr(R"({"node":"10.0.0.5:8024","lines":)"));
  EXPECT_THAT(json, HasSubstr(R"({"node":"10_0_0_6_8024","lines":[["","[I] other node"]]})"));
  // 200 activity lines, newest last: the last 100 of the older part first.
  EXPECT_THAT(json, HasSubstr(R"({"activity":[["2024-03-05 07:00:00","old 50"],)"));
  EXPECT_THAT(json, Not(HasSubstr(R"("old 49")")));
  EXPECT_THAT(json, HasSubstr(R"(["2024-03-05 08:00:00","new 99"]],"nodes")"));

  form.add("download", "1");
  page::Response file;
  serveLogView(form, {}, file);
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
  EXPECT_THAT(file.body, HasSubstr("[2026-12-31 23:06:00] [E] " + kRetry + "Validation key **** incorrect\n"));
  EXPECT_THAT(file.body, Not(HasSubstr("Old-Key-1")));
  EXPECT_THAT(file.body, Not(HasSubstr("\x1b")));
  EXPECT_THAT(file.body, HasSubstr("txt.<U+202E>gpj\n"));
}

// Written `age` seconds ago (the file and, where there is one, the other).
void writtenAgo(const std::string& path, std::int64_t age) {
  const timespec at{static_cast<time_t>(base::nowUnix() - age), 0};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A node the service no longer lists (new names on every reconnect) leaves
// its log behind; it goes once nothing has written it for 7 days. The node
// list: the last start's nodes, the stored node, a node with a pid file.
TEST_F(ClientLogTest, LogsOfNodesGoneFromTheListGoAfterAWeekUnwritten) {
  constexpr std::int64_t kDay = 24 * 3600;
  state::Config cfg;
  cfg.Username = "owner";
  cfg.ClientID = "7";
  cfg.Server = "10.0.0.2:8024";
  writeText(paths_.varDir + "/npc_nodes", "owner\n10.0.0.1:8024\n10.0.0.2:8024\n");
  std::filesystem::create_directories(paths_.pidDir);
  writeText(paths_.pidDir + "/npc_10_0_0_3_8024.pid", "999999999\n");
  struct Case {
    const char* node;
    const char* why;
    std::int64_t fileAge;  // -1: no such file
    std::int64_t keptAge;
    bool stays;
  };
  const Case cases[] = {
      {"10.0.0.1:8024", "in the last start's list", 30 * kDay, 30 * kDay, true},
      {"10.0.0.2:8024", "the stored node", 30 * kDay, -1, true},
      {"10.0.0.3:8024", "a node with a pid file", 30 * kDay, -1, true},
      {"10.0.0.4:8024", "gone from the list, unwritten for 8 days", 8 * kDay, 9 * kDay, false},
      {"10.0.0.5:8024", "gone, unwritten for exactly 7 days", 7 * kDay, -1, false},
      {"10.0.0.6:8024", "gone, written 6 days ago", 6 * kDay, 8 * kDay, true},
      {"10.0.0.7:8024", "gone, its older part written a day ago", 8 * kDay, 1 * kDay, true},
      {"10.0.0.8:8024", "gone, only its older part left", -1, 8 * kDay, false},
  };
  std::filesystem::create_directories(paths_.varDir + "/npc_logs");
  for (const Case& c : cases) {
    const std::string log = logOf(c.node);
    if (c.fileAge >= 0) writeText(log, std::string("[I] ") + c.node + " -vkey=old-key\n");
    if (c.keptAge >= 0) writeText(runtime::keptCopyPath(log), "[I] older\n");
    if (c.fileAge >= 0) writtenAgo(log, c.fileAge);
    if (c.keptAge >= 0) writtenAgo(runtime::keptCopyPath(log), c.keptAge);
  }
  writeText(runtime::keptCopyPath(logOf("10.0.0.8:8024")) + ".tmp", "half a copy\n");
  writtenAgo(runtime::keptCopyPath(logOf("10.0.0.8:8024")) + ".tmp", 8 * kDay);
  // A key only the logs that go still hold goes with them.
  runtime::recordClientKey("gone-key");
  writeText(logOf("10.0.0.4:8024"), "[E] Validation key gone-key incorrect\n");
  writtenAgo(logOf("10.0.0.4:8024"), 8 * kDay);
  runtime::recordClientKey("new-key");

  tidyClientLogs(cfg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string log = logOf(c.node);
    EXPECT_EQ(exists(log), c.stays && c.fileAge >= 0);
    EXPECT_EQ(exists(runtime::keptCopyPath(log)), c.stays && c.keptAge >= 0);
  }
  EXPECT_FALSE(exists(runtime::keptCopyPath(logOf("10.0.0.8:8024")) + ".tmp"));
  EXPECT_EQ(runtime::recordedClientKeys(), std::vector<std::string>{"new-key"});

  // After the owner's stop no list is recorded: nothing can be told gone.
  std::filesystem::remove(paths_.varDir + "/npc_nodes");
  writeText(logOf("10.0.0.9:8024"), "[I] stopped long ago\n");
  writtenAgo(logOf("10.0.0.9:8024"), 30 * kDay);
  tidyClientLogs(cfg);
  EXPECT_TRUE(exists(logOf("10.0.0.9:8024")));
}

// However many logs there are, the view shows a bounded number of nodes:
// those of the node list first, then the most recently written, and says
// how many it left out; the download the same.
TEST_F(ClientLogTest, TheViewShowsAtMostItsNodesListedFirstThenTheNewest) {
  state::Config cfg;
  cfg.Username = "owner";
  cfg.ClientID = "7";
  cfg.Server = "10.0.0.1:8024";
  ASSERT_TRUE(state::saveConfig(cfg));
  writeText(paths_.varDir + "/npc_nodes", "owner\n10.0.0.1:8024\n10.0.0.2:8024\n");
  std::filesystem::create_directories(paths_.varDir + "/npc_logs");
  // The listed nodes quiet for a day; 40 others, node k written k minutes ago.
  for (const char* node : {"10.0.0.1:8024", "10.0.0.2:8024"}) {
    writeText(logOf(node), std::string("[I] listed ") + node + "\n");
    writtenAgo(logOf(node), 24 * 3600);
  }
  constexpr int kOthers = 40;
  for (int k = 0; k < kOthers; ++k) {
    const std::string node = "10.9.0." + std::to_string(k) + ":8024";
    writeText(logOf(node), "[I] other " + std::to_string(k) + "\n");
    writtenAgo(logOf(node), 60 * (k + 1));
  }
  // Caught between a drainer's rename of its full file and the fresh one.
  std::filesystem::rename(logOf("10.9.0.0:8024"), runtime::keptCopyPath(logOf("10.9.0.0:8024")));
  const std::size_t shownOthers = kLogViewNodes - 2;
  const std::size_t more = kOthers + 2 - kLogViewNodes;

  page::Form form;
  page::Response view;
  serveLogView(form, {}, view);
  ASSERT_EQ(view.status, 200);
  std::vector<std::string> titles;
  for (std::size_t at = view.body.find("{\"node\":\""); at != std::string::npos;
       at = view.body.find("{\"node\":\"", at + 1)) {
    const std::size_t from = at + 9;
    titles.push_back(view.body.substr(from, view.body.find('"', from) - from));
  }
  // The stored node by its name, the other by its file's token.
  std::vector<std::string> want = {"10.0.0.1:8024", "10_0_0_2_8024"};
  for (std::size_t k = 0; k < shownOthers; ++k) want.push_back("10_9_0_" + std::to_string(k) + "_8024");
  EXPECT_EQ(titles, want);
  EXPECT_THAT(view.body, ::testing::EndsWith("]]}],\"more\":" + std::to_string(more) + "}\n"));

  form.add("download", "1");
  page::Response file;
  serveLogView(form, {}, file);
  std::size_t sections = 0;
  for (std::size_t at = file.body.find("==== 节点 "); at != std::string::npos; at = file.body.find("==== 节点 ", at + 1)) {
    ++sections;
  }
  EXPECT_EQ(sections, kLogViewNodes);
  EXPECT_THAT(file.body, HasSubstr("\n[I] other 0\n"));
  EXPECT_THAT(file.body, HasSubstr("[I] other " + std::to_string(shownOthers - 1) + "\n"));
  EXPECT_THAT(file.body, Not(HasSubstr("[I] other " + std::to_string(shownOthers) + "\n")));
  EXPECT_THAT(file.body, ::testing::EndsWith("\n另有 " + std::to_string(more) + " 个节点的日志未列出\n"));
}

TEST_F(ClientLogTest, SwitchingAccountRemovesTheLogsAndTheirKeys) {
  std::filesystem::create_directories(paths_.varDir + "/npc_logs");
  const std::string log = logOf("10.0.0.5:8024");
  writeText(log, "x\n");
  writeText(runtime::keptCopyPath(log), "y\n");
  writeText(paths_.varDir + "/npc_logs/unrelated", "z");
  runtime::recordClientKey("old-key");
  ASSERT_TRUE(exists(runtime::clientKeysFile()));
  ASSERT_TRUE(clearAccountFiles());
  EXPECT_FALSE(exists(log));
  EXPECT_FALSE(exists(runtime::keptCopyPath(log)));
  EXPECT_FALSE(exists(runtime::clientKeysFile()));
  EXPECT_TRUE(exists(paths_.varDir + "/npc_logs/unrelated"));
}

TEST_F(ClientLogTest, EveryKeyHandedToAClientIsMaskedWhileALogHoldsIt) {
  state::Config cfg;
  cfg.Username = "owner";
  cfg.VerifyKey = key_;
  ASSERT_TRUE(state::saveConfig(cfg));
  const std::string node = "127.0.0.1:9";
  ASSERT_TRUE(startNpc(node, "  " + key_ + "  "));  // handed over trimmed
  const std::string keys = runtime::clientKeysFile();
  EXPECT_EQ(keys, paths_.varDir + "/npc_keys");
  EXPECT_EQ(modeOf(keys), 0600);
  EXPECT_EQ(runtime::recordedClientKeys(), std::vector<std::string>{key_});

  // The service changed the key: the old one is no longer stored, but the
  // client's lines still hold it.
  cfg.VerifyKey = "the-new-key";
  ASSERT_TRUE(state::saveConfig(cfg));
  const std::string log = logOf(node);
  ASSERT_TRUE(waitFor(log, "-vkey="));
  std::string old = readText(log);
  old += "2024/03/05 07:00:00.000 [I] echo " + key_ + " bare\n";
  writeText(log, old);
  runtime::recordClientKey("the-new-key");
  EXPECT_EQ(runtime::recordedClientKeys(), (std::vector<std::string>{key_, "the-new-key"}));
  EXPECT_THAT(storedSecrets(state::loadConfig()), ::testing::Contains(key_));
  page::Response view;
  serveLogView(page::Form(), {}, view);
  EXPECT_THAT(view.body, HasSubstr("echo **** bare"));
  EXPECT_THAT(view.body, Not(HasSubstr(key_)));

  // Once bounding has cut every line of it away, the old key goes; the
  // newest stays whatever the logs hold.
  const pid_t pid = *readPidFile(pidFileForServer(node));
  ::kill(pid, SIGTERM);
  reap(pid);
  writeText(log, std::string(300 * 1024, 'x') + "\n" + old);
  runtime::boundClientLogs();
  EXPECT_EQ(runtime::recordedClientKeys(), (std::vector<std::string>{key_, "the-new-key"})) << "still in the kept copy";
  writeText(log, std::string(300 * 1024, 'y') + "\n");
  runtime::boundClientLogs();
  EXPECT_EQ(runtime::recordedClientKeys(), std::vector<std::string>{"the-new-key"});
  EXPECT_EQ(modeOf(keys), 0600);
}

TEST_F(ClientLogTest, TheKeyRecordKeepsItsBoundAndNeverFollowsALink) {
  for (int i = 0; i < 40; ++i) runtime::recordClientKey("key-" + std::to_string(i));
  runtime::recordClientKey("key-20");  // known: moved to the end
  runtime::recordClientKey("odd%key\nwith\rcontrols");
  const std::vector<std::string> keys = runtime::recordedClientKeys();
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys.front(), "key-9");
  EXPECT_EQ(keys[keys.size() - 2], "key-20");
  EXPECT_EQ(keys.back(), "odd%key\nwith\rcontrols");

  std::filesystem::remove(runtime::clientKeysFile());
  writeText(paths_.varDir + "/elsewhere", "untouched\n");
  std::filesystem::create_symlink(paths_.varDir + "/elsewhere", runtime::clientKeysFile());
  runtime::recordClientKey("some-key");
  EXPECT_EQ(readText(paths_.varDir + "/elsewhere"), "untouched\n");
  EXPECT_TRUE(runtime::recordedClientKeys().empty());
}

}  // namespace
}  // namespace tunnel
