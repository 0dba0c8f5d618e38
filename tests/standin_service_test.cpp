// The stand-in tunnel service that the demo and the browser tests run, driven
// through the program's own API transport.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/api.h"
#include "service/login.h"
#include "runtime/paths.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the stand-in with its log in a fresh directory; SIGTERM on teardown.
class StandinService : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
    log_ = dir_.file("requests.log");

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args = {QUORVELAN_STANDIN, "--port", "0", "--node-ports", "0,0", "--log", log_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0);

    // First line: the port; second: "nodes " and the node addresses.
    FILE* out = ::fdopen(fds[0], "r");
    char line[256];
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    port_ = std::stoi(line);
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    std::string nodes(line);
    ASSERT_EQ(nodes.rfind("nodes ", 0), 0u) << nodes;
    nodes = nodes.substr(6, nodes.find('\n') - 6);
    for (std::size_t comma; (comma = nodes.find(',')) != std::string::npos; nodes.erase(0, comma + 1)) {
      nodes_.push_back(nodes.substr(0, comma));
    }
    nodes_.push_back(nodes);
    std::fclose(out);
    runtime::setAPIBasesForTest({"http://127.0.0.1:" + std::to_string(port_)});
  }

  void TearDown() override {
    runtime::setAPIBasesForTest({});
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
  }

  // Reads the file anew on each call; a log that cannot be opened gives no lines.
  std::vector<std::string> logLines() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  testutil::TempDir dir_;
  std::string log_;
  // Stays -1 when set-up stops before the spawn, so that tear-down signals nothing.
  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<std::string> nodes_;
};

bool tcpConnects(const std::string& address) {
  std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST_F(StandinService, DemoAccount) {
  ASSERT_EQ(nodes_.size(), 2u);
  for (const std::string& node : nodes_) {
    EXPECT_EQ(node.rfind("127.0.0.1:", 0), 0u) << node;
    EXPECT_TRUE(tcpConnects(node)) << node;
  }

  state::Config cfg;
  cfg.Username = "demo";
  cfg.Password = "demo123";
  base::Result<service::ServerList> list = service::fetchSmartDnsServerList(cfg);
  ASSERT_TRUE(list) << ::testing::PrintToString(list.error());
  EXPECT_EQ(list->nodes, nodes_);
  EXPECT_EQ(list->key, "demo-vkey-0001");
  EXPECT_EQ(list->response.Primary, nodes_[0]);
  EXPECT_EQ(service::responseClientID(&list->response), "");
  EXPECT_NE(list->response.Ad.find("http://localhost/"), std::string::npos);
  const std::vector<page::ClientInfo>& clients = list->response.Clients;
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].ClientID(), 101);
  EXPECT_EQ(clients[0].DisplayName(), "家庭 NAS");
  EXPECT_EQ(clients[0].DisplayExpireTime(), "2027-12-31 23:59:59");
  EXPECT_EQ(clients[1].ClientID(), 102);
  EXPECT_EQ(clients[1].DisplayName(), "办公室");
  for (const page::ClientInfo& c : clients) {
    EXPECT_EQ(c.DisplayHostHost().rfind("http://", 0), 0u);
    EXPECT_EQ(c.DisplayHTTPS().rfind("https://", 0), 0u);
  }
}

