// The program against the real tunnel client and server (the shared folder
// real-tunnel: bin/npc, bin/nps, start-nps.sh), from outside: a test install
// whose bin/npc is a copy of the real client, real servers on loopback
// started with start-nps.sh, the stand-in service handing out their
// addresses and key, the supervisor started by the program's own login, and
// the program asked as CGI the way the page asks it.
//
//   class MyCase : public realtunnel::RealTunnelTest {};
//   TEST_F(MyCase, ...) {
//     realtunnel::RealServer& server = addServer(key);
//     startStandin(key);
//     login();
//     EXPECT_TRUE(waitFor(60s, [&] { return nodeUp(server.address()); }));
//   }
//
// Where the folder is: QUORVELAN_REAL_TUNNEL, or else ../shared/real-tunnel
// beside the source tree. Without it every case skips and says why.
// Everything listens on 127.0.0.1; every server, client, supervisor and
// stand-in a case started ends with the case, by its process group.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cgi_process.h"
#include "spawn_group.h"
#include "temp_dir.h"

namespace realtunnel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The shared folder with the real client and server.
inline std::string tunnelFolder() {
  if (const char* set = std::getenv("QUORVELAN_REAL_TUNNEL"); set != nullptr && *set != '\0') return set;
  return fs::path(QUORVELAN_SOURCE_DIR).parent_path().string() + "/shared/real-tunnel";
}

// Why this layer cannot run here, or empty.
inline std::string whyNotRunnable() {
  const std::string folder = tunnelFolder();
  for (const char* part : {"bin/npc", "bin/nps", "start-nps.sh"}) {
    if (!testutil::exists(folder + "/" + part)) {
      return "the real tunnel client and server are not here (" + folder + "/" + part +
             " is missing; QUORVELAN_REAL_TUNNEL names another folder): this layer needs them";
    }
  }
  if (!testutil::isTargetExecutable(folder + "/bin/npc")) {
    return folder + "/bin/npc is built for another machine than these tests";
  }
  return {};
}

inline std::string randomHex(std::size_t n) {
  static std::mt19937_64 rng(std::random_device{}());
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rng() % 16];
  return out;
}

// A key of its own per use, so that finding it in a text proves a leak.
inline std::string freshKey(std::string_view what) { return "qv" + std::string(what) + randomHex(16); }

// Whether 127.0.0.1:port can be listened on now.
inline bool portFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port below the kernel's range for outgoing connections (whose source
// ports could take it between the choice and the use), with the next one
// free as well (a server's management page takes it). Side-by-side cases
// choose at random; a start that finds its port taken chooses again.
inline int choosePortPair() {
  static std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    const int port = 20000 + static_cast<int>(rng() % 12000);
    if (portFree(port) && portFree(port + 1)) return port;
  }
  ADD_FAILURE() << "no free pair of loopback ports";
  return 0;
}

