// A site for process tests of the supervisor: the stand-in service with two
// nodes, the fake client installed as bin/npc, clients started by the test
// as the supervisor would start them, and the supervisor itself. Everything
// started runs in a process group of its own and is ended, group by group,
// with the test.
//
//   class MyTest : public testutil::SupervisedSiteTest {};
//   TEST_F(MyTest, Records) {
//     const int port = startStandin();
//     for (const std::string& node : nodes_) startClient(node);
//     control(port, 0, "down");
//     ...
//   }
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cgi_process.h"
#include "spawn_group.h"

namespace testutil {

class SupervisedSiteTest : public CgiProcessTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(installDir() + "/bin");
    fs::create_directories(varDir() + "/npc_pids");
    std::error_code ec;
    fs::create_hard_link(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc", ec);
    if (ec) fs::copy_file(QUORVELAN_FAKE_NPC, installDir() + "/bin/npc");
  }

  void TearDown() override {
    for (pid_t pid : groups_) ::kill(-pid, SIGKILL);
    for (pid_t pid : groups_) ::waitpid(pid, nullptr, 0);
    // Whatever a supervisor started in groups of their own: clients, drainers.
    for (const char* exe : {"/bin/npc", "/bin/quorvelan-supervisor"}) {
      for (pid_t pid : processesOf(installDir() + exe)) ::kill(pid, SIGKILL);
    }
  }

  // The supervisor as bin/quorvelan-supervisor of the install directory, as
  // the page starts it.
  void installSupervisor() {
    std::error_code ec;
    std::filesystem::copy_file(QUORVELAN_SUPERVISOR, installDir() + "/bin/quorvelan-supervisor", ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  pid_t startGroup(const std::vector<std::string>& argv, As as = As::caller) {
    const pid_t pid = spawnInOwnGroup(argv, as);
    if (pid <= 0) ADD_FAILURE() << "cannot start " << argv[0];
    if (pid > 0) groups_.push_back(pid);
    return pid;
  }
  void endGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(groups_, pid);
  }

  // The stand-in with two nodes; answers its port and fills nodes_.
  int startStandin() {
    using namespace std::chrono_literals;
    const std::string out = dir().file("standin.out");
    const std::string script = "exec '" + std::string(QUORVELAN_STANDIN) + "' --port 0 --node-ports 0,0 --log '" +
                               dir().file("standin.log") + "' > '" + out + "'";
    startGroup({"/bin/sh", "-c", script});
    for (int i = 0; i < 1200; ++i) {
      std::string text = readFile(out);
      const std::size_t nodesAt = text.find("\nnodes ");
      if (nodesAt != std::string::npos && text.find('\n', nodesAt + 1) != std::string::npos) {
        std::string list = text.substr(nodesAt + 7, text.find('\n', nodesAt + 1) - nodesAt - 7);
        nodes_.push_back(list.substr(0, list.find(',')));
        nodes_.push_back(list.substr(list.find(',') + 1));
        return std::stoi(text);
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the stand-in did not report its port";
    return 0;
  }

  // POST <path> with a body on the stand-in, over loopback; the stand-in
  // must take it.
  static void post(int port, const std::string& path, const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buf[512];
    std::string answer;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_NE(answer.find("\"status\":1"), std::string::npos) << answer;
  }
  // POST /control/nodes/<i>/<what>.
  static void control(int port, int node, const std::string& what) {
    post(port, "/control/nodes/" + std::to_string(node) + "/" + what);
  }

  // A client of the node as the application user, recorded in its pid file
  // as the supervisor records its own.
  pid_t startClient(const std::string& node) {
    namespace fs = std::filesystem;
    std::string token;
    for (char c : node) token += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    handTreeToAppUser();
    const pid_t pid =
        startGroup({installDir() + "/bin/npc", "-server=" + node, "-vkey=demo-vkey-0001", "-type=tcp"}, As::appUser);
    writeFile(varDir() + "/npc_pids/npc_" + token + ".pid", std::to_string(pid) + "\n");
    // A client counts as ours once it runs bin/npc with its arguments: the
    // executable link turns during the exec, its command line only a moment
    // later, and a look in between finds no client of that node.
    const fs::path npc = fs::canonical(installDir() + "/bin/npc");
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    EXPECT_TRUE(waitFor([&] {
      std::error_code ec;
      return fs::canonical("/proc/" + std::to_string(pid) + "/exe", ec) == npc &&
             readFile(cmdline).find("-server=" + node) != std::string::npos;
    })) << "the client did not start";
    return pid;
  }

  // Until done() holds, looking every 50 ms; a generous bound, not a time
  // the test expects.
  static bool waitFor(auto done, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    using namespace std::chrono_literals;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::string var(const std::string& name) const { return readFile(varDir() + "/" + name); }

  std::vector<pid_t> groups_;
  std::vector<std::string> nodes_;
};

}  // namespace testutil