// The flag of the sub-client a request selects is what a test sets; the
// other keeps its own, and an empty value drops the member.
TEST_F(StandinService, TheSelectedSubClientsFlagIsTheTestsToSet) {
  auto flags = [](std::string_view clientID) {
    base::Result<service::SmartDnsServersResponse> r = service::callAPI("demo", "demo123", clientID);
    std::vector<service::ConnectFlag> out;
    if (!r) return out;
    for (const char* id : {"101", "102"}) {
      const page::ClientInfo* c = service::findClient(*r, id);
      out.push_back(c != nullptr ? service::connectFlag(*c) : service::ConnectFlag::unknown);
    }
    return out;
  };
  using F = service::ConnectFlag;
  EXPECT_EQ(flags(""), (std::vector<F>{F::connected, F::notConnected}));
  httplib::Client control("127.0.0.1", port_);
  struct Case {
    const char* body;
    const char* selected;
    std::vector<F> want;
  };
  const Case cases[] = {
      {"false", "", {F::notConnected, F::notConnected}},
      {"\"YES\"", "102", {F::connected, F::connected}},
      {"[1]", "101", {F::unknown, F::notConnected}},
      {"", "101", {F::unknown, F::notConnected}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    httplib::Result r = control.Post("/control/is-connect", c.body, "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(flags(c.selected), c.want);
  }
  httplib::Result bad = control.Post("/control/is-connect", "\"a\\nb\"", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// A connected socket to the node, or -1.
int connectTo(const std::string& address) {
  std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This connect blocks, so use it on nodes that accept or refuse; attemptWithin is for those that
  // may not answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer hung up within the time given.
// A hang-up reads as the end of the stream, or as a reset when the node
// closed before it had accepted the connection (a loaded machine).
bool hungUpWithin(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  // A reset is reported even though only POLLIN is requested; a timeout returns 0 and counts as
  // still connected.
  if (::poll(&p, 1, millis) != 1) return false;
  const ssize_t n = ::read(fd, &byte, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(StandinService, NodesHoldConnectionsUntilTakenDown) {
  int first = connectTo(nodes_[0]);
  int second = connectTo(nodes_[1]);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_FALSE(hungUpWithin(first, 300)) << "a node holds its clients";

  httplib::Client control("127.0.0.1", port_);
  httplib::Result down = control.Post("/control/nodes/0/down", "", "text/plain");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->body, R"({"status":1,"msg":"ok"})");
  EXPECT_TRUE(hungUpWithin(first, 30000));
  EXPECT_EQ(connectTo(nodes_[0]), -1) << "a node that is down refuses";
  EXPECT_FALSE(hungUpWithin(second, 100)) << "the other node keeps its client";

  httplib::Result up = control.Post("/control/nodes/0/up", "", "text/plain");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, R"({"status":1,"msg":"ok"})");
  int again = connectTo(nodes_[0]);
  EXPECT_GE(again, 0);
  httplib::Result missing = control.Post("/control/nodes/2/down", "", "text/plain");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  for (int fd : {first, second, again}) ::close(fd);
}

// What a connection attempt to the node meets within the time given:
// "connected", "refused", or "no answer".
std::string attemptWithin(const std::string& address, int millis) {
  std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  std::string outcome = "connected";
  // A non-blocking connect normally fails at once with the attempt still in progress; if it
  // succeeds immediately, the outcome stays "connected".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, millis) != 1) {
      // A socket turns writable both on success and on failure, and SO_ERROR tells them apart. Any
      // error counts as "refused", not just ECONNREFUSED.
      outcome = "no answer";
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      outcome = "refused";
    }
  }
  ::close(fd);
  return outcome;
}

TEST_F(StandinService, ASilentNodeLetsAttemptsHangUntilItIsUpAgain) {
  int held = connectTo(nodes_[1]);
  ASSERT_GE(held, 0);
  httplib::Client control("127.0.0.1", port_);
  const std::pair<const char*, const char*> steps[] = {
      {"silent", "no answer"}, {"down", "refused"}, {"silent", "no answer"}, {"up", "connected"}};
  for (const auto& [mode, outcome] : steps) {
    httplib::Result r = control.Post(std::string("/control/nodes/1/") + mode, "", "text/plain");
    ASSERT_TRUE(r) << mode;
    EXPECT_EQ(r->body, R"({"status":1,"msg":"ok"})") << mode;
    EXPECT_EQ(attemptWithin(nodes_[1], 1500), outcome) << mode;
  }
  EXPECT_TRUE(hungUpWithin(held, 30000)) << "a silent node drops the clients it held";
  ::close(held);
}

// What the node answers within the time given, up to the wanted length.
std::string answerWithin(int fd, std::size_t length, int millis) {
  std::string got;
  while (got.size() < length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, millis) != 1) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, length - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool sendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The handshake of the fake client (tools/fake_npc.cpp), spoken by hand.
TEST_F(StandinService, NodesJudgeTheKeyEchoPingsAndFreezeOnRequest) {
  httplib::Client control("127.0.0.1", port_);
  const std::string ok = R"({"status":1,"msg":"ok"})";
  int mux = connectTo(nodes_[0]);
  ASSERT_GE(mux, 0);
  ASSERT_TRUE(sendText(mux, "QVNPC/1 mux demo-vkey-0001\nPING\n"));
  EXPECT_EQ(answerWithin(mux, 8, 30000), "OK\nPING\n") << "the accepted key, and the ping sent back";
  int wrong = connectTo(nodes_[0]);
  ASSERT_GE(wrong, 0);
  ASSERT_TRUE(sendText(wrong, "QVNPC/1 control k\n"));
  EXPECT_EQ(answerWithin(wrong, 8, 30000), "REFUSED\n");
  EXPECT_FALSE(hungUpWithin(wrong, 300)) << "a refused client's connection is held, as the real server holds it";

  httplib::Result refuse = control.Post("/control/nodes/0/refuse-key", "", "text/plain");
  ASSERT_TRUE(refuse);
  EXPECT_EQ(refuse->body, ok);
  int refused = connectTo(nodes_[0]);
  ASSERT_TRUE(sendText(refused, "QVNPC/1 control demo-vkey-0001\n"));
  EXPECT_EQ(answerWithin(refused, 8, 30000), "REFUSED\n") << "every key, once told to refuse";

  httplib::Result freeze = control.Post("/control/nodes/0/freeze", "", "text/plain");
  ASSERT_TRUE(freeze);
  EXPECT_EQ(freeze->body, ok);
  ASSERT_TRUE(sendText(mux, "PING\n"));
  int late = connectTo(nodes_[0]);
  ASSERT_GE(late, 0) << "a frozen node's kernel still completes the handshake";
  ASSERT_TRUE(sendText(late, "QVNPC/1 control demo-vkey-0001\n"));
  EXPECT_EQ(answerWithin(mux, 5, 300), "") << "frozen: no ping answered";
  EXPECT_EQ(answerWithin(late, 3, 300), "") << "frozen: no handshake answered";
  EXPECT_FALSE(hungUpWithin(wrong, 100)) << "frozen: every connection kept";

  httplib::Result up = control.Post("/control/nodes/0/up", "", "text/plain");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, ok);
  EXPECT_EQ(answerWithin(mux, 5, 30000), "PING\n") << "thawed, it answers what waited";
  EXPECT_EQ(answerWithin(late, 3, 30000), "OK\n") << "and accepts the key again";
  int quiet = connectTo(nodes_[1]);
  EXPECT_EQ(answerWithin(quiet, 3, 300), "") << "a connection that says nothing gets nothing";
  for (int fd : {mux, wrong, refused, late, quiet}) ::close(fd);
}

TEST_F(StandinService, RefusalsReportsAndLog) {
  struct Case {
    const char* user;
    const char* password;
    const char* message;
  };
  const Case refusals[] = {{"demo", "demo124", "密码错误"}, {"someone", "demo123", "用户不存在"}};
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.user);
    base::Result<service::SmartDnsServersResponse> got = service::callAPI(c.user, c.password, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::apiCredential);
    EXPECT_EQ(got.error().field(), c.message);
  }

  base::Status posted = service::postNetworkJSON("/client/network/report", R"({"client_id":101})");
  EXPECT_TRUE(posted) << ::testing::PrintToString(posted.error());
  base::Result<std::string> fallback = service::fetchAPIBytes("/api/clientnetwork", {{"client_id", {"101"}}});
  ASSERT_TRUE(fallback) << ::testing::PrintToString(fallback.error());
  EXPECT_EQ(*fallback, R"({"status":1,"msg":"ok"})");

  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("GET\t/api/smartdnsclientservers\t", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("username=demo"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[2], "POST\t/client/network/report\t{\"client_id\":101}");
  EXPECT_EQ(lines[3], "GET\t/api/clientnetwork\tclient_id=101");
}

}  // namespace
