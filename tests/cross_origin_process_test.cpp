// Requests that other web sites make the browser send, served by the built
// executable: what a refusal leaves behind (nothing but its log line), and
// that the clients without browser headers keep working.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service/test_server.h"
#include "cgi_process.h"
#include "spawn_group.h"

// Sends requests with chosen browser headers to the built executable and judges them by the traces
// they leave. The fixture prepares an install with stub scripts, a local API server and a running
// fake client; request() turns the headers into CGI variables and runs the executable once. The
// refusal tests then compare a file snapshot, the client's state, the API's request list and the
// number of log lines with those from before. The fixture's client is shared by the requests of
// one test, so a test that stops it has to start another.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testutil::CgiAnswer;
using testutil::CgiCall;

constexpr char kRefusal[] = "已拒绝：此请求来自其他网站，未执行任何操作。请从飞牛 NAS 桌面打开本应用后再操作。\n";

// A logged-in install whose every outside effect leaves a trace: the service
// script and the DNS helper note their calls in files, the service's API
// counts its requests, and one tunnel client runs with its pid file.
class CrossOriginProcess : public testutil::CgiProcessTest {
 protected:
  CrossOriginProcess() : api_(service::testing::answerAll(503, "{}")) {}

  // As subreaper the test process inherits programs orphaned by the executable, so TearDown can
  // collect them.
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string install = installDir();
    fs::create_directories(install + "/bin");
    fs::create_directories(install + "/scripts");
    fs::create_directories(install + "/conf");
    // A file of its own, not a link to the shared fake: a stop ends every
    // process of the install's bin/npc, and tests run side by side.
    std::error_code ec;
    // Hard links cannot cross file systems, hence the copy as second choice.
    fs::create_hard_link(QUORVELAN_FAKE_NPC, install + "/bin/npc", ec);
    if (ec) fs::copy_file(QUORVELAN_FAKE_NPC, install + "/bin/npc");
    // The service script fails, so that "stop" ends the clients itself.
    writeScript(install + "/scripts/service", "echo \"$@\" >> '" + install + "/service-calls'\nexit 1\n");
    writeScript(install + "/bin/config_dns.sh", "echo run >> '" + install + "/dns-calls'\n");
    // Server and key match the command line and pid file name in startClient, so the configuration
    // and the running client agree.
    testutil::writeFile(configFile(),
                        R"({"username": "owner", "password": "secret", "client_id": "5", )"
                        R"("server": "127.0.0.1:1", "verify_key": "key", "auto_start": true, )"
                        R"("auto_daemon": true, "remember_password": true})");
    setEnv("QUORVELAN_API_BASES", api_.base());
    startClient();
  }

  // The reaper thread must be joined before the fixture is destroyed, since destroying a joinable
  // std::thread ends the program. The loop afterwards takes only children that have already ended
  // and does not wait for others.
  void TearDown() override {
    stopClient();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  static void writeScript(const std::string& path, const std::string& body) {
    testutil::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  // The fake client in a process group of its own, reaped by a thread as
  // soon as it ends so that a stopped client is really gone.
  void startClient() {
    const std::string npc = installDir() + "/bin/npc";
    std::vector<std::string> args = {npc, "-server=127.0.0.1:1", "-vkey=key", "-type=tcp"};
    // The client is started as the application user, who must own the tree by then. The pid file
    // written below comes later and changes owner at the next run().
    handTreeToAppUser();
    client_ = testutil::spawnInOwnGroup(args, testutil::As::appUser);
    ASSERT_GT(client_, 0);
    // Reset before the thread exists; done afterwards, it could overwrite the thread's true and a
    // finished client would look alive for good.
    clientEnded_ = false;
    // The pid is captured by value so that the thread does not read client_, which the test thread
    // changes.
    reaper_ = std::thread([this, pid = client_] {
      ::waitpid(pid, nullptr, 0);
      clientEnded_ = true;
    });
    fs::create_directories(varDir() + "/npc_pids");
    testutil::writeFile(varDir() + "/npc_pids/npc_127.0.0.1_1.pid", std::to_string(client_));
  }

  void stopClient() {
    // The negative number addresses the whole group led by the client. The signal has to precede
    // the join, which otherwise waits for as long as the client runs.
    if (client_ > 0 && !clientEnded_) ::kill(-client_, SIGKILL);
    if (reaper_.joinable()) reaper_.join();
    client_ = -1;
  }

  // A killed client counts as running until the reaper thread has collected it, so callers
  // expecting an end must poll.
  bool clientRunning() const { return !clientEnded_; }

  // Every file below the install directory but the activity log and the
  // count of refusals that keeps it short.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(installDir())) {
      const std::string path = entry.path().string();
      if (path == logFile() || entry.path().filename() == "refusals") continue;
      files[path] = entry.is_regular_file() && !entry.is_symlink() ? testutil::readFile(path) : "(dir or link)";
    }
    return files;
  }

  enum class Named { inQuery, inBody };
  CgiAnswer request(const std::string& method, const std::string& form, const char* secFetchSite,
                    const char* origin) {
    return request(method, form, secFetchSite, origin, method == "GET" ? Named::inQuery : Named::inBody);
  }
  // A browser that sends Sec-Fetch-Site sends the mode and destination too;
  // a form's post and a followed link are top-level navigations.
  CgiAnswer request(const std::string& method, const std::string& form, const char* secFetchSite,
                    const char* origin, Named named, const char* mode = "navigate", const char* dest = "document") {
    if (secFetchSite != nullptr) {
      setEnv("HTTP_SEC_FETCH_SITE", secFetchSite);
      setEnv("HTTP_SEC_FETCH_MODE", mode);
      setEnv("HTTP_SEC_FETCH_DEST", dest);
    } else {
      unsetEnv("HTTP_SEC_FETCH_SITE");
      unsetEnv("HTTP_SEC_FETCH_MODE");
      unsetEnv("HTTP_SEC_FETCH_DEST");
    }
    if (origin != nullptr) {
      setEnv("HTTP_ORIGIN", origin);
    } else {
      unsetEnv("HTTP_ORIGIN");
    }
    CgiCall call;
    call.method = method;
    if (named == Named::inQuery) {
      call.query = form;
    } else {
      call.contentType = "application/x-www-form-urlencoded";
      call.body = form;
    }
    return run(call);
  }

  service::testing::TestServer api_;
  pid_t client_ = -1;
  // Written by the reaper thread and read by the test thread, hence atomic.
  std::atomic<bool> clientEnded_ = false;
  std::thread reaper_;
};

