// The page's node rows from outside: the built program, run as CGI, reports
// each recorded client's own link; its status badge keeps saying whether a
// client runs, in the colour of how many rows are up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "cgi_process.h"
#include "reserved_port.h"
#include "service/test_server.h"
#include "spawn_group.h"
#include "target_command.h"

extern char** environ;

namespace {

class LinkStateProcess : public testutil::CgiProcessTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(installDir() + "/bin");
    std::filesystem::create_directories(varDir() + "/npc_pids");
    // Our own file, not a link to the shared one: a stop ends every process
    // of the install's bin/npc, and tests run side by side.
    std::error_code ec;
    std::filesystem::create_hard_link(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc", ec);
    if (ec) std::filesystem::copy_file(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc");
  }

  void TearDown() override {
    // Each client leads its own process group; the group goes as a whole.
    for (pid_t pid : clients_) ::kill(-pid, SIGKILL);
    for (pid_t pid : clients_) ::waitpid(pid, nullptr, 0);
    for (int fd : listeners_) ::close(fd);
  }

  int listenLoopback(int& port) {
    const int fd = service::testing::bindLoopback(port);
    if (fd >= 0) listeners_.push_back(fd);
    return fd;
  }

  // The port stays reserved: the client keeps dialling it, and it must be
  // refused rather than meet some other test's listener.
  void closeListener(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    std::erase(listeners_, fd);
    ::close(fd);
    if (named) reserved_.emplace_back(ntohs(addr.sin_port));
  }

  // A client as an earlier request would have left it: the install's npc
  // for the node, in its own process group, recorded in its pid file.
  pid_t startClient(const std::string& node, const std::string& token) {
    std::vector<std::string> args = {installDir() + "/bin/npc", "-server=" + node, "-vkey=test-key", "-type=tcp"};
    handTreeToAppUser();
    const pid_t pid = testutil::spawnInOwnGroup(args, testutil::As::appUser);
    if (pid <= 0) {
      ADD_FAILURE() << "cannot start the fake npc";
      return -1;
    }
    clients_.push_back(pid);
    testutil::writeFile(varDir() + "/npc_pids/npc_" + token + ".pid", std::to_string(pid) + "\n");
    return pid;
  }

  void stopClient(pid_t pid) {
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::erase(clients_, pid);
  }

  // The page once it shows every wanted fragment (the clients connect and
  // notice a drop on their own time), or the last page seen.
  // Until the rows show every fragment (and the raw page rawFragment too),
  // within a generous bound.
  std::string pageShowing(const std::vector<std::string>& fragments, const std::string& rawFragment = {}) {
    std::string body;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      raw_ = get().body;
      body = withoutRtt(raw_);
      bool all = raw_.find(rawFragment) != std::string::npos;
      for (const std::string& f : fragments) all = all && body.find(f) != std::string::npos;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return body;
  }

  // The rows without an up node's round trip, whose figure the machine's
  // load decides.
  static std::string withoutRtt(std::string body) {
    const std::string open = "<span class=\"link-rtt\">";
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
      const std::size_t end = body.find("</span>", at);
      if (end == std::string::npos) break;
      body.erase(at, end + 7 - at);
    }
    return body;
  }

  static std::string row(const std::string& node, const std::string& link, const std::string& label) {
    return "<li class=\"link-row\" data-node=\"" + node + "\" data-link=\"" + link + "\"><span class=\"node\">" +
           node + "</span><span class=\"link " + link + "\">" + label + "</span></li>";
  }

  std::string raw_;  // the last page seen, as it came
  std::vector<pid_t> clients_;
  std::vector<int> listeners_;
  std::vector<testutil::ReservedPort> reserved_;
};

TEST_F(LinkStateProcess, RowsFollowEachClientsConnection) {
  int heldPort = 0;
  int held = listenLoopback(heldPort);
  const testutil::ReservedPort refusing;
  const int refusedPort = refusing.port();
  const std::string heldNode = "127.0.0.1:" + std::to_string(heldPort);
  const std::string refusedNode = refusing.address();
  // Logged in without a stored password: the page asks no service.
  testutil::writeFile(configFile(), R"({"username":"demo","password":"","client_id":"101","server":")" + heldNode +
                                        R"(","verify_key":"test-key"})");

  std::string page = get().body;
  ASSERT_NE(page.find("<h2>连接状态</h2>"), std::string::npos) << page;
  EXPECT_EQ(page.find("id=\"linkSummary\""), std::string::npos) << "no tunnel recorded, no rows";

  pid_t heldClient = startClient(heldNode, "127_0_0_1_" + std::to_string(heldPort));
  startClient(refusedNode, "127_0_0_1_" + std::to_string(refusedPort));
  // qemu-user relays no socket diagnostics, which alone tell a round trip.
  const bool rttKnown = !testutil::underEmulation();
  page = pageShowing({"1/2 个节点在线", row(heldNode, "up", "在线"), row(refusedNode, "connecting", "连接中")},
                     rttKnown ? heldNode + "</span><span class=\"link-rtt\">延迟 " : std::string());
  EXPECT_NE(page.find("<div id=\"linkSummary\" class=\"link-summary\">1/2 个节点在线</div>"), std::string::npos)
      << page;
  EXPECT_NE(page.find(row(heldNode, "up", "在线")), std::string::npos);
  EXPECT_NE(page.find(row(refusedNode, "connecting", "连接中")), std::string::npos);
  // Only the up node's row tells a round trip.
  if (rttKnown) {
    EXPECT_NE(raw_.find(heldNode + "</span><span class=\"link-rtt\">延迟 "), std::string::npos) << raw_;
  }
  EXPECT_EQ(raw_.find(refusedNode + "</span><span class=\"link-rtt\">"), std::string::npos) << raw_;
  // The badge still says a client runs, in the tone of the rows.
  EXPECT_NE(page.find("<span class=\"badge on tone-some\">已连接</span><span id=\"statusNote\" class=\"status-note\" "
                      "role=\"status\">部分节点在线</span>"),
            std::string::npos);

  // The node drops its client and refuses it from then on.
  closeListener(held);
  page = pageShowing({"0/2 个节点在线", row(heldNode, "connecting", "连接中")});
  EXPECT_NE(page.find(row(heldNode, "connecting", "连接中")), std::string::npos) << page;
  // A client runs, but the badge's word goes by the nodes: none is up.
  EXPECT_NE(page.find("<span class=\"badge on tone-none\">连接异常</span><span id=\"statusNote\" class=\"status-note\" "
                      "role=\"status\">节点均未连上</span>"),
            std::string::npos);

  // Its client stops; the pid file stays, and the row keeps the node's
  // address, known from the stored primary node.
  stopClient(heldClient);
  page = pageShowing({row(heldNode, "down", "未运行")});
  EXPECT_NE(page.find(row(heldNode, "down", "未运行")), std::string::npos) << page;
  EXPECT_NE(page.find("0/2 个节点在线"), std::string::npos);
}

}  // namespace
