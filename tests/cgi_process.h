// Runs the built executable the way a web server runs it: a CGI/1.1
// environment, the request body on standard input, the answer on standard
// output. Each test gets a fresh install directory of its own.
//
//   class MyTest : public testutil::CgiProcessTest {};
//   TEST_F(MyTest, ShowsThePage) {
//     testutil::CgiAnswer a = get("action=diagnose");
//     EXPECT_EQ(a.status, 200);
//     a = postForm("action=stop");
//     EXPECT_EQ(a.header("Cache-Control"), "no-store");
//     EXPECT_THAT(readLog(), testing::HasSubstr("..."));
//   }
//
// The environment starts empty (nothing of the test runner's leaks in) and
// holds QUORVELAN_INSTALL_DIR=<temp>/install and QUORVELAN_SKIP_PUBLIC_IP=1;
// setEnv/unsetEnv change it for the following runs. The install directory
// exists; its var and conf directories do not until something creates them.
// Run by root, each run first hands the test's directory to the application
// user (app_user.h), whom the executable becomes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_user.h"
#include "target_command.h"
#include "temp_dir.h"

namespace testutil {

// What the process did, and its standard output read as a CGI answer.
struct CgiAnswer {
  int exitStatus = -1;  // -1 when it ended by a signal
  int termSignal = 0;
  bool timedOut = false;
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error

  // Parsed from out. status is 0 when out holds no header block; a header
  // block without a Status line means 200, as for a web server.
  int status = 0;
  std::string statusLine;  // "400 Bad Request"
  std::vector<std::pair<std::string, std::string>> headers;  // without Status
  std::string body;

  // The first header of that name (ignoring case), or empty text.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalsIgnoringCase(n, name)) return v;
    }
    return {};
  }

  static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
};

// Splits a CGI answer into status, headers and body. Lines may end in
// "\r\n" or "\n".
inline void parseCgiAnswer(CgiAnswer& a) {
  std::string_view rest = a.out;
  bool sawHeader = false;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return;  // no end of the header block
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!sawHeader) return;
      a.body = rest;
      if (a.status == 0) a.status = 200;
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    sawHeader = true;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (CgiAnswer::equalsIgnoringCase(name, "Status")) {
      a.statusLine = value;
      a.status = std::atoi(a.statusLine.c_str());
      continue;
    }
    a.headers.emplace_back(std::move(name), std::string(value));
  }
}

// Runs binary with args and exactly the environment env, feeding input to
// its standard input. A process still running after `limit` is killed (a
// guard against a hung test, not a speed check). Output is read until the
// process has exited and its pipes are drained; programs it leaves running
// do not hold the result back.
inline CgiAnswer runProcess(const std::string& binary, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, std::string_view input,
                            std::chrono::seconds limit = std::chrono::seconds(120)) {
  CgiAnswer a;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return a;
  }
  std::vector<std::string> argvText{binary};
  argvText.insert(argvText.end(), args.begin(), args.end());
  argvText = targetCommand(std::move(argvText));
  std::vector<char*> argv;
  for (std::string& s : argvText) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env;
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return a;
  }
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argvText[0].c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  int inFd = in[1];
  int outFd = out[0];
  int errFd = err[0];
  for (int fd : {inFd, outFd, errFd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }

  // The child may leave stdin unread and exit: a write must then fail with
  // EPIPE rather than kill the test binary.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t written = 0;
  bool exited = false;
  int wstatus = 0;
  char buf[65536];
  auto drain = [&](int& fd, std::string& into) {
    while (fd >= 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::close(fd);
        fd = -1;
      }
      return;
    }
  };
  while (outFd >= 0 || errFd >= 0 || !exited) {
    if (!exited && ::waitpid(pid, &wstatus, WNOHANG) == pid) exited = true;
    if (exited) {
      // Whatever the process wrote is in the pipes now; a grandchild that
      // kept them open must not make us wait.
      drain(outFd, a.out);
      drain(errFd, a.err);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      a.timedOut = true;
      ::waitpid(pid, &wstatus, 0);
      exited = true;
      continue;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    ::poll(fds, n, 50);
    if (inFd >= 0) {
      ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    drain(outFd, a.out);
    drain(errFd, a.err);
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) ::close(fd);
  }
  // Discard a SIGPIPE raised by our own write before unblocking it.
  const timespec zero{};
  while (::sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);

  if (WIFEXITED(wstatus)) a.exitStatus = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) a.termSignal = WTERMSIG(wstatus);
  parseCgiAnswer(a);
  return a;
}