struct Headers {
  const char* name;
  const char* secFetchSite;  // nullptr: not sent
  const char* origin;
};

TEST_F(CrossOriginProcess, RefusalChangesNothingWhateverTheActionOrMethod) {
  const Headers refused[] = {
      {"cross-site", "cross-site", nullptr},
      {"same-site", "same-site", nullptr},
      {"cross-site with our own origin", "cross-site", "http://127.0.0.1:8080"},
      {"foreign origin", nullptr, "http://evil.example"},
      {"origin on another port", nullptr, "http://127.0.0.1:9090"},
      {"opaque origin", nullptr, "null"},
  };
  const char* forms[] = {
      "action=login&username=attacker&password=pw&remember_password=1",
      "action=switch_account",
      "action=start&client_id=7",
      "action=select_client&client_id=7",
      "action=stop",
      "action=report",
      "action=config_dns",
  };
  const std::map<std::string, std::string> before = snapshot();
  for (const Headers& h : refused) {
    for (const char* method : {"POST"}) {
      for (const char* form : forms) {
        SCOPED_TRACE(std::string(h.name) + " " + method + " " + form);
        const CgiAnswer a = request(method, form, h.secFetchSite, h.origin);
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, kRefusal);
        EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(a.header("Cache-Control"), "no-store");
        EXPECT_TRUE(snapshot() == before) << "a file changed";
        EXPECT_TRUE(clientRunning());
        EXPECT_TRUE(api_.received().empty()) << api_.received().front().target;
      }
    }
  }
  // The first refusal of each origin is logged as it stands, the others of
  // its minute only counted: at most one more line per origin for a minute
  // that ended meanwhile.
  const std::string log = readLog();
  EXPECT_NE(log.find("cross-origin request refused: action \"login\" from origin "), std::string::npos) << log;
  EXPECT_LE(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), 2 * std::size(refused)) << log;
}

