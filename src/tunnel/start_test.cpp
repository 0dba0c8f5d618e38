#include "tunnel/start.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <optional>

#include "account/actions.h"
#include "app/registry.h"
#include "service/api.h"
#include "service/test_server.h"
#include "base/file.h"
#include "base/text.h"
#include "runtime/paths.h"
#include "state/config.h"
#include "target_command.h"
#include "supervisor/owner.h"
#include "tunnel/node_address.h"
#include "tunnel/node_names.h"
#include "tunnel/proc_unix.h"
#include "tunnel/process.h"
#include "tunnel/service_script.h"
#include "tunnel/stop_mark.h"
#include "tunnel/test_support.h"

namespace tunnel {
namespace {

// The owner's connect and stop drive these mechanisms; their cases live here
// with the starts they make.
using supervisor::actionSaveSettings;
using supervisor::actionSelectClient;
using supervisor::actionStart;
using supervisor::actionStop;
using supervisor::fillStatus;
using supervisor::startNpcByConfig;
using supervisor::startNpcByConfigFunc;
using supervisor::stopNpc;
using supervisor::stopNpcFunc;

using testing::exists;
using testing::readText;
using testing::writeText;

// Host names resolve only through this table: no test asks a real DNS
// server. A name not in the table does not resolve.
class ConnectionTest : public testing::TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    setResolverForTest([this](std::string_view host, std::vector<std::string>& out) {
      ++lookups_;
      auto it = names_.find(std::string(host));
      if (it == names_.end()) return false;
      out = it->second;
      return true;
    });
  }
  void TearDown() override {
    setResolverForTest({});
    setServiceTimeLimitForTest(std::chrono::seconds(60));
    TunnelFixture::TearDown();
  }

  void installScript(const std::string& body) {
    std::filesystem::create_directories(root_ + "/install/scripts");
    writeText(paths_.serviceScript, body);
  }

  std::map<std::string, std::vector<std::string>> names_;
  std::atomic<int> lookups_{0};
};

// ---- identities and reconciliation ------------------------------------------

TEST_F(ConnectionTest, ServerEndpointIdentity) {
  struct Case {
    std::string address;
    std::optional<std::vector<std::string>> relayA;  // what Relay-A resolves to; nullopt: no answer
    std::string want;
  };
  const Case cases[] = {
      {" \t10.0.0.5:8024 \n", std::nullopt, "10.0.0.5:8024"},
      {"[2001:DB8:0:0::1]:8024", std::nullopt, "[2001:db8::1]:8024"},
      {"[::ffff:10.0.0.5]:8024", std::nullopt, "10.0.0.5:8024"},
      {"[::1.2.3.4]:1", std::nullopt, "[::102:304]:1"},  // only mapped addresses are dotted
      {"[2001:0:0:1:0:0:0:1]:1", std::nullopt, "[2001:0:0:1::1]:1"},
      {"[10.0.0.5]:80", std::nullopt, "10.0.0.5:80"},
      {"10.0.0.5:", std::nullopt, "10.0.0.5:"},
      {"Relay-A:8024", std::nullopt, "relay-a:8024"},
      {"Relay-A:8024", std::vector<std::string>{"9.0.0.1", "10.0.0.9"}, "10.0.0.9:8024"},
      {"Relay-A:8024", std::vector<std::string>{"2001:db8::3", "2001:DB8::20"}, "[2001:db8::20]:8024"},
      {"Relay-A:8024", std::vector<std::string>{"2001:db8::1", "::ffff:10.0.0.7"}, "10.0.0.7:8024"},
      {"Relay-A:8024", std::vector<std::string>{}, "relay-a:8024"},
      {"Relay-A", std::nullopt, "relay-a"},
      {"2001:DB8::1:8024", std::nullopt, "2001:db8::1:8024"},
      {"[::1]", std::nullopt, "[::1]"},
      {"[::1]x:80", std::nullopt, "[::1]x:80"},
      {"[A:80", std::nullopt, "[a:80"},
      {"A]:80", std::nullopt, "a]:80"},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    names_.clear();
    if (c.relayA) names_["Relay-A"] = *c.relayA;
    EXPECT_EQ(serverEndpointIdentity(c.address), c.want);
  }
}

TEST_F(ConnectionTest, IdentityResolvesOnlyHostNames) {
  for (const char* literal : {"10.0.0.5:1", "[2001:db8::1]:1", "[::ffff:10.0.0.5]:1", "Relay-A", "a:b:1", ":80"}) {
    (void)serverEndpointIdentity(literal);
  }
  EXPECT_EQ(lookups_, 0);
  (void)serverEndpointIdentity("relay-b:1");
  EXPECT_EQ(lookups_, 1);
}

// The real resolver, on the one name the hosts file answers without asking
// any DNS server.
TEST_F(ConnectionTest, SystemResolverAnswersFromTheHostsFile) {
  std::string hosts = readText("/etc/hosts");
  if (hosts.find("127.0.0.1 localhost") == std::string::npos && hosts.find("127.0.0.1\tlocalhost") == std::string::npos) {
    GTEST_SKIP() << "no localhost line in /etc/hosts";
  }
  setResolverForTest({});
  EXPECT_EQ(serverEndpointIdentity("LocalHost:80"), "127.0.0.1:80");
}

// A start with many host names whose resolver never answers: the lookups
// run side by side (at most eight at once), and none is made once the
// request's budget is used up.
TEST_F(ConnectionTest, StartLooksNamesUpSideBySideWithinTheBudget) {
  std::atomic<int> inFlight{0}, most{0};
  setResolverForTest([&](std::string_view, std::vector<std::string>&) {
    int now = ++inFlight;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --inFlight;
    ++lookups_;
    return false;
  });
  ::setenv("QUORVELAN_FAKE_NPC_EXIT_AT_ONCE", "1", 1);
  std::vector<std::string> nodes;
  for (int i = 0; i < 16; ++i) nodes.push_back("edge-" + std::to_string(i) + ":1");
  (void)startNpcServers(nodes, key_);
  EXPECT_EQ(lookups_, 16);
  EXPECT_GT(most, 1) << "one lookup after another";
  EXPECT_LE(most, 8);

  lookups_ = 0;
  service::setRequestBudgetForTest(std::chrono::milliseconds(1));
  (void)service::requestTimeLeft();  // the budget runs from here
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)startNpcServers(nodes, key_);
  service::setRequestBudgetForTest(std::chrono::seconds(50));
  EXPECT_EQ(lookups_, 0);
}