inline bool liveNotZombie(pid_t pid) {
  const std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Live processes whose executable is this file.
inline std::vector<pid_t> processesOf(const std::string& executable) {
  std::vector<pid_t> found;
  std::error_code ec;
  fs::path want = fs::canonical(executable, ec);
  // A tree removed under the test leaves its processes running a
  // "(deleted)" executable: they are still this case's to end.
  if (ec) want = fs::absolute(executable, ec).lexically_normal();
  const std::string deleted = want.string() + " (deleted)";
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 1 || *end != '\0') continue;
    std::error_code linkError;
    const fs::path link = fs::read_symlink("/proc/" + std::string(e->d_name) + "/exe", linkError);
    if (link != want && link.string() != deleted) continue;
    if (liveNotZombie(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return found;
}

// The processes this test started and that ended since: orphans come back
// to the test (a child subreaper), so nothing lingers as a zombie.
inline void reap() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Waits for done() with a generous bound, checking every `every`; answers
// how long it took, or nothing when the bound passed first.
inline std::optional<Clock::duration> waitFor(Clock::duration limit, const std::function<bool()>& done,
                                              Clock::duration every = 1s) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    reap();
    if (done()) return Clock::now() - start;
    if (Clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(every);
  }
}

inline std::string seconds(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
  return buf;
}

// One real server, started with start-nps.sh in a folder of the test's own.
// Its port is chosen on the first start and kept by later ones, as a node's
// address is.
class RealServer {
 public:
  RealServer(std::string runDir, std::string key, std::vector<std::string> tunnels)
      : runDir_(std::move(runDir)), key_(std::move(key)), tunnels_(std::move(tunnels)) {}
  ~RealServer() { kill(SIGKILL); }
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& key() const { return key_; }
  std::string output() const { return testutil::readFile(runDir_ + "/nps.out"); }

  // Starts it (again, with `key` when given); false when it did not listen.
  bool start(std::optional<std::string> key = std::nullopt) {
    if (key) key_ = *key;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const bool chosen = port_ != 0;
      if (!chosen) port_ = choosePortPair();
      std::vector<std::string> args = {tunnelFolder() + "/start-nps.sh", runDir_, std::to_string(port_), key_};
      args.insert(args.end(), tunnels_.begin(), tunnels_.end());
      const testutil::CgiAnswer run =
          testutil::runProcess("/bin/bash", args, {"PATH=/usr/local/bin:/usr/bin:/bin"}, "", 60s);
      if (run.exitStatus == 0) {
        pgid_ = std::atoi(run.out.c_str());
        if (pgid_ > 0) return true;
      }
      last_ = run.out + run.err;
      if (chosen) break;  // a node keeps its address: no other port will do
      port_ = 0;
    }
    ADD_FAILURE() << "the real server did not start: " << last_;
    return false;
  }

  // SIGTERM to its group, and the wait until it has gone.
  void stop() {
    if (pgid_ <= 0) return;
    ::kill(-pgid_, SIGCONT);
    ::kill(-pgid_, SIGTERM);
    if (!waitFor(20s, [&] { return !liveNotZombie(pgid_); }, 50ms)) kill(SIGKILL);
    pgid_ = 0;
  }
  // A server that the kernel still accepts for, and that never answers.
  void freeze() { ::kill(-pgid_, SIGSTOP); }
  void thaw() { ::kill(-pgid_, SIGCONT); }

  void kill(int sig) {
    if (pgid_ <= 0) return;
    ::kill(-pgid_, sig);
    waitFor(10s, [&] { return !liveNotZombie(pgid_); }, 20ms);
    if (sig == SIGKILL) pgid_ = 0;
  }

 private:
  std::string runDir_;
  std::string key_;
  std::vector<std::string> tunnels_;
  int port_ = 0;
  pid_t pgid_ = 0;
  std::string last_;
};

// What the page shows of one node: its row (li.link-row) or its entry in
// the status view.
struct Row {
  std::string node;    // data-node, or the view's "node"
  std::string link;    // data-link: "up", "connecting", "down"
  std::string text;    // the row's whole text (label and reason)
  std::string reason;  // the reason under it, or the view's "reason"
};

// One line of the self-check.
struct DiagLine {
  bool ok = false;
  std::string name;
  std::string detail;
};

// Markup's text: tags dropped, the page's own entities decoded.
inline std::string textOf(std::string_view html) {
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      const std::size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (html[i] == '&') {
      static const std::pair<std::string_view, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
      bool decoded = false;
      for (const auto& [entity, c] : entities) {
        if (html.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out += html[i++];
  }
  return out;
}

// Each piece of html from an occurrence of `open` to the next `close`.
inline std::vector<std::string> pieces(std::string_view html, std::string_view open, std::string_view close) {
  std::vector<std::string> out;
  for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + 1)) {
    const std::size_t end = html.find(close, at);
    if (end == std::string_view::npos) break;
    out.emplace_back(html.substr(at, end + close.size() - at));
  }
  return out;
}

inline std::string attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key.size();
  const std::size_t to = tag.find('"', from);
  return to == std::string_view::npos ? std::string() : textOf(tag.substr(from, to - from));
}