TEST_F(CrossOriginProcess, SameOriginAndNonBrowserRequestsRun) {
  const Headers allowed[] = {
      {"no browser headers (service script, curl)", nullptr, nullptr},
      {"same-origin", "same-origin", nullptr},
      {"typed or bookmarked", "none", nullptr},
      {"our own origin", nullptr, "http://127.0.0.1:8080"},
      {"our own origin, scheme in capitals", nullptr, "HTTP://127.0.0.1:8080"},
  };
  for (const Headers& h : allowed) {
    for (const char* method : {"POST"}) {
      SCOPED_TRACE(std::string(h.name) + " " + method);
      if (!clientRunning()) {
        stopClient();
        startClient();
      }
      (void)std::remove((installDir() + "/service-calls").c_str());
      const CgiAnswer a = request(method, "action=stop", h.secFetchSite, h.origin);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(testutil::readFile(installDir() + "/service-calls"), "stop\n");
      for (int i = 0; i < 3000 && clientRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(clientRunning());
    }
  }
  EXPECT_EQ(readLog().find("refused"), std::string::npos) << readLog();
}

// An image or link in the announcement, a link opened from a mail, a
// browser that sends no Fetch Metadata: whatever the headers, an action not
// posted in a form's body changes nothing.
TEST_F(CrossOriginProcess, ActionsOutsideAPostBodyChangeNothing) {
  const Headers situations[] = {
      {"the page itself (an announcement image)", "same-origin", nullptr},
      {"opened from a mail or chat program", "none", nullptr},
      {"no Fetch Metadata", nullptr, nullptr},
  };
  const struct {
    const char* method;
    Named named;
  } ways[] = {{"GET", Named::inQuery},    {"HEAD", Named::inQuery},   {"OPTIONS", Named::inQuery},
              {"DELETE", Named::inQuery}, {"PUT", Named::inBody},
              {"PATCH", Named::inBody},   {"POST", Named::inQuery}};
  const char* forms[] = {
      "action=login&username=attacker&password=pw&remember_password=1",
      "action=switch_account",
      "action=start&client_id=7",
      "action=stop",
      "action=config_dns",
  };
  const std::map<std::string, std::string> before = snapshot();
  for (const Headers& h : situations) {
    for (const auto& w : ways) {
      for (const char* form : forms) {
        SCOPED_TRACE(std::string(h.name) + " " + w.method + (w.named == Named::inQuery ? " query " : " body ") + form);
        const CgiAnswer a = request(w.method, form, h.secFetchSite, h.origin, w.named);
        EXPECT_EQ(a.status, 405);
        EXPECT_EQ(a.header("Allow"), "POST");
        EXPECT_EQ(a.body, "此操作只能由本应用页面上的按钮提交，未执行任何操作。\n");
        EXPECT_TRUE(snapshot() == before) << "a file changed";
        EXPECT_TRUE(clientRunning());
        EXPECT_TRUE(api_.received().empty()) << api_.received().front().target;
      }
    }
  }
  // 105 refusals without an origin: one line, and a count if a minute ended.
  const std::string log = readLog();
  EXPECT_NE(log.find("action refused: \"login\" was not named in the body of a POST"), std::string::npos) << log;
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

TEST_F(CrossOriginProcess, PageViewsAndTheSelfCheckAreServedFromAnywhere) {
  for (const char* form : {"", "action=diagnose", "action=no_such_action"}) {
    SCOPED_TRACE(form);
    // Both headers are ones that get a posted action refused, yet a GET that names no action, the
    // self-check or an unknown action still yields a page.
    const CgiAnswer a = request("GET", form, "cross-site", "http://evil.example");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.header("Content-Security-Policy").find("script-src 'nonce-"), std::string::npos);
    EXPECT_TRUE(clientRunning());
  }
  EXPECT_EQ(readLog().find("refused"), std::string::npos) << readLog();
}

// An image, a script, a frame or a fetch on another site's page: before the
// rule every one of them logged in to the service with the stored password.
TEST_F(CrossOriginProcess, OtherSitesGetNothingButTopLevelNavigations) {
  const struct {
    const char* mode;
    const char* dest;
  } embedded[] = {{"no-cors", "image"}, {"no-cors", "script"}, {"navigate", "iframe"},
                  {"cors", "empty"},    {"no-cors", "empty"},  {"navigate", "object"}};
  const std::map<std::string, std::string> before = snapshot();
  for (const char* site : {"cross-site", "same-site"}) {
    for (const auto& e : embedded) {
      for (const char* form : {"", "action=diagnose", "view=status", "view=logs"}) {
        SCOPED_TRACE(std::string(site) + " " + e.mode + " " + e.dest + " ?" + form);
        const CgiAnswer a = request("GET", form, site, "http://evil.example", Named::inQuery, e.mode, e.dest);
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, kRefusal);
        EXPECT_TRUE(snapshot() == before) << "a file changed";
        EXPECT_TRUE(api_.received().empty()) << api_.received().front().target;
      }
    }
  }
  EXPECT_TRUE(clientRunning());
  const std::string log = readLog();
  EXPECT_NE(log.find("cross-site request refused"), std::string::npos) << log;
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

// The NAS's front end names the signed-in user; only an administrator may
// see or change anything. Without the header: as before.
TEST_F(CrossOriginProcess, OnlyAnAdministratorOfTheNasIsServed) {
  const std::map<std::string, std::string> before = snapshot();
  setEnv("HTTP_X_TRIM_USERID", "1001");
  setEnv("HTTP_X_TRIM_USERNAME", "guest");
  for (const char* word : {"0", "", "false", "no"}) {
    setEnv("HTTP_X_TRIM_ISADMIN", word);
    for (const char* form : {"", "view=status", "view=logs", "action=diagnose", "action=stop", "action=config_dns"}) {
      SCOPED_TRACE(std::string("isadmin=") + word + " " + form);
      const CgiAnswer a = request(std::string(form).starts_with("action=") && std::string(form) != "action=diagnose"
                                      ? "POST"
                                      : "GET",
                                  form, "same-origin", nullptr);
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, "仅 NAS 管理员可以使用本应用，请使用管理员账号登录飞牛 NAS 后再打开。\n");
      EXPECT_TRUE(snapshot() == before) << "a file changed";
      EXPECT_TRUE(clientRunning());
      EXPECT_TRUE(api_.received().empty()) << api_.received().front().target;
    }
  }
  for (const char* word : {"1", "true"}) {
    setEnv("HTTP_X_TRIM_ISADMIN", word);
    EXPECT_EQ(request("GET", "view=status", "same-origin", nullptr).status, 200) << word;
  }
  unsetEnv("HTTP_X_TRIM_ISADMIN");
  EXPECT_EQ(request("GET", "view=status", "same-origin", nullptr).status, 200);
  EXPECT_EQ(request("POST", "action=stop", "same-origin", nullptr).status, 200);
  for (int i = 0; i < 3000 && clientRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(clientRunning());
}

}  // namespace