TEST(ReconcileServerEndpoints, MergesByIdentityAndKeepsRunningForms) {
  // Relay-A stands for 10.0.0.9; everything else is its lower-cased text.
  auto identity = [](std::string_view text) {
    std::string lower = base::toLower(text);
    return lower == "relay-a:8024" ? std::string("10.0.0.9:8024") : lower;
  };
  struct Case {
    const char* name;
    std::vector<std::string> wanted;
    std::vector<std::string> running;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"name and its address", {"Relay-A:8024", "10.0.0.9:8024"}, {}, {"Relay-A:8024"}},
      {"running form kept", {"RELAY-B:8024"}, {"relay-b:8024"}, {"relay-b:8024"}},
      {"running under its address", {"10.0.0.9:8024"}, {"relay-a:8024"}, {"relay-a:8024"}},
      {"first running form wins", {"x:1", "B:1"}, {" b:1 ", "B:1"}, {"x:1", "b:1"}},
      {"blanks dropped, order kept", {" c:1 ", "", " \t", "a:1", "C:1"}, {"", "z:9"}, {"c:1", "a:1"}},
      {"nothing wanted", {}, {"a:1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reconcileServerEndpoints(c.wanted, c.running, identity), c.want);
  }
}

TEST(ReconcileServerEndpoints, ComputesEachIdentityOnce) {
  std::map<std::string, int> calls;
  auto identity = [&](std::string_view text) {
    ++calls[std::string(text)];
    return std::string(text);
  };
  std::vector<std::string> got = reconcileServerEndpoints({"a:1 ", "a:1", "b:1"}, {" a:1", "a:1", "b:1"}, identity);
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:1"}));
  EXPECT_EQ(calls, (std::map<std::string, int>{{"a:1", 1}, {"b:1", 1}}));
}

// ---- direct start and stop ----------------------------------------------------

TEST_F(ConnectionTest, StartNpcServersNeedsANode) {
  for (const std::vector<std::string>& nodes : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
    base::Status st = startNpcServers(nodes, key_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "节点列表为空");
  }
  EXPECT_TRUE(fakeClientsOfThisTest().empty());
}

TEST_F(ConnectionTest, RunningNodeInAnotherLetterCaseIsKeptNotRestarted) {
  pid_t running = startRecordedClient("relay-a:8024", "npc_relay_a_8024.pid");
  base::Status st = startNpcServers({"RELAY-A:8024"}, key_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readText(paths_.pidDir + "/npc_relay_a_8024.pid"), std::to_string(running) + "\n");
  EXPECT_EQ(fakeClientsOfThisTest(), std::vector<pid_t>{running});
  EXPECT_EQ(getRunningServers(), std::vector<std::string>{"relay-a:8024"});

  // A new key restarts it, under the form it ran as.
  st = startNpcServers({"RELAY-A:8024"}, "new-" + key_);
  ASSERT_TRUE(st) << st.error().text();
  std::vector<pid_t> clients = fakeClientsOfThisTest();
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_NE(clients[0], running);  // else it is never reaped below
  int status = reap(running);
  EXPECT_TRUE(testing::endedBySigterm(status)) << status;
  EXPECT_EQ(readText(paths_.pidDir + "/npc_relay_a_8024.pid"), std::to_string(clients[0]) + "\n");
  EXPECT_EQ(testing::procArgs(clients[0]),
            (std::vector<std::string>{paths_.npcPath, "-server=relay-a:8024", "-vkey=new-" + key_, "-type=tcp"}));
}

TEST_F(ConnectionTest, NameAndItsAddressShareOneClientAndUnwantedNodesStop) {
  names_["Relay-A"] = {"10.0.0.9"};
  pid_t old = startRecordedClient("10.0.0.1:1", "npc_10_0_0_1_1.pid");

  base::Status st = startNpcServers({"Relay-A:8024", "10.0.0.9:8024"}, key_);
  ASSERT_TRUE(st) << st.error().text();

  EXPECT_EQ(getRunningServers(), std::vector<std::string>{"Relay-A:8024"});
  std::vector<pid_t> clients = fakeClientsOfThisTest();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_NE(clients[0], old);
  int status = reap(old);
  EXPECT_TRUE(testing::endedBySigterm(status)) << status;
  EXPECT_EQ(listPidFiles(), std::vector<std::string>{paths_.pidDir + "/npc_Relay_A_8024.pid"});
}

TEST_F(ConnectionTest, EveryNodeFailingJoinsTheEntries) {
  ::setenv("QUORVELAN_FAKE_NPC_EXIT_AT_ONCE", "1", 1);
  base::Status st = startNpcServers({"127.0.0.1:1", "127.0.0.1:2"}, key_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "127.0.0.1:1: 节点进程启动后退出: 127.0.0.1:1; 127.0.0.1:2: 节点进程启动后退出: 127.0.0.1:2");
  EXPECT_TRUE(listPidFiles().empty());
}

TEST_F(ConnectionTest, OneNodeOfTwoFailingStillSucceeds) {
  base::Status st = startNpcServers({"fail-node:1", "127.0.0.1:3"}, key_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(getRunningServers(), std::vector<std::string>{"127.0.0.1:3"});
  EXPECT_EQ(fakeClientsOfThisTest().size(), 1u);
}

TEST_F(ConnectionTest, StopNpcExceptSignalsOnlyOurUnwantedClients) {
  pid_t kept = startRecordedClient("10.0.0.5:8024", "npc_10_0_0_5_8024.pid");
  pid_t unwanted = startRecordedClient("10.0.0.6:8024", "npc_10_0_0_6_8024.pid");
  pid_t other = startOtherProgram();
  writeText(paths_.pidDir + "/npc_10_0_0_7_8024.pid", std::to_string(other) + "\n");
  writeText(paths_.pidDir + "/npc_junk.pid", "junk");

  // Matched by token: a hyphen instead of dots names the same pid file.
  stopNpcExcept({"10-0-0-5:8024"});

  EXPECT_EQ(listPidFiles(), std::vector<std::string>{paths_.pidDir + "/npc_10_0_0_5_8024.pid"});
  EXPECT_TRUE(testing::liveNotZombie(kept));
  int status = reap(unwanted);
  EXPECT_TRUE(testing::endedBySigterm(status)) << status;
  EXPECT_TRUE(testing::liveNotZombie(other)) << "another program's process must not be signalled";
}

// Several requests connecting at once: the start lock lets one of them
// launch the client and the others find it running.
TEST_F(ConnectionTest, ConcurrentStartsLeaveOneRecordedClientPerNode) {
  if (testutil::underEmulation()) GTEST_SKIP() << "qemu-user refuses PR_SET_CHILD_SUBREAPER";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphaned clients come back to us
  constexpr int kRequests = 4;
  std::vector<pid_t> requests;
  for (int i = 0; i < kRequests; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      base::Status st = startNpcServers({"127.0.0.1:4", "127.0.0.1:5"}, key_);
      ::_exit(st ? 0 : 1);
    }
    requests.push_back(pid);
  }
  for (pid_t pid : requests) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<pid_t> recorded;
  for (const std::string& file : listPidFiles()) {
    base::Result<pid_t> pid = readPidFile(file);
    ASSERT_TRUE(pid);
    recorded.push_back(*pid);
  }
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded.size(), 2u);
  EXPECT_EQ(fakeClientsOfThisTest(), recorded) << "every live client is recorded, one per node";
  EXPECT_EQ(getRunningServers(), (std::vector<std::string>{"127.0.0.1:4", "127.0.0.1:5"}));
}

