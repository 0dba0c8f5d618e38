#include "diagnostic/dns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "build_settings.h"
#include "diagnostic/executable.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "tunnel/proc_unix.h"

namespace diagnostic {
namespace {

std::string& resolvConfPath() {
  static std::string path = settings::kResolvConf;
  return path;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next field of a line, or empty at its end.
std::string_view nextField(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && isSpace(line[pos])) ++pos;
  std::size_t start = pos;
  while (pos < line.size() && !isSpace(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

struct RunResult {
  bool ok = false;
  std::string output;
};

// Runs argv[0] (searched in PATH) with the children's environment, an empty
// standard input and standard output and error in one pipe, and waits for it
// without a time limit of its own. A command that cannot be started reports
// why in its output, since it had no chance to write anything itself.
RunResult runCommand(const std::vector<std::string>& args) {
  RunResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  tunnel::closeInheritedDescriptors(&actions);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Run as root when we are root: it gets only the allow-listed variables.
  tunnel::ChildEnvironment env;
  int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    result.output = args[0] + ": " + std::strerror(err);
    return result;
  }

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

bool dnsContentConfigured(std::string_view text) {
  bool first = false;
  bool second = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t pos = 0;
    if (nextField(line, pos) != "nameserver") continue;
    std::string_view server = nextField(line, pos);
    if (server == "223.5.5.5") {
      first = true;
    } else if (server == "223.6.6.6") {
      second = true;
    }
  }
  return first && second;
}

std::string readDNSConfig() {
  base::Result<std::string> text = base::readFile(resolvConfPath());
  return text ? std::move(*text) : std::string();
}

void setResolvConfPathForTest(std::string path) { resolvConfPath() = std::move(path); }

base::Status configureAliDNS() {
  if (dnsContentConfigured(readDNSConfig())) return {};

  std::string helper = base::joinPath({runtime::paths().installDir, "bin", "config_dns.sh"});
  if (!isExecutableFile(helper)) return base::fail("DNS 配置助手不存在，请重新安装最新版客户端");

  // "-n": sudo must fail at once rather than wait for a password nobody can
  // type; the password-less rule for exactly this path is set up at install.
  std::vector<std::string> command;
  if (::geteuid() == 0) {
    command = {helper};
  } else {
    command = {"sudo", "-n", helper};
  }
  RunResult run = runCommand(command);
  if (!run.ok) return base::fail("DNS 配置失败: " + std::string(base::trim(run.output)));

  if (dnsContentConfigured(readDNSConfig())) return {};
  return base::fail("DNS 命令已执行，但系统配置校验失败");
}

void actionConfigDNS(const page::Form&, const state::Config&, page::PageData& page) {
  // Read once more before the switch, which reads it too: the owner's line
  // tells a change from a file that named the two servers already.
  const bool already = dnsContentConfigured(readDNSConfig());
  base::Status st = configureAliDNS();
  if (st) {
    runtime::writeActivity(already ? "系统 DNS 已是 223.5.5.5、223.6.6.6，无需修改"
                                   : "已将系统 DNS 改为 223.5.5.5、223.6.6.6");
    page.Message = "DNS 配置完成";
    page.MessageType.clear();
  } else {
    runtime::writeActivity("修改系统 DNS 失败", st.error().text());
    page.Message = st.error().text();
    page.MessageType = "error";
  }
}

}  // namespace diagnostic