inline std::vector<Row> pageRows(std::string_view html) {
  std::vector<Row> rows;
  for (const std::string& li : pieces(html, "<li class=\"link-row\"", "</li>")) {
    Row row;
    const std::string tag = li.substr(0, li.find('>'));
    row.node = attribute(tag, "data-node");
    row.link = attribute(tag, "data-link");
    row.text = textOf(li);
    for (const std::string& r : pieces(li, "<div class=\"link-reason\">", "</div>")) row.reason = textOf(r);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The status line: the badge, the line beside it and any note after them.
inline std::string badgeText(std::string_view html) {
  const std::vector<std::string> line = pieces(html, "<span class=\"status-line\">", "</div>");
  return line.empty() ? std::string() : textOf(line.front());
}

// <div class="diag ok|fail"><div>✅ NAME</div><div class="detail">TEXT</div>
inline std::vector<DiagLine> diagLines(std::string_view html) {
  std::vector<DiagLine> lines;
  constexpr std::string_view open = "<div class=\"diag ";
  constexpr std::string_view detail = "<div class=\"detail\">";
  for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + 1)) {
    const std::size_t headFrom = html.find('>', at);
    const std::size_t detailAt = html.find(detail, at);
    if (headFrom == std::string_view::npos || detailAt == std::string_view::npos) break;
    const std::size_t detailTo = html.find("</div>", detailAt);
    if (detailTo == std::string_view::npos) break;
    DiagLine line;
    line.ok = html.substr(at, open.size() + 3) == std::string(open) + "ok\"";
    std::string head = textOf(html.substr(headFrom + 1, detailAt - headFrom - 1));
    for (std::string_view icon : {"✅ ", "❌ "}) {
      if (head.starts_with(icon)) head.erase(0, icon.size());
    }
    line.name = head;
    line.detail = textOf(html.substr(detailAt + detail.size(), detailTo - detailAt - detail.size()));
    while (!line.detail.empty() && line.detail.back() == ' ') line.detail.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The node's session line of the self-check: a line about the node other
// than its port check (whose name is the bare address).
inline std::vector<DiagLine> sessionLines(const std::vector<DiagLine>& lines, const std::string& node) {
  std::vector<DiagLine> out;
  for (const DiagLine& l : lines) {
    if (l.name == node) continue;
    if (l.name.find(node) != std::string::npos || l.detail.find(node) != std::string::npos) out.push_back(l);
  }
  return out;
}

inline std::string describe(const std::vector<DiagLine>& lines) {
  std::string out;
  for (const DiagLine& l : lines) out += std::string(l.ok ? "✅ " : "❌ ") + l.name + " — " + l.detail + "\n";
  return out;
}

// Why a reason shown under a row is not one an owner can read, or empty:
// it must be "<a Chinese sentence>：<the cause, cleaned>", without a
// terminal escape (raw or drawn as ␛) and without any of the secrets.
inline std::string unreadable(const std::string& reason, const std::vector<std::string>& secrets) {
  if (reason.empty()) return "no reason";
  if (reason.find('\x1b') != std::string::npos) return "an escape byte";
  if (reason.find("\xe2\x90\x9b") != std::string::npos) return "an escape drawn as ␛";
  if (reason.find("[0m") != std::string::npos || reason.find("[1;3") != std::string::npos) return "a colour code";
  for (const std::string& s : secrets) {
    if (!s.empty() && reason.find(s) != std::string::npos) return "a key (" + s + ")";
  }
  const std::size_t colon = reason.find("：");
  if (colon == std::string::npos) return "no \"<sentence>：<cause>\"";
  const std::string sentence = reason.substr(0, colon);
  // Three-byte UTF-8 from U+2E80 on: CJK characters and their punctuation.
  auto chineseAt = [&](std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(sentence[i]);
    return i + 2 < sentence.size() && c >= 0xe2 && c < 0xf0 &&
           !(c == 0xe2 && static_cast<unsigned char>(sentence[i + 1]) < 0xba);
  };
  if (sentence.empty() || !chineseAt(0)) return "no Chinese sentence before \"：\"";
  std::size_t chinese = 0;
  for (std::size_t i = 0; i < sentence.size();) {
    if (chineseAt(i)) {
      ++chinese;
      i += 3;
    } else {
      ++i;
    }
  }
  if (chinese < 2) return "no Chinese sentence before \"：\"";
  if (colon + std::string_view("：").size() >= reason.size()) return "no cause after \"：\"";
  return {};
}

// The fixture: a test install with the real client as bin/npc, the
// supervisor and the service script, run by the program's own login.
class RealTunnelTest : public testutil::CgiProcessTest {
 protected:
  void SetUp() override {
    if (const std::string why = whyNotRunnable(); !why.empty()) GTEST_SKIP() << why;
    // The clients and the supervisor outlive the requests that start them;
    // as orphans they come back to this process, which reaps them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    subreaper_ = true;
    startGuard();
    fs::create_directories(installDir() + "/bin");
    fs::create_directories(installDir() + "/scripts");
    // Copies: a stop ends every process of the install's bin/npc, and cases
    // run side by side; the build folder may be out of the user's reach.
    fs::copy_file(tunnelFolder() + "/bin/npc", npc());
    fs::copy_file(QUORVELAN_SUPERVISOR, supervisor());
    fs::copy_file(std::string(QUORVELAN_SOURCE_DIR) + "/scripts/service", installDir() + "/scripts/service");
    for (const std::string& f : {npc(), supervisor(), installDir() + "/scripts/service"}) {
      fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    setEnv("QUORVELAN_SERVICE_SCRIPT", installDir() + "/scripts/service");
    setEnv("NO_PROXY", "*");
    // The supervisor (started by the login) samples every second and looks
    // at the tunnel every 2 s; a reconnect counts once it held for 5 s.
    setEnv("QUORVELAN_SAMPLE_INTERVAL", "1");
    setEnv("QUORVELAN_SUPERVISE_INTERVAL", "2");
    setEnv("QUORVELAN_SUPERVISE_STABLE", "5");
    setEnv("QUORVELAN_SUPERVISE_BACKOFF_MAX", "10");
  }

  void TearDown() override {
    endEverything();
    if (guardPipe_ >= 0) {
      ::close(guardPipe_);
      ::waitpid(guard_, nullptr, 0);
    }
    if (subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // A process of its own that ends whatever this case started once this
  // process has gone, however it went (a crash, ctest's time limit): it
  // waits for the end of a pipe that only this process holds open.
  void startGuard() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setpgid(0, 0);
      ::close(fds[1]);
      char byte;
      while (::read(fds[0], &byte, 1) != 0 && errno == EINTR) {
      }
      sweep();
      ::_exit(0);
    }
    ::close(fds[0]);
    guardPipe_ = fds[1];
    guard_ = pid;
  }

  // Everything of this case by the files that name it: supervisors,
  // clients, servers, the stand-in.
  void sweep() const {
    for (int round = 0; round < 3; ++round) {
      if (const pid_t pid = supervisorPid(); pid > 0) ::kill(-pid, SIGKILL);
      for (const std::string& exe : {supervisor(), npc()}) {
        for (pid_t pid : processesOf(exe)) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
        }
      }
      for (int i = 0; i < 16; ++i) {
        const pid_t pgid = std::atoi(testutil::readFile(dir().file("nps-" + std::to_string(i) + "/nps.pid")).c_str());
        if (pgid > 0) ::kill(-pgid, SIGKILL);
      }
      if (const pid_t standin = std::atoi(testutil::readFile(dir().file("standin.pid")).c_str()); standin > 0) {
        ::kill(-standin, SIGKILL);
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Supervisors first, so that none starts a client after the search.
  void endEverything() {
    for (int round = 0; round < 3; ++round) {
      if (const pid_t pid = supervisorPid(); pid > 0) ::kill(-pid, SIGKILL);
      for (pid_t pid : processesOf(supervisor())) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
      for (pid_t pid : processesOf(npc())) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(50ms);
      reap();
    }
    servers_.clear();
    if (standin_ > 0) {
      ::kill(-standin_, SIGKILL);
      ::waitpid(standin_, nullptr, 0);
      standin_ = 0;
    }
    reap();
  }

  // The recorded supervisor, or 0.
  pid_t supervisorPid() const { return static_cast<pid_t>(std::atoi(testutil::readFile(varDir() + "/supervisor.pid").c_str())); }

  std::string npc() const { return installDir() + "/bin/npc"; }
  std::string supervisor() const { return installDir() + "/bin/quorvelan-supervisor"; }

  // A real server accepting `key`, started; tunnels as start-nps.sh takes them.
  RealServer& addServer(const std::string& key, std::vector<std::string> tunnels = {}) {
    servers_.push_back(std::make_unique<RealServer>(dir().file("nps-" + std::to_string(servers_.size())), key,
                                                    std::move(tunnels)));
    EXPECT_TRUE(servers_.back()->start());
    return *servers_.back();
  }

  std::vector<std::string> nodes() const {
    std::vector<std::string> out;
    for (const auto& s : servers_) out.push_back(s->address());
    return out;
  }

  // The stand-in service, handing out the servers as the account's nodes
  // (the first is the primary) and `key` as its key.
  void startStandin(const std::string& key) {
    std::string list;
    for (const std::string& n : nodes()) list += (list.empty() ? "" : ",") + n;
    const std::string out = dir().file("standin.out");
    const std::string script = "exec '" + std::string(QUORVELAN_STANDIN) + "' --port 0 --node-addrs " + list +
                               " --key " + key + " --log '" + dir().file("standin.log") + "' > '" + out + "'";
    standin_ = testutil::spawnInOwnGroup({"/bin/sh", "-c", script});
    ASSERT_GT(standin_, 0);
    testutil::writeFile(dir().file("standin.pid"), std::to_string(standin_) + "\n");
    int port = 0;
    waitFor(20s, [&] {
      const std::string text = testutil::readFile(out);
      if (text.find("\nnodes ") == std::string::npos) return false;
      port = std::atoi(text.c_str());
      return true;
    }, 50ms);
    ASSERT_GT(port, 0) << "the stand-in did not report its port";
    standinPort_ = port;
    setEnv("QUORVELAN_API_BASES", "http://127.0.0.1:" + std::to_string(port));
    // The demo's public addresses name pages this case does not serve; a
    // case that asks them from outside sets its own.
    ASSERT_EQ(standinPost("/control/access", "\n"), R"({"status":1,"msg":"ok"})");
  }

  // POST path on the stand-in; its answer.
  std::string standinPost(const std::string& path, const std::string& body) const {
    httplib::Client client("127.0.0.1", standinPort_);
    client.set_read_timeout(20, 0);
    const httplib::Result res = client.Post(path, body, "text/plain");
    return res ? res->body : "no answer: " + httplib::to_string(res.error());
  }

  // The owner's login with the stand-in's demo account, as the page posts
  // it: the program starts the clients, the service script a supervisor.
  void login() {
    const testutil::CgiAnswer a =
        postForm("action=login&username=demo&password=demo123&remember_password=on&auto_start=on");
    ASSERT_EQ(a.status, 200);
    ASSERT_NE(a.body.find("登录成功"), std::string::npos) << pageMessage(a.body);
  }

  static std::string pageMessage(const std::string& html) {
    const std::vector<std::string> msg = pieces(html, "<div class=\"msg", "</div>");
    return msg.empty() ? "(no message)" : textOf(msg.front());
  }

  nlohmann::json statusView() const {
    const testutil::CgiAnswer a = get("view=status");
    nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      ADD_FAILURE() << "the status view is no JSON: " << a.status << " " << a.body;
      return nlohmann::json::object();
    }
    return j;
  }

  static std::vector<Row> viewRows(const nlohmann::json& view) {
    std::vector<Row> rows;
    if (!view.contains("nodes") || !view["nodes"].is_array()) return rows;
    for (const nlohmann::json& n : view["nodes"]) {
      Row row;
      row.node = n.value("node", "");
      row.link = n.value("link", "");
      row.text = n.value("label", "") + " " + n.value("reason", "");
      row.reason = n.value("reason", "");
      rows.push_back(std::move(row));
    }
    return rows;
  }

  static std::optional<Row> rowOf(const std::vector<Row>& rows, const std::string& node) {
    for (const Row& r : rows) {
      if (r.node == node) return r;
    }
    return std::nullopt;
  }

  // The node reads up in the status view.
  bool viewUp(const std::string& node) const {
    const std::optional<Row> row = rowOf(viewRows(statusView()), node);
    return row && row->link == "up";
  }
  bool pageUp(const std::string& node) const {
    const std::optional<Row> row = rowOf(pageRows(get().body), node);
    return row && row->link == "up";
  }
  // Up in the status view, then in the page's row too.
  bool nodeUp(const std::string& node) const { return viewUp(node) && pageUp(node); }
  // Not up in either.
  bool nodeNotUp(const std::string& node) const { return !viewUp(node) && !pageUp(node); }

  std::vector<DiagLine> selfCheck() const { return diagLines(get("action=diagnose").body); }

  std::string clientLog(const std::string& node) const {
    std::string token;
    for (char c : node) token += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return testutil::readFile(varDir() + "/npc_logs/npc_" + token + ".log");
  }
  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // One figure for the closing note: on the test's output and in its
  // recorded properties.
  void figure(const std::string& name, const std::string& value) {
    std::string shown;
    for (char c : value) shown += c == '\n' ? std::string(" | ") : std::string(1, c);
    if (shown.empty()) shown = "-";
    RecordProperty(name, shown);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::cout << "figure: " << info->name() << ": " << name << ": " << shown << std::endl;
  }
  void selfCheckFigure(const std::string& name) { figure("self-check " + name, describe(selfCheck())); }

  std::vector<std::unique_ptr<RealServer>> servers_;
  pid_t standin_ = 0;
  int standinPort_ = 0;
  bool subreaper_ = false;
  pid_t guard_ = 0;
  int guardPipe_ = -1;
};

}  // namespace realtunnel