TEST_F(ConnectionTest, StopNpcWithoutScriptStopsOurClientsAndRemovesTheFiles) {
  writeText(paths_.varDir + "/connect_time", "2024-03-05 07:08:09\n");
  pid_t a = startRecordedClient("10.0.0.5:1", "npc_10_0_0_5_1.pid");
  pid_t b = startRecordedClient("10.0.0.6:1", "npc_10_0_0_6_1.pid");
  pid_t other = startOtherProgram();
  writeText(paths_.pidDir + "/npc_10_0_0_7_1.pid", std::to_string(other) + "\n");
  writeText(paths_.pidFile, std::to_string(b) + "\n");

  EXPECT_TRUE(stopNpc());

  EXPECT_TRUE(listPidFiles().empty());
  EXPECT_FALSE(exists(paths_.pidFile));
  for (pid_t pid : {a, b}) {
    int status = reap(pid);
    EXPECT_TRUE(testing::endedBySigterm(status)) << status;
  }
  EXPECT_TRUE(testing::liveNotZombie(other));
  EXPECT_TRUE(exists(paths_.varDir + "/disconnect_time"));
  EXPECT_FALSE(exists(paths_.varDir + "/connect_time"));
}

// A script that answers "stop" but leaves a client running (or never knew
// of it) does not leave it running.
TEST_F(ConnectionTest, StopNpcAsksTheScriptAndStillEndsOurClients) {
  installScript("echo \"$1\" > '" + root_ + "/script-ran'\n");
  pid_t running = startRecordedClient("10.0.0.5:1", "npc_10_0_0_5_1.pid");
  writeText(paths_.pidFile, std::to_string(running) + "\n");
  writeText(paths_.varDir + "/connect_time", "2024-03-05 07:08:09\n");

  EXPECT_TRUE(stopNpc());

  EXPECT_EQ(readText(root_ + "/script-ran"), "stop\n");
  int status = reap(running);
  EXPECT_TRUE(testing::endedBySigterm(status)) << status;
  EXPECT_TRUE(listPidFiles().empty());
  EXPECT_FALSE(exists(paths_.pidFile));
  EXPECT_TRUE(exists(paths_.varDir + "/disconnect_time"));
  EXPECT_FALSE(exists(paths_.varDir + "/connect_time"));
}

// ---- one lock, one truth ----------------------------------------------------

// A client whose request was killed between launch and pid file, a client of
// this install recorded nowhere: a stop ends both, and nothing else, not even
// the same client program run from another place.
TEST_F(ConnectionTest, StopEndsEveryClientOfOursAndNothingElse) {
  pid_t recorded = startRecordedClient("10.0.0.5:1", "npc_10_0_0_5_1.pid");
  pid_t untracked = spawn({paths_.npcPath, "-server=10.0.0.6:1", "-vkey=" + key_, "-type=tcp"});
  pid_t elsewhere = spawn({QUORVELAN_FAKE_NPC, "-server=10.0.0.5:1", "-vkey=" + key_, "-type=tcp"});
  pid_t other = startOtherProgram("-server=10.0.0.5:1");
  testing::TunnelFixture::waitUntilExecuted(untracked);
  testing::TunnelFixture::waitUntilExecuted(elsewhere);

  EXPECT_TRUE(stopNpc());

  for (pid_t pid : {recorded, untracked}) {
    int status = reap(pid);
    EXPECT_TRUE(testing::endedBySigterm(status)) << status;
  }
  EXPECT_TRUE(testing::liveNotZombie(elsewhere)) << "the client program of another install is not ours";
  EXPECT_TRUE(testing::liveNotZombie(other));
}

TEST_F(ConnectionTest, StartEndsAnUntrackedClientOfTheNodeItStarts) {
  pid_t untracked = spawn({paths_.npcPath, "-server=127.0.0.1:5", "-vkey=" + key_, "-type=tcp"});
  testing::TunnelFixture::waitUntilExecuted(untracked);

  ASSERT_TRUE(startNpcServers({"127.0.0.1:5"}, key_));

  int status = reap(untracked);
  EXPECT_TRUE(testing::endedBySigterm(status)) << status;
  base::Result<pid_t> recorded = readPidFile(pidFileForServer("127.0.0.1:5"));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(fakeClientsOfThisTest(), std::vector<pid_t>{*recorded});
}

