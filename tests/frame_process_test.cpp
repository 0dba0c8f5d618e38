// The executable's run modes and the frame of a request, seen from outside:
// command line, environment and standard streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "cgi_process.h"
#include "frame/page_assets.h"

namespace {

using testing::MatchesRegex;
using testutil::CgiAnswer;
using testutil::CgiCall;

// These texts are compared whole, byte for byte: as the body of a 503 for a request and as the
// line on standard error for a command line. A change of wording in the program has to be made
// here too.
constexpr char kInstallNotAbsolute[] = "应用安装目录必须为绝对路径";
constexpr char kDataNotAbsolute[] = "应用数据目录必须为绝对路径";
constexpr char kNotMounted[] = "应用存储空间尚未挂载或应用目录无效，请在应用中心重新启动";

// The whole answer with header order, line ends and final newline, since the test compares all of
// standard output with it. A header added to the program's answer fails every case until it is
// listed here.
constexpr char kBadRequest[] =
    "Status: 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n"
    "请求参数错误\n";

// Unlike kBadRequest this answer has no Cache-Control line. The text comes without its newline,
// which is added here.
std::string unavailable(const std::string& text) {
  return "Status: 503 Service Unavailable\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "\r\n" +
         text + "\n";
}

// Whatever kind of entry is at the path counts as existing. A stat that fails for another reason,
// such as a parent directory that can't be searched, reads as absent.
bool defaultInstallDirExists() {
  struct stat st;
  return ::stat("/var/apps/quorvelan/target", &st) == 0;
}

class FrameProcess : public testutil::CgiProcessTest {
 protected:
  // One environment change that leaves the paths unusable.
  struct BadPaths {
    const char* name;
    const char* variable;
    const char* value;  // nullptr: unset
    // Expected message without a newline. For a request it goes through unavailable(), for a
    // command line the test adds the newline itself.
    const char* error;
  };
  void apply(const BadPaths& c) {
    if (c.value == nullptr) {
      unsetEnv(c.variable);
    } else {
      setEnv(c.variable, c.value);
    }
  }
  // The variable ends up unset, not at its earlier value, and then the install directory is named
  // again because a case may have replaced or unset it. A new case on a variable that has to keep
  // another value would need more than this.
  void restore(const BadPaths& c) {
    unsetEnv(c.variable);
    setEnv("QUORVELAN_INSTALL_DIR", installDir());
  }
  std::vector<BadPaths> badPathCases() const {
    // Blanks are treated differently by variable. " /tmp/var" would be absolute if trimmed, yet it
    // must be refused, so a data path is taken as it stands. An install directory of nothing but
    // blanks counts as not set, as the last case below expects.
    std::vector<BadPaths> cases = {
        {"relative install dir", "QUORVELAN_INSTALL_DIR", "install", kInstallNotAbsolute},
        {"install dir of blanks and a relative path", "QUORVELAN_INSTALL_DIR", "  ./install ", kInstallNotAbsolute},
        {"data dir with a leading blank", "QUORVELAN_VAR_DIR", " /tmp/var", kDataNotAbsolute},
        {"relative config file", "QUORVELAN_CONFIG_FILE", "conf/config.json", kDataNotAbsolute},
        {"relative service script", "QUORVELAN_SERVICE_SCRIPT", " service ", kDataNotAbsolute},
    };
    // The default install dir can only be tested where the framework has
    // not installed the application.
    if (!defaultInstallDirExists()) {
      cases.push_back({"default install dir not mounted", "QUORVELAN_INSTALL_DIR", nullptr, kNotMounted});
      cases.push_back({"blank install dir means the default", "QUORVELAN_INSTALL_DIR", " \t ", kNotMounted});
    }
    return cases;
  }
};

TEST_F(FrameProcess, UnusablePathsAnswerEveryRequestWith503) {
  CgiCall badForm;
  // "%zz" is no valid escape and gets a 400 when the paths are usable, as in
  // UnparseableFormIsABadRequest. A 503 here therefore shows that the paths are checked before the
  // form is parsed.
  badForm.query = "action=stop&x=%zz";
  CgiCall post;
  post.method = "POST";
  post.contentType = "application/x-www-form-urlencoded";
  post.body = "action=login&username=u&password=p";
  for (const BadPaths& c : badPathCases()) {
    SCOPED_TRACE(c.name);
    apply(c);
    for (const CgiCall& call : {badForm, post}) {
      CgiAnswer a = run(call);
      // The refusal is told by the Status line alone. The process still ends with 0 and leaves
      // standard error empty, in contrast to the command lines below, which end with 1.
      EXPECT_EQ(a.exitStatus, 0);
      EXPECT_EQ(a.out, unavailable(c.error));
      EXPECT_EQ(a.err, "");
    }
    // Nothing parsed, read or logged: the data directory was never touched.
    EXPECT_FALSE(testutil::exists(varDir()));
    restore(c);
  }
}

TEST_F(FrameProcess, UnusablePathsWithoutARequestPrintAndLogNothing) {
  setEnv("QUORVELAN_INSTALL_DIR", "install");
  // An absolute data directory gives the program a usable place for a log, so its absence at the
  // end shows that nothing was logged, not that there was nowhere to log.
  setEnv("QUORVELAN_VAR_DIR", varDir());
  CgiAnswer a = command({});
  EXPECT_EQ(a.exitStatus, 0);
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.err, "");
  EXPECT_FALSE(testutil::exists(varDir()));
}

