#include "tunnel/service_script.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "runtime/paths.h"
#include "tunnel/proc_unix.h"

namespace tunnel {
namespace {

// A test hook, built on first use so that nothing runs before main.
std::chrono::milliseconds& serviceTimeLimit() {
  static std::chrono::milliseconds limit{std::chrono::seconds(60)};
  return limit;
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

[[nodiscard]] base::Status scriptFailure(std::string_view description, std::string_view output) {
  return base::fail(std::string(description) + ": " + std::string(base::trim(output)));
}

struct ScriptEnd {
  enum class How { exited, timedOut, lost } how = How::exited;
  int status = 0;  // wait status when exited, errno when lost
};

// Waits for both the end of the output and the exit of the script, within
// the time limit.
ScriptEnd collectScript(pid_t pid, int out, std::string& output) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + serviceTimeLimit();
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
  };
  char buf[4096];
  for (bool eof = false; !eof;) {
    int left = msLeft();
    if (left <= 0) return {ScriptEnd::How::timedOut};
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;  // time is checked above; EINTR retries
    ssize_t got = ::read(out, buf, sizeof buf);
    if (got > 0) output.append(buf, static_cast<std::size_t>(got));
    if (got == 0 || (got < 0 && errno != EINTR)) eof = true;
  }
  // The output is closed; the script ends at about the same moment, unless
  // it closed its streams and went on.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return {ScriptEnd::How::exited, status};
    if (r < 0 && errno != EINTR) return {ScriptEnd::How::lost, errno};
    if (msLeft() <= 0) return {ScriptEnd::How::timedOut};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

base::Status invokeService(std::string_view command) {
  const std::string& script = runtime::paths().serviceScript;
  struct stat st{};
  if (script.empty() || ::stat(script.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::fail("服务管理脚本不存在");
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return scriptFailure(std::string("pipe: ") + std::strerror(errno), "");

  std::string cmd(command);
  std::string shell = "/bin/sh";
  char* argv[] = {shell.data(), const_cast<char*>(script.c_str()), cmd.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  closeInheritedDescriptors(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so that a script that overruns its time is killed with
  // everything it started.
  setDetached(&attr);
  pid_t pid = 0;
  ChildEnvironment env;
  int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, env.get());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return scriptFailure("fork/exec " + shell + ": " + std::strerror(rc), "");
  }

  std::string output;
  ScriptEnd end = collectScript(pid, pipeFds[0], output);
  ::close(pipeFds[0]);
  switch (end.how) {
    case ScriptEnd::How::timedOut:
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return scriptFailure("time limit of " + std::to_string(serviceTimeLimit().count()) + " ms exceeded", output);
    case ScriptEnd::How::lost:
      return scriptFailure(std::string("waitpid: ") + std::strerror(end.status), output);
    case ScriptEnd::How::exited:
      break;
  }
  if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) return {};
  return scriptFailure(describeExit(end.status), output);
}

void setServiceTimeLimitForTest(std::chrono::milliseconds limit) { serviceTimeLimit() = limit; }

}  // namespace tunnel
