// The stand-in service in front of nodes that someone else serves (the real
// tunnel servers of the real-tunnel tests): it names them and their key in
// the account, answers on none of their ports, and hands out a new key when
// told to, as the service does when it changes an account's key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/login.h"
#include "cgi_process.h"
#include "reserved_port.h"
#include "runtime/paths.h"
#include "spawn_group.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

bool connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(StandinRealNodes, NamesTheGivenNodesAndKeyAndChangesTheKeyOnRequest) {
  testutil::TempDir dir;
  // Ports nothing listens on, held so that no other test's listener takes
  // one before the stand-in is looked at.
  const testutil::ReservedPort nodeA, nodeB;
  const int a = nodeA.port();
  const int b = nodeB.port();
  const std::vector<std::string> nodes = {nodeA.address(), nodeB.address()};
  const std::string out = dir.file("standin.out");
  const pid_t standin = testutil::spawnInOwnGroup(
      {"/bin/sh", "-c",
       "exec '" QUORVELAN_STANDIN "' --port 0 --node-addrs " + nodes[0] + "," + nodes[1] +
           " --key first-key.1 > '" + out + "'"});
  ASSERT_GT(standin, 0);
  struct End {
    pid_t pid;
    ~End() {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } end{standin};
  std::string text;
  for (int i = 0; i < 1200 && text.find("\nnodes ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    text = testutil::readFile(out);
  }
  ASSERT_NE(text.find("\nnodes " + nodes[0] + "," + nodes[1] + "\n"), std::string::npos) << text;
  const int port = std::stoi(text);

  ::setenv("NO_PROXY", "*", 1);
  runtime::setAPIBasesForTest({"http://127.0.0.1:" + std::to_string(port)});
  state::Config cfg;
  cfg.Username = "demo";
  cfg.Password = "demo123";
  base::Result<service::ServerList> list = service::fetchSmartDnsServerList(cfg);
  ASSERT_TRUE(list) << ::testing::PrintToString(list.error());
  EXPECT_EQ(list->nodes, nodes);
  EXPECT_EQ(list->response.Primary, nodes[0]);
  EXPECT_EQ(list->key, "first-key.1");
  EXPECT_FALSE(connects(a)) << "the stand-in must leave the node's port to its server";
  EXPECT_FALSE(connects(b));

  httplib::Client control("127.0.0.1", port);
  httplib::Result refused = control.Post("/control/key", "bad key\"", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  httplib::Result changed = control.Post("/control/key", "second_key-2", "text/plain");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->body, R"({"status":1,"msg":"ok"})");
  list = service::fetchSmartDnsServerList(cfg);
  ASSERT_TRUE(list) << ::testing::PrintToString(list.error());
  EXPECT_EQ(list->key, "second_key-2");
  EXPECT_EQ(list->nodes, nodes);
  runtime::setAPIBasesForTest({});
}

// Tests give the real client loopback literals only.
TEST(StandinRealNodes, RefusesNodesOffLoopbackAndKeysThatAreNotPlain) {
  const std::vector<std::vector<std::string>> refused = {
      {"--node-addrs", "10.0.0.1:8024"}, {"--node-addrs", "localhost:8024"}, {"--node-addrs", "127.0.0.1"},
      {"--node-addrs", "127.0.0.1:8024,"}, {"--key", ""}, {"--key", "a b"}};
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const testutil::CgiAnswer a = testutil::runProcess(QUORVELAN_STANDIN, args, {}, "", 30s);
    EXPECT_EQ(a.exitStatus, 2) << a.err;
  }
}

}  // namespace
