#include "state/config.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "runtime/paths.h"
#include "state/test_util.h"
#include "state/timestamps.h"

namespace state {
namespace {

using testing::exists;
using testing::fileMode;
using testing::fileText;
using testing::putFile;

class ConfigTest : public testing::StateTest {
 protected:
  const std::string& configFile() const { return runtime::paths().configFile; }
  std::string varFile(const char* name) const { return runtime::paths().varDir + "/" + name; }
};

Config makeConfig(std::string user) {
  Config c;
  c.Username = std::move(user);
  return c;
}

TEST_F(ConfigTest, LoadReadsTheFileOverTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no config.json at all
    Config want;
    bool reportsError;  // loadConfig logs "config parse failed: " + the error
  };
  Config onlyAutoStartOff;
  onlyAutoStartOff.AutoStart = false;
  Config typeMixup;
  typeMixup.Username = "u";
  typeMixup.Server = "node.example:8024";
  typeMixup.AutoDaemon = false;
  Config folded;
  folded.Username = "second";
  folded.VerifyKey = "k";
  folded.RememberPassword = false;
  Config boolMixup;
  boolMixup.AutoDaemon = false;
  const Case cases[] = {
      {"missing file", std::nullopt, Config{}, false},
      {"empty file", "", Config{}, true},
      {"syntax error after a valid member", R"({"username": "u", "auto_start": false,)", Config{}, true},
      {"only auto_start false", R"({"auto_start": false})", onlyAutoStartOff, false},
      {"number for client_id, other keys still applied",
       R"({"username": "u", "client_id": 12, "server": "node.example:8024", "auto_daemon": false})", typeMixup,
       true},
      {"text for a flag", R"({"auto_start": "false", "auto_daemon": false})", boolMixup, true},
      {"object for a text", R"({"password": {"x": 1}})", Config{}, true},
      {"top level array", R"([{"username": "u"}])", Config{}, true},
      {"top level text", R"("u")", Config{}, true},
      {"nulls keep defaults", R"({"username": null, "remember_password": null, "auto_start": null})", Config{},
       false},
      {"keys ignoring case, later duplicate wins",
       R"({"username": "first", "USERNAME": "second", "Verify_Key": "k", "Remember_Password": false, "x": 1})",
       folded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(configFile());
    if (c.file) putFile(configFile(), *c.file, 0600);
    EXPECT_EQ(loadConfig(), c.want);
    if (c.file) {
      Config decoded;
      base::Status st = decodeConfig(*c.file, decoded);
      EXPECT_EQ(!st, c.reportsError);
      EXPECT_EQ(decoded, c.want);
    }
  }
}

TEST_F(ConfigTest, LoadTreatsAnUnreadableFileAsMissing) {
  std::filesystem::create_directories(configFile());  // a directory cannot be read as a file
  EXPECT_EQ(loadConfig(), Config{});
}

// Every request reads config.json first: a huge file or a FIFO put in its
// place must cost no more than a damaged file does, and never block.
TEST_F(ConfigTest, LoadReadsOnlyARegularFileUpToItsLimit) {
  const std::string record = serializeConfig(makeConfig("u"));
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    std::size_t padding;  // blanks after the record
    bool read;
  };
  const Case cases[] = {
      {"exactly at the limit", kLimit - record.size(), true},
      {"one byte over", kLimit - record.size() + 1, false},
      {"8 MiB", 8 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(varFile("npc.log"));
    putFile(configFile(), record + std::string(c.padding, ' '), 0600);
    EXPECT_EQ(loadConfig().Username, c.read ? "u" : "");
    EXPECT_EQ(static_cast<bool>(updateConfig("u", [](Config& cfg) { cfg.Password = "p"; })), c.read);
    std::string log = fileText(varFile("npc.log")).value_or("");
    EXPECT_EQ(log.find("config parse failed: ") != std::string::npos, !c.read) << log;
  }

  // A FIFO nobody writes to: without the fix the load waits for a writer,
  // which this test provides after a generous while (a load takes far less
  // on any machine) so that it cannot hang.
  std::filesystem::remove(configFile());
  ASSERT_EQ(::mkfifo(configFile().c_str(), 0600), 0);
  std::atomic<bool> loaded{false};
  bool hadToUnblock = false;
  std::thread unblock([&] {
    for (int i = 0; i < 6000 && !loaded; ++i) ::usleep(10000);
    if (loaded) return;
    hadToUnblock = true;
    int fd = ::open(configFile().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  Config cfg = loadConfig();
  loaded = true;
  unblock.join();
  EXPECT_FALSE(hadToUnblock) << "the load waited for a writer";
  EXPECT_EQ(cfg, Config{});
  std::string log = fileText(varFile("npc.log")).value_or("");
  EXPECT_NE(log.find("config parse failed: "), std::string::npos) << log;
}

TEST_F(ConfigTest, SaveWritesTheFixedFormatAndLoadsBack) {
  Config cfg;
  cfg.Username = "a<b";
  cfg.Password = "p\"\\&>\n";
  cfg.ClientID = "42";
  cfg.Server = "node\xe2\x80\xa8x:8024";  // U+2028
  cfg.VerifyKey = "k\xff";                 // not UTF-8
  cfg.RememberPassword = false;
  cfg.AutoStart = true;
  cfg.AutoDaemon = false;
  ASSERT_TRUE(saveConfig(cfg));

  const std::string want =
      "{\n"
      "  \"username\": \"a\\u003cb\",\n"
      "  \"password\": \"p\\\"\\\\\\u0026\\u003e\\n\",\n"
      "  \"client_id\": \"42\",\n"
      "  \"server\": \"node\\u2028x:8024\",\n"
      "  \"verify_key\": \"k\\ufffd\",\n"
      "  \"remember_password\": false,\n"
      "  \"auto_start\": true,\n"
      "  \"auto_daemon\": false\n"
      "}";
  EXPECT_EQ(fileText(configFile()), want);
  EXPECT_EQ(serializeConfig(cfg), want);
  EXPECT_EQ(fileMode(configFile()), 0600);
  EXPECT_FALSE(exists(configFile() + ".tmp"));

  Config back = loadConfig();
  EXPECT_EQ(back.Username, "a<b");
  EXPECT_EQ(back.VerifyKey, "k\xef\xbf\xbd");
  cfg.VerifyKey = back.VerifyKey;
  EXPECT_EQ(back, cfg);
}

TEST_F(ConfigTest, SaveSetsModesWhateverWasThereBefore) {
  mode_t oldMask = ::umask(022);
  // An earlier failed save left a temporary file anyone may read.
  setConfigFile(root_ + "/etc/deep/config.json");
  putFile(configFile() + ".tmp", "left by a failed save", 0666);
  ASSERT_EQ(fileMode(root_ + "/etc/deep"), 0755);
  EXPECT_TRUE(saveConfig(makeConfig("u")));
  EXPECT_EQ(fileMode(configFile()), 0600);
  EXPECT_EQ(loadConfig().Username, "u");
  EXPECT_FALSE(exists(configFile() + ".tmp"));
  EXPECT_EQ(fileMode(root_ + "/etc/deep"), 0755);  // an existing directory keeps its mode

  // Missing directories are created with 0750.
  setConfigFile(root_ + "/new/dir/config.json");
  EXPECT_TRUE(saveConfig(makeConfig("u")));
  EXPECT_EQ(fileMode(root_ + "/new"), 0750);
  EXPECT_EQ(fileMode(root_ + "/new/dir"), 0750);
  ::umask(oldMask);
}

TEST_F(ConfigTest, SaveRefusesABlankUserName) {
  putFile(configFile(), "old", 0600);
  const char* names[] = {"", "   ", "\t\n", "\xe3\x80\x80"};  // the last is U+3000, a wide blank
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Config cfg = makeConfig(name);
    cfg.Password = "secret";
    base::Status st = saveConfig(cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "用户名不能为空");
    EXPECT_EQ(fileText(configFile()), "old");
    EXPECT_FALSE(exists(configFile() + ".tmp"));
  }
}

TEST_F(ConfigTest, SaveReportsFileSystemErrorsAndKeepsTheOldFile) {
  // The directory part is a regular file.
  putFile(root_ + "/etc", "not a directory");
  base::Status st = saveConfig(makeConfig("u"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + root_ + "/etc: Not a directory");

  // config.json is a directory that is not empty, so the rename fails; the
  // temporary file, which holds the password, goes too.
  std::filesystem::remove(root_ + "/etc");
  putFile(configFile() + "/keep", "x");
  Config withPassword = makeConfig("u");
  withPassword.Password = "Tr0ub4dor&3";
  st = saveConfig(withPassword);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "rename " + configFile() + ".tmp " + configFile() + ": Is a directory");
  EXPECT_FALSE(exists(configFile() + ".tmp"));
  EXPECT_EQ(fileText(configFile() + "/keep"), "x");
}

// The stand-in for a full disk: a file size limit of a few bytes, in a
// child so that the limit ends with it.
TEST_F(ConfigTest, FailedWriteLeavesNoTemporaryFile) {
  ASSERT_TRUE(saveConfig(makeConfig("old")));
  const std::string want = "write " + configFile() + ".tmp: File too large";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const base::Status st = saveConfig(makeConfig("new"));
    ::_exit(!st && st.error().text() == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save did not fail with: " << want;
  EXPECT_FALSE(exists(configFile() + ".tmp"));
  EXPECT_EQ(loadConfig().Username, "old");
}

// The application's user controls the configuration directory: a link
// planted at one of our names must never make us read or write the file it
// names (a root-only file, when we run as root).
TEST_F(ConfigTest, APlantedLinkIsNeverFollowed) {
  const std::string victim = root_ + "/victim";
  struct Case {
    const char* name;
    std::string link;
    bool saves;  // the save goes on (a temporary name is simply replaced)
  };
  const Case cases[] = {
      {"the temporary file", configFile() + ".tmp", true},
      {"the configuration file", configFile(), true},
      {"the save lock", configFile() + ".lock", false},
      {"the forget mark", configFile() + ".forget", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/etc");
    putFile(victim, R"({"username":"victim"})", 0600);
    std::filesystem::create_directories(base::dirName(configFile()));
    std::filesystem::create_symlink(victim, c.link);
    Config cfg = makeConfig("u");
    cfg.Password = "Tr0ub4dor&3";
    EXPECT_EQ(loadConfig().Username, "") << "read through the link";
    EXPECT_EQ(bool(saveConfig(cfg)), c.saves);
    {
      ForgetPasswordMark mark = ForgetPasswordMark::place("u", cfg.Password);
    }
    EXPECT_EQ(fileText(victim), R"({"username":"victim"})");
    EXPECT_EQ(fileMode(victim), 0600);
    EXPECT_FALSE(exists(configFile() + ".tmp"));
  }
}

TEST_F(ConfigTest, UpdateChangesTheStoredFileOnlyForTheSameAccount) {
  Config stored = makeConfig("newuser");
  stored.Password = "pw";
  stored.ClientID = "1";
  ASSERT_TRUE(saveConfig(stored));

  base::Status st = updateConfig("olduser", [](Config& c) { c.ClientID = "2"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "登录信息已失效，请重新登录");
  EXPECT_EQ(loadConfig(), stored);

  ASSERT_TRUE(updateConfig("newuser", [](Config& c) { c.ClientID = "2"; }));
  stored.ClientID = "2";
  EXPECT_EQ(loadConfig(), stored);

  std::filesystem::remove(configFile());
  EXPECT_FALSE(updateConfig("newuser", [](Config& c) { c.ClientID = "3"; }));
  EXPECT_FALSE(exists(configFile())) << "a signed-out account is not brought back";
}

// The mark of a login that must not keep the password: while its login runs
// the password stays (the service script may read it); once that process is
// gone without clearing, the next load clears it.
TEST_F(ConfigTest, AbandonedForgetMarkClearsThePasswordOnTheNextLoad) {
  Config login = makeConfig("user");
  login.Password = "Tr0ub4dor&3";
  login.RememberPassword = false;
  int go[2];
  int saved[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(saved), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ForgetPasswordMark mark = ForgetPasswordMark::place("user", login.Password);
    bool ok = static_cast<bool>(saveConfig(login));
    (void)!::write(saved[1], "x", 1);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(ok ? 0 : 1);  // killed, as far as the mark knows: no clear()
  }
  ::close(go[0]);
  ::close(saved[1]);
  // Until the login has saved, however long that takes here.
  pollfd done{saved[0], POLLIN, 0};
  EXPECT_EQ(::poll(&done, 1, 60000), 1) << "the login did not save within 60 s";
  ::close(saved[0]);
  EXPECT_EQ(loadConfig().Password, "Tr0ub4dor&3") << "the login is still running";

  (void)!::write(go[1], "x", 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Config after = loadConfig();
  login.Password.clear();
  EXPECT_EQ(after, login);
  EXPECT_FALSE(exists(configFile() + ".forget"));
}

// A first login that must not keep its password, killed between writing
// config.json.tmp and its rename: no config.json holds the password for
// the mark to clear, the temporary file does. The next load removes it,
// unless a save holds the lock and the file is that save's.
TEST_F(ConfigTest, ATemporaryFileOfAKilledSaveGoesAtTheNextLoad) {
  Config login = makeConfig("user");
  login.Password = "Tr0ub4dor&3";
  login.RememberPassword = false;
  const std::string tmp = configFile() + ".tmp";
  for (bool saveRunning : {true, false}) {
    SCOPED_TRACE(saveRunning ? "a save holds the lock" : "no save under way");
    // The killed login's mark; a running one holds its own, and its save
    // the save lock.
    if (!saveRunning) putFile(configFile() + ".forget", "user", 0600);
    putFile(tmp, serializeConfig(login), 0600);
    int lock = -1;
    if (saveRunning) {
      lock = ::open((configFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    EXPECT_EQ(loadConfig(), Config{});
    EXPECT_EQ(exists(tmp), saveRunning);
    EXPECT_FALSE(exists(configFile())) << "nothing was renamed into place";
    if (lock >= 0) ::close(lock);
  }
  EXPECT_FALSE(exists(configFile() + ".forget"));
}

TEST_F(ConfigTest, ForgetMarkClearedByItsLoginLeavesNothing) {
  Config login = makeConfig("user");
  login.Password = "pw";
  login.RememberPassword = false;
  {
    ForgetPasswordMark mark = ForgetPasswordMark::place("user", "pw");
    ASSERT_TRUE(saveConfig(login));
    ASSERT_TRUE(mark.clear());
  }
  EXPECT_EQ(loadConfig().Password, "");
  EXPECT_FALSE(exists(configFile() + ".forget"));

  // A mark of another account leaves this one's password alone.
  Config other = makeConfig("other");
  other.Password = "kept";
  ASSERT_TRUE(saveConfig(other));
  { ForgetPasswordMark mark = ForgetPasswordMark::place("user", "pw"); }
  EXPECT_EQ(loadConfig().Password, "kept");
  EXPECT_FALSE(exists(configFile() + ".forget"));
}

// Two logins overlap. A login clears only the password it stored itself,
// and a mark placed after waiting for another request is still a mark that
// the next request finds.
TEST_F(ConfigTest, ForgetMarkOfOverlappingLogins) {
  Config forgetting = makeConfig("user");
  forgetting.Password = "first";
  forgetting.RememberPassword = false;
  struct Case {
    const char* name;
    std::string laterPassword;  // stored by a second login before the first one clears
    bool laterRemembers;
    std::string want;
  };
  const Case cases[] = {
      {"a later login that remembers another password", "second", true, "second"},
      {"a later login that remembers the same password", "first", true, "first"},
      {"a later login that forgets another password", "second", false, "second"},
      {"no later login", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetPasswordMark mark = ForgetPasswordMark::place("user", "first");
    ASSERT_TRUE(saveConfig(forgetting));
    if (!c.laterPassword.empty()) {
      Config later = forgetting;
      later.Password = c.laterPassword;
      later.RememberPassword = c.laterRemembers;
      ASSERT_TRUE(saveConfig(later));
    }
    ASSERT_TRUE(mark.clear());
    EXPECT_EQ(loadConfig().Password, c.want);
  }

  // A login whose mark waits for another request's, which removes its file
  // meanwhile, and which is then killed before it clears.
  ASSERT_TRUE(saveConfig(makeConfig("user")));
  std::optional<ForgetPasswordMark> first(ForgetPasswordMark::place("user", "first"));
  std::atomic<bool> placed{false};
  std::optional<ForgetPasswordMark> second;
  std::thread waiting([&] {
    second.emplace(ForgetPasswordMark::place("user", "second"));
    placed = true;
  });
  ::usleep(100000);
  EXPECT_FALSE(placed) << "the second mark did not wait for the first";
  ASSERT_TRUE(first->clear());
  first.reset();
  waiting.join();
  EXPECT_TRUE(exists(configFile() + ".forget")) << "the second login's mark is on a removed file";
  forgetting.Password = "second";
  ASSERT_TRUE(saveConfig(forgetting));
  second.reset();  // killed: no clear()
  EXPECT_EQ(loadConfig().Password, "");
}

// A file cut inside the password: the log names where and what, and quotes
// nothing of the file.
TEST_F(ConfigTest, ParseErrorsQuoteNothingOfTheFile) {
  const char* files[] = {
      "{\"username\": \"u\", \"password\": \"Tr0ub4dor&3xyz",
      "{\"username\": \"u\", \"password\": Tr0ub4dor}",
      "{\"password\": \"Tr0ub4dor\n\"}",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    Config cfg;
    base::Status st = decodeConfig(text, cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().find("Tr0ub4dor"), std::string::npos) << st.error().text();
    EXPECT_NE(st.error().text().find("at byte "), std::string::npos) << st.error().text();
  }
}

// Several processes save different records at once, many times; a reader
// watching the file meanwhile, and at the end, must only ever find one of
// the records complete.
TEST_F(ConfigTest, ConcurrentSavesNeverLeaveAMixedFile) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 200;
  std::vector<Config> records;
  for (int i = 0; i < kWriters; ++i) {
    Config c = makeConfig("user" + std::to_string(i));
    // Different lengths, so that a file cut by another writer's truncation
    // or holding two writers' bytes shows.
    c.Password = std::string(static_cast<std::size_t>(1 + i * 3000), static_cast<char>('a' + i));
    c.AutoStart = i % 2 == 0;
    records.push_back(c);
  }
  ASSERT_TRUE(saveConfig(records[0]));

  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < kSaves; ++n) {
        if (!saveConfig(records[static_cast<std::size_t>(i)])) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }

  auto checkFile = [&]() -> bool {
    std::optional<std::string> text = fileText(configFile());
    if (!text) return false;
    Config got;
    if (!decodeConfig(*text, got)) return false;
    for (const Config& r : records) {
      if (got == r && *text == serializeConfig(r)) return true;
    }
    return false;
  };
  int bad = 0;
  int running = kWriters;
  while (running > 0) {
    if (!checkFile()) ++bad;
    int status = 0;
    pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      --running;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's save failed";
    }
  }
  EXPECT_EQ(bad, 0) << "reads that found no complete record";
  EXPECT_TRUE(checkFile());
  EXPECT_EQ(fileMode(configFile()), 0600);
}

TEST_F(ConfigTest, ClearForgetsTheStatesOwnFilesOnly) {
  const runtime::Paths& p = runtime::paths();
  putFile(p.configFile, "{}", 0600);
  // Left by a save killed before its rename; it may hold the password.
  putFile(p.configFile + ".tmp", R"({"password":"pw"})", 0600);
  putFile(p.configFile + ".forget", "user", 0600);
  saveConnectTime();
  saveDisconnectTime();
  saveReportTime();
  ASSERT_NE(getConnectStartTime(), "-");
  // Another subsystem's files are its own to forget (app/registry.cpp).
  const char* others[] = {"npc.log", "npc_pids/npc_a.pid", "link_history", "key_refused", "config.json"};
  for (const char* f : others) putFile(varFile(f), "x");

  ASSERT_TRUE(clearAccountFiles());
  EXPECT_EQ(loadConfig(), Config{});
  for (const std::string& f : {p.configFile, p.configFile + ".tmp", p.configFile + ".forget"}) {
    EXPECT_FALSE(exists(f)) << f;
  }
  EXPECT_EQ(getConnectStartTime(), "-");
  EXPECT_EQ(getDisconnectTime(), "-");
  EXPECT_EQ(getReportTime(), "-");
  for (const char* f : others) EXPECT_TRUE(exists(varFile(f))) << f;
}

TEST_F(ConfigTest, ClearWithNothingPresentSucceeds) {
  EXPECT_TRUE(clearAccountFiles());  // not even the data directory exists
  std::filesystem::create_directories(runtime::paths().varDir);
  EXPECT_TRUE(clearAccountFiles());
}

TEST_F(ConfigTest, ClearGoesOnAfterAFailureAndReturnsTheFirst) {
  const runtime::Paths& p = runtime::paths();
  // Directories cannot be removed as files: each one is a failure.
  std::filesystem::create_directories(varFile("last_vkey"));
  std::filesystem::create_directories(varFile("disconnect_time"));
  putFile(p.configFile, "{}", 0600);
  putFile(varFile("connect_time"), "x");
  putFile(varFile("last_report_time"), "x");

  base::Status st = clearAccountFiles();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "remove " + varFile("last_vkey") + ": Is a directory");
  EXPECT_FALSE(exists(p.configFile));
  EXPECT_FALSE(exists(varFile("connect_time")));
  EXPECT_FALSE(exists(varFile("last_report_time")));

  std::filesystem::remove(varFile("last_vkey"));
  st = clearAccountFiles();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "remove " + varFile("disconnect_time") + ": Is a directory");
}

}  // namespace
}  // namespace state