TEST_F(FrameProcess, UnusablePathsFailEveryCommandLine) {
  // "anything" is no known mode, but without a request environment it too must report the bad
  // paths on standard error and end with 1.
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"--migrate"}, {"--version", "--migrate"}, {"anything"}};
  for (const BadPaths& c : badPathCases()) {
    SCOPED_TRACE(c.name);
    apply(c);
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      CgiAnswer a = command(args);
      EXPECT_EQ(a.exitStatus, 1);
      EXPECT_EQ(a.out, "");
      EXPECT_EQ(a.err, std::string(c.error) + "\n");
    }
    restore(c);
  }
}

TEST_F(FrameProcess, VersionPrintsTheVersionOnly) {
  CgiAnswer a = command({"--version"});
  EXPECT_EQ(a.exitStatus, 0);
  EXPECT_EQ(a.out, "7.5\n");
  EXPECT_EQ(a.err, "");
  // Not a request: no "cgi serve failed" line, no data directory.
  EXPECT_FALSE(testutil::exists(varDir()));

  // Also inside a web server's environment.
  CgiCall call;
  call.args = {"--version"};
  a = run(call);
  EXPECT_EQ(a.out, "7.5\n");
}

TEST_F(FrameProcess, OtherArgumentsServeOneRequest) {
  // A mode is chosen by an exact match of the whole command line: one extra argument, another case
  // or a single dash is enough to miss it. "action=stop" shows that arguments are not read as form
  // fields, because the same text as a query is answered with 405 further down.
  const std::vector<std::vector<std::string>> commands = {
      {"--version", "extra"}, {"--Version"}, {"--migrate", "--version"}, {"-version"}, {"action=stop"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(testing::PrintToString(args));
    CgiCall call;
    call.args = args;
    CgiAnswer a = run(call);
    EXPECT_EQ(a.exitStatus, 0);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(FrameProcess, MigrateSucceedsSilently) {
  // No configuration and no legacy file: nothing to do.
  CgiAnswer a = command({"--migrate"});
  EXPECT_EQ(a.exitStatus, 0);
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.err, "");
}

TEST_F(FrameProcess, MigrateFailureGoesToStandardError) {
  // An empty file is not the same as a missing one. Without a file the migration has nothing to do
  // and succeeds, but zero bytes are an existing configuration of invalid format, so it has to
  // fail.
  testutil::writeFile(configFile(), "");
  CgiAnswer a = command({"--migrate"});
  EXPECT_EQ(a.exitStatus, 1);
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.err, "旧配置迁移失败: 已有配置格式无效，已保留原文件\n");
}

TEST_F(FrameProcess, UnreadableRequestIsLoggedAndNotAnswered) {
  struct Case {
    const char* name;
    CgiCall call;
    const char* logged;  // regex for the message after the time
  };
  CgiCall outside;
  outside.cgiEnvironment = false;
  const Case cases[] = {
      {"outside a web server", outside, "cgi serve failed: .+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A log left by an earlier case would be read together with this run's line, so it goes first.
    std::remove(logFile().c_str());
    CgiAnswer a = run(c.call);
    EXPECT_EQ(a.exitStatus, 0);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "");
    EXPECT_THAT(readLog(), MatchesRegex(std::string("\\[[0-9-]{10} [0-9:]{8}\\] ") + c.logged + "\n"));
  }
}

TEST_F(FrameProcess, UnparseableFormIsABadRequest) {
  struct Case {
    const char* name;
    CgiCall call;
  };
  auto postCall = [](std::string contentType, std::string body) {
    CgiCall call;
    call.method = "POST";
    call.contentType = std::move(contentType);
    call.body = std::move(body);
    return call;
  };
  CgiCall badEscape;
  badEscape.query = "action=diagnose&x=%zz";
  CgiCall semicolon;
  semicolon.query = "action=diagnose;x=1";
  CgiCall noMethod = postCall("application/x-www-form-urlencoded", "action=stop");
  noMethod.method = "";
  CgiCall tooLarge = postCall("application/x-www-form-urlencoded", "action=stop");
  tooLarge.contentLength = std::to_string((10u << 20) + 1);
  auto withLength = [&](const char* method, std::string length) {
    CgiCall call = postCall("application/x-www-form-urlencoded", "action=stop");
    call.method = method;
    call.contentLength = std::move(length);
    return call;
  };
  const Case cases[] = {
      {"bad percent-escape in the query", badEscape},
      {"semicolon in the query", semicolon},
      {"bad percent-escape in the body", postCall("application/x-www-form-urlencoded", "action=%e")},
      {"body over the limit", tooLarge},
      {"CONTENT_LENGTH with letters", withLength("POST", "12x")},
      {"negative CONTENT_LENGTH", withLength("POST", "-1")},
      {"CONTENT_LENGTH above 2^64", withLength("POST", "18446744073709551616")},
      {"malformed CONTENT_LENGTH of a GET", withLength("GET", "-1")},
      {"malformed content type", postCall("application/x-www-form-urlencoded; charset", "action=stop")},
      {"multipart without its final delimiter",
       postCall("multipart/form-data; boundary=B",
                "--B\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nstop\r\n")},
      {"multipart without a boundary", postCall("multipart/form-data", "--B--\r\n")},
      {"empty request method", noMethod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CgiAnswer a = run(c.call);
    EXPECT_EQ(a.exitStatus, 0);
    EXPECT_EQ(a.out, kBadRequest);
    EXPECT_EQ(a.err, "");
    EXPECT_FALSE(testutil::exists(logFile()));
  }
}

// The process holds the password in memory once it has read the
// configuration: a crash must leave no core file, whatever limit it was
// started with.
TEST_F(FrameProcess, ACrashLeavesNoCoreFile) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handler catches the fault and ends the process
  // itself, so no kernel core dump is attempted to be refused.
  GTEST_SKIP() << "the sanitizer handles the crash";
#endif
  const std::string cwd = dir().file("cwd");
  std::filesystem::create_directories(cwd);
  std::vector<std::string> command = testutil::targetCommand({QUORVELAN_BINARY});
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Whatever the test runner's limit, the child may dump.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &core);
    ::dup2(in[0], 0);
    ::close(in[1]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    const std::string install = "QUORVELAN_INSTALL_DIR=" + installDir();
    char* env[] = {const_cast<char*>("REQUEST_METHOD=POST"), const_cast<char*>("CONTENT_LENGTH=100"),
                   const_cast<char*>("CONTENT_TYPE=application/x-www-form-urlencoded"),
                   const_cast<char*>(install.c_str()), nullptr};
    ::execve(argv[0], argv.data(), env);
    ::_exit(127);
  }
  ::close(in[0]);
  // It waits for a body that never comes; its limit is set by then.
  std::string limits;
  for (int i = 0; i < 6000; ++i) {
    limits = testutil::readFile("/proc/" + std::to_string(pid) + "/limits");
    if (limits.find("Max core file size        0                    0") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(limits, testing::HasSubstr("Max core file size        0                    0"));
  ::kill(pid, SIGSEGV);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(in[1]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

// The identity lines of /proc/<pid>/status ("Uid:", "Gid:", "Groups:"),
// once the process has left root (or after a while, as they were).
std::string identityOf(pid_t pid) {
  std::string lines;
  for (int i = 0; i < 12000; ++i) {
    lines.clear();
    std::istringstream status(testutil::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (line.starts_with("Uid:") || line.starts_with("Gid:") || line.starts_with("Groups:")) lines += line + "\n";
    }
    if (!lines.starts_with("Uid:\t0\t")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lines;
}

// Started as root, the program becomes the build's application user, whoever
// owns the data directory and whether or not it exists yet: that user's uid
// and group, no supplementary group of the caller, never uid or gid 0.
TEST_F(FrameProcess, StartedAsRootBecomesTheApplicationUser) {
  if (!testutil::runAsRoot()) GTEST_SKIP() << "needs root";
  const std::optional<testutil::AppUser> user = testutil::appUser();
  ASSERT_TRUE(user) << "configure the test build with -DQUORVELAN_APP_USER=nobody";
  ASSERT_NE(user->uid, 0u);
  ASSERT_NE(user->gid, 0u);
  constexpr uid_t kNoPasswdEntry = 54321;
  ASSERT_EQ(::getpwuid(kNoPasswdEntry), nullptr);
  struct Case {
    const char* name;
    bool exists;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"var/ root's", true, 0, 0},
      {"var/ missing", false, 0, 0},
      {"var/ of a uid without passwd entry, group root's", true, kNoPasswdEntry, 0},
  };
  // The four columns are the real, effective, saved and filesystem ids. All must be the
  // application user's, since a saved uid of 0 would let the process go back to root. Nothing
  // after "Groups:" means no supplementary group is left.
  char want[160];
  std::snprintf(want, sizeof want, "Uid:\t%u\t%u\t%u\t%u\nGid:\t%u\t%u\t%u\t%u\nGroups:\t\n", user->uid, user->uid,
                user->uid, user->uid, user->gid, user->gid, user->gid, user->gid);
  // Supplementary groups of the caller, which must not be passed on.
  std::vector<gid_t> ownGroups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  ownGroups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(ownGroups.size()), ownGroups.data()), 0)));
  const gid_t callerGroups[] = {0, 4, 27};
  ASSERT_EQ(::setgroups(3, callerGroups), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(varDir());
    // The data directory is made after this step, so that the owner and group of the case are set
    // last and stand when the program starts.
    handTreeToAppUser();
    if (c.exists) {
      // Writable by all, so that what the process writes shows who it is.
      std::filesystem::create_directories(varDir());
      ASSERT_EQ(::chown(varDir().c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(varDir().c_str(), 0777), 0);
    }
    CgiCall stop;
    stop.query = "action=stop";
    stop.keepOwners = true;
    CgiAnswer a = run(stop);  // refused, with one log line
    EXPECT_EQ(a.status, 405);
    struct stat st{};
    ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(st.st_gid, user->gid);

    // A request whose body never comes keeps the process there to be seen.
    std::vector<std::string> command = testutil::targetCommand({QUORVELAN_BINARY});
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    int in[2];
    // O_CLOEXEC drops the child's copies of both ends at the exec, while the dup2 onto descriptor
    // 0 stays open because it doesn't inherit the flag. The parent then holds the last write end,
    // and the body stays pending.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Parent and child both call setpgid, so the group exists whichever of them runs first. The
    // kill of -pid below depends on it.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, 1);
      const std::string install = "QUORVELAN_INSTALL_DIR=" + installDir();
      char* env[] = {const_cast<char*>("REQUEST_METHOD=POST"), const_cast<char*>("CONTENT_LENGTH=100"),
                     const_cast<char*>("CONTENT_TYPE=application/x-www-form-urlencoded"),
                     const_cast<char*>(install.c_str()), nullptr};
      ::execve(argv[0], argv.data(), env);
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(in[0]);
    EXPECT_EQ(identityOf(pid), want);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(in[1]);
  }
  ::setgroups(ownGroups.size(), ownGroups.data());
}

// A build whose application user does not exist here: as root it refuses,
// before it reads or writes anything.
// The page's stylesheet and script, as a browser loads them from the page:
// answered from the program alone, before the paths, the user or any file
// matter; a request the page would not make goes the whole way, to be
// refused and logged there.
TEST_F(FrameProcess, ThePagesAssetsNeedNoFile) {
  const CgiAnswer page = run(CgiCall{});
  ASSERT_EQ(page.status, 200);
  std::vector<std::pair<std::string, std::string>> assets;  // query, Sec-Fetch-Dest
  const std::regex reference(R"re(\?(asset=app\.[0-9a-f]{16}\.(css|js))")re");
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), reference), end; it != end; ++it) {
    assets.emplace_back((*it)[1], (*it)[2] == "css" ? "style" : "script");
  }
  ASSERT_EQ(assets.size(), 3u) << "the page names its stylesheet and its two scripts";
  const auto fetchAs = [&](const char* site, const char* dest) {
    setEnv("HTTP_SEC_FETCH_SITE", site);
    setEnv("HTTP_SEC_FETCH_MODE", "no-cors");
    setEnv("HTTP_SEC_FETCH_DEST", dest);
  };
  std::filesystem::remove_all(varDir());
  for (const auto& [query, dest] : assets) {
    SCOPED_TRACE(query);
    CgiCall call;
    call.query = query;
    fetchAs("same-origin", dest.c_str());
    const CgiAnswer a = run(call);
    EXPECT_EQ(a.statusLine, "200 OK");
    EXPECT_EQ(a.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(a.header("Content-Type"), dest == "style" ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_GT(a.body.size(), 500u);
    // The same bytes with the paths unusable: nothing of the installation
    // is looked at.
    for (const BadPaths& c : badPathCases()) {
      SCOPED_TRACE(c.name);
      apply(c);
      const CgiAnswer without = run(call);
      EXPECT_EQ(without.out, a.out);
      // Another site's load of it is judged where it can be logged.
      fetchAs("cross-site", dest.c_str());
      EXPECT_EQ(run(call).out, unavailable(c.error));
      fetchAs("same-origin", dest.c_str());
      restore(c);
    }
  }
  EXPECT_FALSE(testutil::exists(varDir()));

  // Refused, and logged once; an unknown name is 404.
  CgiCall script;
  script.query = assets.back().first;
  fetchAs("cross-site", "script");
  CgiAnswer a = run(script);
  EXPECT_EQ(a.status, 403);
  EXPECT_THAT(readLog(), testing::HasSubstr("cross-site request refused"));
  fetchAs("same-origin", "style");
  a = run(script);
  EXPECT_EQ(a.status, 403);
  EXPECT_THAT(readLog(), testing::HasSubstr("asset request refused: \"" + assets.back().first.substr(6) +
                                            "\", Sec-Fetch-Site \"same-origin\", Sec-Fetch-Mode \"no-cors\", "
                                            "Sec-Fetch-Dest \"style\""));
  CgiCall older;
  older.query = "asset=app.0000000000000000.js";
  fetchAs("same-origin", "script");
  EXPECT_EQ(run(older).status, 404);
}

TEST_F(FrameProcess, StartedAsRootWithoutTheApplicationUserRefuses) {
  if (!testutil::runAsRoot()) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::getpwnam("quorvelan-unknown-user"), nullptr);
  setBinary(QUORVELAN_UNKNOWN_USER_BINARY);
  CgiCall page;
  CgiCall migrate;
  migrate.cgiEnvironment = false;
  migrate.args = {"--migrate"};
  CgiAnswer a = run(page);
  EXPECT_EQ(a.status, 503);
  EXPECT_THAT(a.body, testing::HasSubstr("无法切换到应用用户: quorvelan-unknown-user"));
  a = run(migrate);
  EXPECT_EQ(a.exitStatus, 1);
  EXPECT_THAT(a.err, testing::HasSubstr("无法切换到应用用户: quorvelan-unknown-user"));
  // The page's stylesheet needs no user: it is the program's own bytes.
  CgiCall asset;
  asset.query = "asset=" + std::string(frame::pageAssets()[0].name);
  a = run(asset);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_TRUE(std::filesystem::is_empty(installDir()));
}

TEST_F(FrameProcess, ServesThePage) {
  CgiCall multipart;
  multipart.method = "POST";
  multipart.contentType = "multipart/form-data; boundary=B";
  // A complete form, closed by "--B--", but without an action field, so the POST must give the
  // same page as a plain GET.
  multipart.body = "--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--B--\r\n";
  for (const CgiCall& call : {CgiCall{}, multipart}) {
    SCOPED_TRACE(call.method);
    CgiAnswer a = run(call);
    EXPECT_EQ(a.exitStatus, 0);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.statusLine, "200 OK");
    // Fatal, because the lines below index the headers up to 4. Their order is part of what is
    // checked.
    ASSERT_EQ(a.headers.size(), 5u);
    EXPECT_EQ(a.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
    EXPECT_EQ(a.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
    // 22 base64 characters and "==" are the encoding of 16 bytes, so the pattern fixes the length
    // of the nonce.
    EXPECT_THAT(a.headers[2].second, MatchesRegex("default-src 'none'; script-src 'nonce-[A-Za-z0-9+/]{22}=='; .*"));
    EXPECT_EQ(a.headers[3], (std::pair<std::string, std::string>{"Referrer-Policy", "same-origin"}));
    EXPECT_EQ(a.headers[4], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
    EXPECT_THAT(a.body, testing::HasSubstr("Quorvelan"));
  }
}

}  // namespace