// One request as a web server would describe it.
struct CgiCall {
  std::string method = "GET";
  std::string query;
  std::string contentType;
  std::string body;
  // CONTENT_LENGTH; by default the body's size when there is a body.
  std::optional<std::string> contentLength;
  std::vector<std::string> args;
  // false: start outside a web server, without any CGI variable.
  bool cgiEnvironment = true;
  // A program that runs the executable (its path and the arguments follow
  // these), such as /usr/bin/time: a process forked from this test binary
  // would count the test's own memory as the executable's.
  std::vector<std::string> launcher;
  // Run by root: leave the owners of the test's files as the test set them.
  bool keepOwners = false;
  // A run still going after this long is killed (CgiAnswer::timedOut).
  std::chrono::seconds limit{120};
};

class CgiProcessTest : public ::testing::Test {
 protected:
  CgiProcessTest() {
    std::error_code ec;
    std::filesystem::create_directories(installDir(), ec);
    env_["QUORVELAN_INSTALL_DIR"] = installDir();
    env_["QUORVELAN_SKIP_PUBLIC_IP"] = "1";
    env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env_["HOME"] = dir_.path();
    // Sanitizer builds keep their settings in the child.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(name)) env_[name] = v;
    }
  }

  const TempDir& dir() const { return dir_; }
  std::string installDir() const { return dir_.file("install"); }
  std::string varDir() const { return installDir() + "/var"; }
  std::string configFile() const { return installDir() + "/conf/config.json"; }
  std::string logFile() const { return varDir() + "/npc.log"; }
  std::string readLog() const { return readFile(logFile()); }

  void setEnv(const std::string& name, std::string value) { env_[name] = std::move(value); }
  // Another copy of (or link to) the executable for the following runs.
  void setBinary(std::string path) { binary_ = std::move(path); }
  void unsetEnv(const std::string& name) { env_.erase(name); }

  // Run by root: the test's files so far become the application user's.
  void handTreeToAppUser() const { handToAppUser(dir_.path()); }

  CgiAnswer run(const CgiCall& call) const {
    if (!call.keepOwners) handTreeToAppUser();
    std::vector<std::string> env;
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    if (call.cgiEnvironment) {
      const std::string script = "/cgi/ThirdParty/quorvelan/index.cgi";
      env.push_back("GATEWAY_INTERFACE=CGI/1.1");
      env.push_back("REQUEST_METHOD=" + call.method);
      env.push_back("QUERY_STRING=" + call.query);
      if (!call.contentType.empty()) env.push_back("CONTENT_TYPE=" + call.contentType);
      std::string length = call.contentLength.value_or(call.body.empty() ? "" : std::to_string(call.body.size()));
      if (!length.empty()) env.push_back("CONTENT_LENGTH=" + length);
      env.push_back("SERVER_PROTOCOL=HTTP/1.1");
      env.push_back("SERVER_NAME=127.0.0.1");
      env.push_back("SERVER_PORT=8080");
      env.push_back("SCRIPT_NAME=" + script);
      env.push_back("REQUEST_URI=" + script + (call.query.empty() ? "" : "?" + call.query));
      env.push_back("REMOTE_ADDR=127.0.0.1");
      env.push_back("HTTP_HOST=127.0.0.1:8080");
    }
    if (call.launcher.empty()) return runProcess(binary_, call.args, env, call.body, call.limit);
    std::vector<std::string> args(call.launcher.begin() + 1, call.launcher.end());
    std::vector<std::string> command{binary_};
    command.insert(command.end(), call.args.begin(), call.args.end());
    command = targetCommand(std::move(command));
    args.insert(args.end(), command.begin(), command.end());
    return runProcess(call.launcher.front(), args, env, call.body, call.limit);
  }

  CgiAnswer get(std::string query = "") const {
    CgiCall call;
    call.query = std::move(query);
    return run(call);
  }

  CgiAnswer postForm(std::string body, std::string query = "") const {
    CgiCall call;
    call.method = "POST";
    call.contentType = "application/x-www-form-urlencoded";
    call.body = std::move(body);
    call.query = std::move(query);
    return run(call);
  }

  // The executable with arguments and no CGI environment.
  CgiAnswer command(std::vector<std::string> args) const {
    CgiCall call;
    call.args = std::move(args);
    call.cgiEnvironment = false;
    return run(call);
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string binary_ = QUORVELAN_BINARY;
};

}  // namespace testutil