// 127.0.0.1:47001 and 127.0.0.1-47001 name one pid file: one client for
// the pair, and a start of the second on its own replaces the first rather
// than orphan it.
TEST_F(ConnectionTest, NodesSharingAPidFileNeverLeaveAnUnrecordedClient) {
  ASSERT_TRUE(startNpcServers({"127.0.0.1:47001", "127.0.0.1-47001"}, key_));
  EXPECT_EQ(getRunningServers(), std::vector<std::string>{"127.0.0.1:47001"});
  EXPECT_EQ(fakeClientsOfThisTest().size(), 1u);

  ASSERT_TRUE(startNpc("127.0.0.1-47001", key_));
  std::vector<pid_t> live;
  for (int i = 0; i < 12000 && (live = fakeClientsOfThisTest()).size() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  base::Result<pid_t> recorded = readPidFile(pidFileForServer("127.0.0.1-47001"));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(live, std::vector<pid_t>{*recorded});

  EXPECT_TRUE(stopNpc());
  for (int i = 0; i < 12000 && !(live = fakeClientsOfThisTest()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(live.empty());
}

TEST_F(ConnectionTest, StartForAnAccountNoLongerStoredStartsNothing) {
  state::Config other;
  other.Username = "other";
  const std::optional<state::Config> stored[] = {std::nullopt, other};
  for (const std::optional<state::Config>& cfg : stored) {
    SCOPED_TRACE(cfg ? "another account" : "no account");
    if (cfg) {
      ASSERT_TRUE(state::saveConfig(*cfg));
    }
    base::Status st = startNodesForAccount("user", {"127.0.0.1:5"}, key_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "登录信息已失效，请重新登录");
    EXPECT_TRUE(fakeClientsOfThisTest().empty());
    EXPECT_TRUE(listPidFiles().empty());
  }
}

// One settle wait for all launches: results, pid files and log lines still
// come per node, in node order.
TEST_F(ConnectionTest, StartNpcsChecksEachNodeAfterOneSettle) {
  std::vector<base::Status> results = startNpcs({"127.0.0.1:1", "127.0.0.1:fail", "", "127.0.0.1:2"}, key_);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().text(), "节点进程启动后退出: 127.0.0.1:fail");
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().text(), "节点或连接密钥为空");
  EXPECT_TRUE(results[3]);
  EXPECT_EQ(getRunningServers(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
  std::string log = readText(paths_.logFile);
  std::size_t first = log.find("] npc line started: 127.0.0.1:1\n");
  std::size_t second = log.find("] npc line started: 127.0.0.1:2\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_EQ(log.find("fail"), std::string::npos) << log;
}

TEST_F(ConnectionTest, ReconnectBringsBackTheRecordedNodesOfTheStoredAccount) {
  state::Config cfg;
  cfg.Username = "user";
  cfg.VerifyKey = key_;
  ASSERT_TRUE(state::saveConfig(cfg));
  ASSERT_TRUE(startNodesForAccount("user", {"127.0.0.1:5", "127.0.0.1:6"}, key_));
  for (pid_t pid : fakeClientsOfThisTest()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(getRunningServers().empty());

  ASSERT_TRUE(reconnectRecordedNodes());
  EXPECT_EQ(getRunningServers(), (std::vector<std::string>{"127.0.0.1:5", "127.0.0.1:6"}));

  stopAllClients();
  EXPECT_FALSE(reconnectRecordedNodes());
}

// What a client started for the owner's page must not carry for days: only
// the allow-listed variables reach it, whatever the web server added.
TEST_F(ConnectionTest, ClientsStartWithOnlyTheAllowListedVariables) {
  struct Var {
    const char* name;
    bool passed;
  };
  const Var vars[] = {{"HTTP_COOKIE", false},          {"REDIRECT_HTTP_COOKIE", false},
                      {"REDIRECT_HTTP_AUTHORIZATION", false}, {"HTTPS", false},
                      {"SSL_CLIENT_CERT", false},       {"DOCUMENT_ROOT", false},
                      {"REDIRECT_STATUS", false},       {"ORIG_PATH_INFO", false},
                      {"QUERY_STRING", false},          {"LD_PRELOAD_X", false},
                      {"QUORVELAN", false},             {"QUORVELAN_X", true},
                      {"LANG", true},                   {"LC_TIME", true},
                      {"TZ", true},                     {"HOME", true}};
  std::vector<std::optional<std::string>> before;
  for (const Var& v : vars) {
    const char* old = ::getenv(v.name);
    before.push_back(old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(v.name, "secret-value", 1);
  }
  base::Status st = startNpc("127.0.0.1:5", key_);
  for (std::size_t i = 0; i < std::size(vars); ++i) {
    if (before[i]) {
      ::setenv(vars[i].name, before[i]->c_str(), 1);
    } else {
      ::unsetenv(vars[i].name);
    }
  }
  ASSERT_TRUE(st) << st.error().text();
  base::Result<pid_t> pid = readPidFile(pidFileForServer("127.0.0.1:5"));
  ASSERT_TRUE(pid);
  std::string environ = "\n" + readText("/proc/" + std::to_string(*pid) + "/environ");
  for (char& c : environ) c = c == '\0' ? '\n' : c;
  for (const Var& v : vars) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(environ.find("\n" + std::string(v.name) + "=") != std::string::npos, v.passed);
  }
}

// Holds the tunnel lock in a process of its own (a lock taken here would be
// inherited by the forked requests) until release().
class LockHolder {
 public:
  LockHolder() {
    if (::pipe(ready_) != 0 || ::pipe(go_) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    char c = 'x';
    if (pid_ == 0) {
      TunnelLock lock;
      (void)!::write(ready_[1], &c, 1);
      (void)!::read(go_[0], &c, 1);
      ::_exit(0);
    }
    (void)!::read(ready_[0], &c, 1);
  }
  void release() {
    char c = 'x';
    (void)!::write(go_[1], &c, 1);
    ::waitpid(pid_, nullptr, 0);
  }
  ~LockHolder() {
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) ::close(fd);
  }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
};

// A start that waited on the lock while an account switch stopped the
// tunnel used to launch right after the stop and lose its pid file to the
// clean-up: the client ran on untracked. Either order is fine now; neither
// leaves a client behind. A few rounds, each with both orders possible.
TEST_F(ConnectionTest, SwitchingAccountsWhileAStartWaitsLeavesNoClient) {
  if (testutil::underEmulation()) GTEST_SKIP() << "qemu-user refuses PR_SET_CHILD_SUBREAPER";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the forked requests' clients come back to us
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    state::Config cfg;
    cfg.Username = "user";
    cfg.Password = "secret";
    ASSERT_TRUE(state::saveConfig(cfg));
    LockHolder held;
    pid_t start = ::fork();
    ASSERT_GE(start, 0);
    if (start == 0) ::_exit(startNodesForAccount("user", {"127.0.0.1:5", "127.0.0.1:6"}, key_) ? 0 : 1);
    pid_t logout = ::fork();
    ASSERT_GE(logout, 0);
    if (logout == 0) {
      page::PageData page;
      account::switchAccount(app::accountFileOwners(), page);
      ::_exit(page.MessageType.empty() ? 0 : 1);
    }
    // Both are on their way to the lock; whichever gets it first, the other
    // must cope.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.release();
    for (pid_t pid : {start, logout}) ::waitpid(pid, nullptr, 0);

    std::vector<pid_t> live = fakeClientsOfThisTest();
    for (int i = 0; i < 12000 && !live.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      live = fakeClientsOfThisTest();
    }
    EXPECT_TRUE(live.empty()) << live.size() << " client(s) outlived the account switch";
    EXPECT_TRUE(listPidFiles().empty());
    for (pid_t pid : live) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

TEST_F(ConnectionTest, StopNpcDoesTheWorkWhenTheScriptFails) {
  installScript("exit 1\n");
  pid_t running = startRecordedClient("10.0.0.5:1", "npc_10_0_0_5_1.pid");
  EXPECT_TRUE(stopNpc());
  EXPECT_TRUE(listPidFiles().empty());
  int status = reap(running);
  EXPECT_TRUE(testing::endedBySigterm(status)) << status;
}

// ---- the service script ----------------------------------------------------------

TEST_F(ConnectionTest, InvokeServiceNeedsAScriptFile) {
  base::Status st = invokeService("connect");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "服务管理脚本不存在");
  std::filesystem::create_directories(paths_.serviceScript);
  st = invokeService("connect");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "服务管理脚本不存在");
}

TEST_F(ConnectionTest, InvokeServiceRunsTheScriptWithTheCommand) {
  struct Case {
    std::string body;
    std::optional<std::string> error;  // nullopt: success
  };
  const Case cases[] = {
      {"[ \"$1\" = connect ] && [ $# -eq 1 ]\n", std::nullopt},
      // Standard input is empty: read meets its end at once.
      {"if read line; then exit 1; fi\n", std::nullopt},
      {"echo out; echo ' err ' >&2; exit 3\n", "exit status 3: out\n err"},
      {"exit 1\n", "exit status 1: "},
  };
  setServiceTimeLimitForTest(std::chrono::seconds(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    installScript(c.body);
    base::Status st = invokeService("connect");
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), *c.error);
    }
  }
  installScript("kill -9 $$\n");
  EXPECT_FALSE(invokeService("connect"));
}

TEST_F(ConnectionTest, ScriptOverItsTimeIsKilledWithItsGroup) {
  if (testutil::underEmulation()) GTEST_SKIP() << "qemu-user refuses PR_SET_CHILD_SUBREAPER";
  struct Case {
    const char* name;
    std::string body;
  };
  std::string childFile = root_ + "/child";
  const Case cases[] = {
      {"never ends", "echo started; sleep 60 & echo $! > '" + childFile + "'; wait\n"},
      {"leaves its output open", "echo started; sleep 60 & echo $! > '" + childFile + "'; exit 0\n"},
  };
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the script's orphans come back to us
  // The script must have started its child and said so before the limit:
  // long enough for a shell to start on a loaded machine.
  setServiceTimeLimitForTest(std::chrono::seconds(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installScript(c.body);
    base::Status st = invokeService("connect");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "time limit of 3000 ms exceeded: started");
    pid_t child = std::stoi(readText(childFile));
    for (int i = 0; i < 12000 && testing::liveNotZombie(child); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(testing::liveNotZombie(child));
    ::waitpid(child, nullptr, WNOHANG);
  }
}

// ---- connect ------------------------------------------------------------------

TEST_F(ConnectionTest, ConnectFailsUnchangedWhenTheNodeListCannotBeFetched) {
  runtime::setAPIBasesForTest({"http://127.0.0.1:1"});
  state::Config cfg;
  cfg.Username = "user";
  cfg.Password = "secret";
  cfg.ClientID = "42";
  base::Result<std::size_t> st = startNpcByConfig(cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::hasKind(st.error(), base::ErrorKind::apiConnection)) << st.error().text();
  EXPECT_FALSE(exists(paths_.configFile));
  EXPECT_FALSE(exists(paths_.pidDir));
  EXPECT_FALSE(exists(paths_.varDir + "/connect_time"));
}

class ConnectTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    ASSERT_GT(server_.port(), 0);
    runtime::setAPIBasesForTest({server_.base()});
    cfg_.Username = "user";
    cfg_.Password = "secret";
    cfg_.ClientID = "42";
    cfg_.Server = "10.9.9.9:1";
    cfg_.VerifyKey = "old";
    cfg_.AutoDaemon = false;
    ASSERT_TRUE(state::saveConfig(cfg_));
  }
  state::Config cfg_;
  std::string servers_ = R"([{"addr":"127.0.0.1:5"},{"addr":"127.0.0.1:6"}])";
  std::function<void()> whileAnswering_;  // runs before the node list is answered
  // A loopback stand-in of the service's node-list call.
  service::testing::TestServer server_{[this](httplib::Server& s) {
    s.Get("/api/smartdnsclientservers", [this](const httplib::Request&, httplib::Response& res) {
      if (whileAnswering_) whileAnswering_();
      res.set_content(R"({"status":1,"msg":"ok","verify_key":")" + key_ + R"(","primary":"127.0.0.1:5","servers":)" +
                          servers_ + "}",
                      "application/json");
    });
  }};
};

TEST_F(ConnectTest, ScriptThatConnectsLeavesTheProcessesToIt) {
  installScript("echo \"$1\" > '" + root_ + "/script-ran'\n");
  writeText(paths_.varDir + "/disconnect_time", "2024-03-05 07:08:09\n");

  base::Result<std::size_t> st = startNpcByConfig(cfg_);
  ASSERT_TRUE(st) << st.error().text();

  EXPECT_EQ(readText(root_ + "/script-ran"), "connect\n");
  EXPECT_TRUE(fakeClientsOfThisTest().empty());
  state::Config saved = state::loadConfig();
  state::Config want = cfg_;
  want.VerifyKey = key_;
  want.Server = "127.0.0.1:5";
  EXPECT_EQ(saved, want);
  EXPECT_TRUE(exists(paths_.varDir + "/connect_time"));
  EXPECT_FALSE(exists(paths_.varDir + "/disconnect_time"));
}

TEST_F(ConnectTest, WithoutScriptTheNodesAreStartedDirectly) {
  base::Result<std::size_t> st = startNpcByConfig(cfg_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, 2u);
  EXPECT_EQ(getRunningServers(), (std::vector<std::string>{"127.0.0.1:5", "127.0.0.1:6"}));
  EXPECT_TRUE(exists(paths_.varDir + "/connect_time"));
}

// A start in flight while another request signed in as someone else (or
// signed out) must not bring the old account back, nor start its clients.
TEST_F(ConnectTest, ConnectForAnAccountReplacedMeanwhileChangesNothing) {
  state::Config now = cfg_;
  now.Username = "newuser";
  now.Password = "new";
  ASSERT_TRUE(state::saveConfig(now));
  base::Result<std::size_t> st = startNpcByConfig(cfg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "登录信息已失效，请重新登录");
  EXPECT_EQ(state::loadConfig(), now);
  EXPECT_TRUE(fakeClientsOfThisTest().empty());
  EXPECT_FALSE(exists(paths_.varDir + "/connect_time"));
}

// Only the action's own choices reach the file: a password emptied by the
// login meanwhile stays empty.
TEST_F(ConnectTest, ConnectAppliesItsChangeToTheFileAsStoredThen) {
  state::Config stored = cfg_;
  stored.Password.clear();
  ASSERT_TRUE(state::saveConfig(stored));
  state::Config request = cfg_;
  request.ClientID = "77";
  request.AutoStart = false;
  ASSERT_TRUE(startNpcByConfig(request));
  state::Config want = stored;
  want.ClientID = "77";
  want.AutoStart = false;
  want.VerifyKey = key_;
  want.Server = "127.0.0.1:5";
  EXPECT_EQ(state::loadConfig(), want);
}

TEST_F(ConnectTest, FailedDirectStartKeepsTheConfigButRecordsNoTime) {
  ::setenv("QUORVELAN_FAKE_NPC_EXIT_AT_ONCE", "1", 1);
  base::Result<std::size_t> st = startNpcByConfig(cfg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "127.0.0.1:5: 节点进程启动后退出: 127.0.0.1:5; 127.0.0.1:6: 节点进程启动后退出: 127.0.0.1:6");
  EXPECT_EQ(state::loadConfig().VerifyKey, key_);
  EXPECT_FALSE(exists(paths_.varDir + "/connect_time"));
}

// A start that began before the owner's stop launches nothing after it, at
// whatever point of the start the stop came; a start that begins after the
// stop lifts it, also without a service script that could.
TEST_F(ConnectTest, AStopWinsOverEveryStartThatBeganBeforeIt) {
  const std::string connecting = root_ + "/connecting";
  const std::string stopped = root_ + "/stopped";
  struct Case {
    const char* name;
    bool duringTheServiceCall;  // else while the script connects
  };
  for (const Case& c : {Case{"while the service answers", true}, Case{"while the script connects", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(connecting);
    std::filesystem::remove(stopped);
    std::thread stopper;
    if (c.duringTheServiceCall) {
      installScript("exit 3\n");
      whileAnswering_ = [] { EXPECT_TRUE(stopNpc()); };
    } else {
      whileAnswering_ = nullptr;
      installScript("if [ \"$1\" = connect ]; then : > '" + connecting + "'; i=0; while [ ! -e '" + stopped +
                    "' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done; fi\nexit 3\n");
      stopper = std::thread([&] {
        for (int i = 0; i < 3000 && !exists(connecting); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(stopNpc());
        writeText(stopped, "");
      });
    }
    base::Result<std::size_t> st = startNpcByConfig(cfg_);
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::hasKind(st.error(), base::ErrorKind::stoppedMeanwhile)) << st.error().text();
    EXPECT_EQ(st.error().text(), "连接已被停止");
    EXPECT_TRUE(fakeClientsOfThisTest().empty());
    EXPECT_TRUE(stopMarked());
    EXPECT_FALSE(exists(paths_.varDir + "/connect_time"));
  }

  whileAnswering_ = nullptr;
  installScript("exit 3\n");
  ASSERT_TRUE(startNpcByConfig(cfg_));
  EXPECT_FALSE(stopMarked());
  EXPECT_EQ(getRunningServers(), (std::vector<std::string>{"127.0.0.1:5", "127.0.0.1:6"}));
}

// The owner's stop mark keeps the supervisor's starts quiet; the owner's own
// start lifts it itself, with no service script to do it.
TEST_F(ConnectTest, OnlyTheOwnersStartLiftsTheStop) {
  ASSERT_TRUE(startNpcByConfig(cfg_));
  const std::string record = readText(paths_.varDir + "/npc_nodes");
  ASSERT_TRUE(stopNpc());
  ASSERT_TRUE(stopMarked());
  writeText(paths_.varDir + "/npc_nodes", record);  // as an application stop keeps it
  for (auto start : {connectStoredAccount, reconnectRecordedNodes}) {
    base::Status st = start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::hasKind(st.error(), base::ErrorKind::stoppedMeanwhile)) << st.error().text();
  }
  EXPECT_TRUE(fakeClientsOfThisTest().empty());

  ASSERT_TRUE(startNpcByConfig(cfg_));
  EXPECT_FALSE(stopMarked());
  EXPECT_EQ(fakeClientsOfThisTest().size(), 2U);
}

// Each start that asked the service records the names it gave; a restart
// of the recorded nodes asks nothing and keeps them.
TEST_F(ConnectTest, StartsThatAskTheServiceRecordItsNamesOfTheNodes) {
  servers_ = R"([{"addr":"127.0.0.1:5","remark":"华东 1"},{"addr":"127.0.0.1:6"}])";
  ASSERT_TRUE(startNpcByConfig(cfg_));
  EXPECT_EQ(recordedNodeNames(), (NodeNames{{"127.0.0.1:5", "华东 1"}}));

  servers_ = R"([{"addr":"127.0.0.1:6","remark":"华南"}])";
  ASSERT_TRUE(connectStoredAccount());
  EXPECT_EQ(recordedNodeNames(), (NodeNames{{"127.0.0.1:6", "华南"}}));

  servers_ = R"([{"addr":"127.0.0.1:6","remark":"not asked"}])";
  ASSERT_TRUE(reconnectRecordedNodes());
  EXPECT_EQ(recordedNodeNames(), (NodeNames{{"127.0.0.1:6", "华南"}}));

  ASSERT_TRUE(stopNpc());
  EXPECT_TRUE(recordedNodeNames().empty());
}

TEST_F(ConnectTest, StartOfSomeNodesSaysHowMany) {
  servers_ = R"([{"addr":"127.0.0.1:5"},{"addr":"127.0.0.1:6fail"}])";
  base::Result<std::size_t> st = startNpcByConfig(cfg_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::hasKind(st.error(), base::ErrorKind::partialStart));
  EXPECT_EQ(st.error().text(), "已启动 1/2 个节点：127.0.0.1:6fail: 节点进程启动后退出: 127.0.0.1:6fail");
  EXPECT_EQ(getRunningServers(), (std::vector<std::string>{"127.0.0.1:5"}));
  EXPECT_TRUE(exists(paths_.varDir + "/connect_time"));
}

// A full volume: the client cannot be recorded, so it is ended, and the
// file it could not be written into is not left behind empty.
TEST_F(ConnectionTest, AClientThatCannotBeRecordedLeavesNoPidFile) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit none{0, 0};
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &none);
    std::vector<base::Status> results = startNpcs({"10.0.0.5:1"}, key_);
    ::_exit(results[0] ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(listPidFiles().empty());
  EXPECT_FALSE(exists(paths_.pidFile));
  EXPECT_TRUE(fakeClientsOfThisTest().empty());
}

// Clients whose node name says "deaf" ignore SIGTERM.
TEST_F(ConnectionTest, StopsEndClientsThatIgnoreSigterm) {
  pid_t recorded = startRecordedClient("deaf-a:1", "npc_deaf_a_1.pid");
  pid_t untracked = spawn({paths_.npcPath, "-server=deaf-b:1", "-vkey=" + key_, "-type=tcp"});
  testing::TunnelFixture::waitUntilExecuted(untracked);
  // Executed is not yet deaf: the client turns SIGTERM off first thing.
  for (pid_t pid : {recorded, untracked}) {
    for (int i = 0; i < 12000; ++i) {
      std::string status = readText("/proc/" + std::to_string(pid) + "/status");
      std::size_t at = status.find("SigIgn:\t");
      if (at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (SIGTERM - 1) & 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(stopNpc());
  EXPECT_TRUE(fakeClientsOfThisTest().empty()) << "before the stop answered";
  for (pid_t pid : {recorded, untracked}) {
    int status = reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  // The same for a start that no longer wants a node, or that replaces an
  // untracked client of the node it starts.
  ASSERT_TRUE(startNpcServers({"deaf-a:1", "deaf-b:1"}, key_));
  ASSERT_TRUE(startNpcServers({"deaf-a:1"}, key_));
  EXPECT_EQ(fakeClientsOfThisTest().size(), 1U);
  std::filesystem::remove_all(paths_.pidDir);
  ASSERT_TRUE(startNpcServers({"deaf-a:1"}, key_));
  EXPECT_EQ(fakeClientsOfThisTest().size(), 1U);
  EXPECT_EQ(getRunningServers(), (std::vector<std::string>{"deaf-a:1"}));
}

// ---- page actions and state ------------------------------------------------------

struct Recorded {
  int connects = 0;
  int stops = 0;
  state::Config cfg;
  std::optional<std::string> fail;  // the connect's error, if any
  base::ErrorKind failKind = base::ErrorKind::text;
  base::Status stopResult;
};
Recorded g_recorded;  // the replaced references are plain function pointers

[[nodiscard]] base::Result<std::size_t> recordConnect(const state::Config& cfg) {
  ++g_recorded.connects;
  g_recorded.cfg = cfg;
  if (g_recorded.fail) return std::unexpected(base::Error(g_recorded.failKind, *g_recorded.fail, {}, nullptr));
  return 2;
}
[[nodiscard]] base::Status recordStop() {
  ++g_recorded.stops;
  return g_recorded.stopResult;
}

class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorded = {};
    startNpcByConfigFunc = recordConnect;
    stopNpcFunc = recordStop;
  }
  void TearDown() override {
    startNpcByConfigFunc = startNpcByConfig;
    stopNpcFunc = stopNpc;
  }
};

TEST_F(ActionTest, StartAndSelectClient) {
  using Action = void (*)(const page::Form&, const state::Config&, page::PageData&);
  struct Case {
    const char* name;
    Action action;
    std::vector<std::pair<std::string, std::string>> form;
    bool loggedIn;
    std::string storedClient;
    std::optional<std::string> connectError;
    std::string message;
    std::string messageType;
    bool connects;
    std::string client;      // ClientID handed to the connect
    bool autoStart = false;  // and its flags
    bool autoDaemon = false;
    base::ErrorKind errorKind = base::ErrorKind::text;
  };
  constexpr char kPartial[] = "已启动 1/2 个节点：10.0.0.6:1: 节点进程启动后退出: 10.0.0.6:1";
  const Case cases[] = {
      {"start, not logged in", actionStart, {{"client_id", "1"}}, false, "7", {}, "登录信息已失效，请重新登录", "error", false, ""},
      {"select, not logged in", actionSelectClient, {{"client_id", "1"}}, false, "7", {}, "登录信息已失效，请重新登录", "error", false, ""},
      {"start with form client", actionStart, {{"client_id", " 42 "}, {"auto_start", "1"}}, true, "7", {}, "连接已启动并同步", "", true, "42", true, false},
      {"start with stored client", actionStart, {{"client_id", " "}, {"auto_daemon", "on"}}, true, "7", {}, "连接已启动并同步", "", true, "7", false, true},
      {"start, empty flag values", actionStart, {{"auto_start", ""}, {"auto_daemon", ""}}, true, "7", {}, "连接已启动并同步", "", true, "7", false, false},
      {"start without any client", actionStart, {}, true, "", {}, "请选择要连接的子客户端", "error", false, ""},
      {"start fails", actionStart, {{"client_id", "9"}}, true, "", "API 未返回可用节点", "启动失败：API 未返回可用节点", "error", true, "9"},
      {"select with empty client", actionSelectClient, {{"client_id", ""}}, true, "7", {}, "客户端已切换", "", true, ""},
      {"select with client", actionSelectClient, {{"client_id", " 8 "}, {"auto_start", "x"}, {"auto_daemon", "x"}}, true, "7", {}, "客户端已切换", "", true, "8", true, true},
      {"select fails", actionSelectClient, {{"client_id", "8"}}, true, "7", "x", "切换客户端失败：x", "error", true, "8"},
      {"start, some nodes down", actionStart, {}, true, "7", kPartial, kPartial, "error", true, "7", false, false, base::ErrorKind::partialStart},
      {"select, some nodes down", actionSelectClient, {{"client_id", "8"}}, true, "7", kPartial, kPartial, "error", true, "8", false, false, base::ErrorKind::partialStart},
      {"start overtaken by a stop", actionStart, {}, true, "7", "连接已被停止", "连接已被停止", "error", true, "7", false, false, base::ErrorKind::stoppedMeanwhile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_recorded = {};
    g_recorded.fail = c.connectError;
    g_recorded.failKind = c.errorKind;
    page::Form form;
    for (const auto& [k, v] : c.form) form.add(k, v);
    state::Config cfg;
    cfg.Username = c.loggedIn ? "user" : "";
    cfg.Password = "secret";
    cfg.ClientID = c.storedClient;
    cfg.Server = "10.0.0.5:1";
    cfg.VerifyKey = "key";
    cfg.RememberPassword = false;
    page::PageData page;
    c.action(form, cfg, page);
    EXPECT_EQ(page.Message, c.message);
    EXPECT_EQ(page.MessageType, c.messageType);
    ASSERT_EQ(g_recorded.connects, c.connects ? 1 : 0);
    if (!c.connects) continue;
    state::Config want = cfg;
    want.ClientID = c.client;
    want.AutoStart = c.autoStart;
    want.AutoDaemon = c.autoDaemon;
    EXPECT_EQ(g_recorded.cfg, want);
  }
  // Without a stored password.
  g_recorded = {};
  page::PageData page;
  state::Config cfg;
  cfg.Username = "user";
  cfg.ClientID = "7";
  actionStart(page::Form{}, cfg, page);
  EXPECT_EQ(page.Message, "登录信息已失效，请重新登录");
  EXPECT_EQ(g_recorded.connects, 0);
}

TEST_F(ActionTest, StopNeedsNoAccountAndAlwaysReportsStopped) {
  page::PageData page;
  page.MessageType = "error";
  actionStop(page::Form{}, state::Config{}, page);
  EXPECT_EQ(g_recorded.stops, 1);
  EXPECT_EQ(page.Message, "客户端已停止");
  EXPECT_EQ(page.MessageType, "");

  // Stopped all the same, but the mark that keeps it stopped is missing.
  g_recorded.stopResult = std::unexpected(base::errnoError("open", "/var/auto_start_disabled", ENOSPC));
  actionStop(page::Form{}, state::Config{}, page);
  EXPECT_EQ(g_recorded.stops, 2);
  EXPECT_EQ(page.Message, "已停止，但未能保存停止状态：open /var/auto_start_disabled: No space left on device");
  EXPECT_EQ(page.MessageType, "error");
}

TEST_F(ConnectionTest, StatusFollowsTheRunningClients) {
  page::PageData page;
  fillStatus(page);
  EXPECT_EQ(page.Status, "未连接");
  startRecordedClient("10.0.0.5:1", "npc_10_0_0_5_1.pid");
  fillStatus(page);
  EXPECT_EQ(page.Status, "已连接");
}

TEST_F(ConnectionTest, StopActionWithNothingRunning) {
  writeText(paths_.varDir + "/connect_time", "2024-03-05 07:08:09\n");
  page::PageData page;
  actionStop(page::Form{}, state::Config{}, page);
  EXPECT_EQ(page.Message, "客户端已停止");
  EXPECT_TRUE(exists(paths_.varDir + "/disconnect_time"));
  EXPECT_FALSE(exists(paths_.varDir + "/connect_time"));
}

// A box is saved when it is ticked, with nothing else of the record
// touched, and only for the account that is stored.
TEST_F(ConnectionTest, SaveSettingsStoresTheTwoBoxesAlone) {
  state::Config stored;
  stored.Username = "user";
  stored.Password = "secret";
  stored.ClientID = "7";
  stored.Server = "10.0.0.5:1";
  stored.VerifyKey = "key";
  stored.AutoStart = true;
  stored.AutoDaemon = true;
  ASSERT_TRUE(state::saveConfig(stored));
  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    bool autoStart, autoDaemon;
  } cases[] = {{{{"auto_start", "1"}}, true, false}, {{}, false, false}, {{{"auto_daemon", "1"}}, false, true},
               {{{"auto_start", "1"}, {"auto_daemon", "1"}}, true, true}};
  for (const Case& c : cases) {
    page::Form form;
    for (const auto& [k, v] : c.form) form.add(k, v);
    page::PageData page;
    actionSaveSettings(form, state::loadConfig(), page);
    EXPECT_EQ(page.Message, "已保存");
    EXPECT_EQ(page.MessageType, "");
    state::Config want = stored;
    want.AutoStart = c.autoStart;
    want.AutoDaemon = c.autoDaemon;
    EXPECT_EQ(state::loadConfig(), want);
  }
  // Another account signed in meanwhile: nothing of it changes.
  state::Config other = stored;
  other.Username = "someone else";
  page::PageData page;
  actionSaveSettings(page::Form{}, other, page);
  EXPECT_EQ(page.MessageType, "error");
  EXPECT_TRUE(state::loadConfig().AutoStart);
  // Logged out: nothing to save.
  actionSaveSettings(page::Form{}, state::Config{}, page);
  EXPECT_EQ(page.Message, "登录信息已失效，请重新登录");
}

}  // namespace
}  // namespace tunnel
