// Test fixture shared by the tunnel tests: a temporary install and data
// directory per test with bin/npc linked to the fake tunnel client, helpers
// to start clients and other programs, and a tear-down that ends every
// process the test started.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/paths.h"
#include "spawn_group.h"
#include "test_paths.h"

extern char** environ;

namespace tunnel::testing {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string realPathOf(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? std::string() : p.string();
}

inline std::vector<std::string> procArgs(pid_t pid) {
  std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

// Alive and not a zombie.
inline bool liveNotZombie(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A client ended by SIGTERM: the tunnel client (the real one, and the fake
// that keeps its habits) handles it and exits with status 0, and never ends
// by itself, so status 0 is the SIGTERM; one signalled in the moment before
// its handler is in place dies of it. SIGKILL would show as that signal.
inline bool endedBySigterm(int status) {
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = "key-" + std::filesystem::path(root_).filename().string();
    std::filesystem::create_directories(root_ + "/install/bin");
    std::filesystem::create_directories(paths_.varDir);
    // A file of its own, not a link: a client is ours when its executable
    // resolves to bin/npc, and a stop ends every such client, so tests running
    // side by side must not share one.
    std::error_code ec;
    std::filesystem::create_hard_link(QUORVELAN_FAKE_NPC, paths_.npcPath, ec);
    if (ec) std::filesystem::copy_file(QUORVELAN_FAKE_NPC, paths_.npcPath);
    ::unsetenv("QUORVELAN_FAKE_NPC_EXIT_AT_ONCE");
    ::unsetenv("QUORVELAN_FAKE_NPC_ARGS_FILE");
  }

  void TearDown() override {
    ::unsetenv("QUORVELAN_FAKE_NPC_EXIT_AT_ONCE");
    ::unsetenv("QUORVELAN_FAKE_NPC_ARGS_FILE");
    std::vector<pid_t> leftovers = fakeClientsOfThisTest();
    for (pid_t pid : leftovers) ::kill(pid, SIGKILL);
    // Each child leads its own group: killing the group also ends what it
    // started (the other program's sleep), which would otherwise hold the
    // test runner's output open until it ends by itself.
    for (pid_t pgid : groups_) ::kill(-pgid, SIGKILL);
    leftovers.insert(leftovers.end(), children_.begin(), children_.end());
    // Collect them (clients orphaned by a forked request come back to us as
    // subreaper; others are not our children and waitpid just declines),
    // then every zombie left by a test that signalled without waiting.
    for (pid_t pid : leftovers) ::waitpid(pid, nullptr, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Every live fake client whose key contains this test's key, wherever it
  // came from (directly, through startNpc, or from a forked child).
  std::vector<pid_t> fakeClientsOfThisTest() const {
    std::vector<pid_t> found;
    std::string fake = realPathOf(paths_.npcPath);
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return found;
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 1 || *end != '\0') continue;
      if (realPathOf("/proc/" + std::string(e->d_name) + "/exe") != fake) continue;
      if (!liveNotZombie(static_cast<pid_t>(pid))) continue;
      for (const std::string& a : procArgs(static_cast<pid_t>(pid))) {
        if (a.starts_with("-vkey=") && a.find(key_) != std::string::npos) {
          found.push_back(static_cast<pid_t>(pid));
          break;
        }
      }
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    return found;
  }

  // Starts a program (argv[0] is the path) as the leader of a new process
  // group and remembers it for tear-down.
  pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = testutil::spawnInOwnGroup(argv);
    EXPECT_GT(pid, 0) << argv[0];
    if (pid <= 0) return -1;
    children_.push_back(pid);
    groups_.push_back(pid);
    commands_[pid] = testutil::targetCommand(argv);
    return pid;
  }

  // Waits for a child of this test to end and answers its wait status.
  int reap(pid_t pid) {
    std::erase(children_, pid);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status;
  }

  // A fake client started as if by an earlier request, with its pid file.
  pid_t startRecordedClient(const std::string& node, const std::string& pidFileName) {
    pid_t pid = spawn({paths_.npcPath, "-server=" + node, "-vkey=" + key_, "-type=tcp"});
    std::filesystem::create_directories(paths_.pidDir);
    writeText(paths_.pidDir + "/" + pidFileName, std::to_string(pid) + "\n");
    waitUntilExecuted(pid);
    return pid;
  }

  // Some other program: a shell that sleeps, so that its /proc/<pid>/exe is
  // not the tunnel client.
  pid_t startOtherProgram(const std::string& extraArg = "x") {
    pid_t pid = spawn({"/bin/sh", "-c", "sleep 60; :", extraArg});
    waitUntilExecuted(pid);
    return pid;
  }

  // Waits until a child started by spawn() runs the program it was given:
  // its executable link names that program and its command line is the one
  // it was given. Natively posix_spawn returns once the exec is done; under
  // an emulator it returns as soon as the emulator has forked, and until its
  // exec is done the child shows the emulator as its executable and this
  // test's own command line. The two are read one after the other, across
  // the exec, so both are checked. A
  // loaded machine (or the emulator) may take seconds: the bound is
  // generous, and running out of it fails the test here rather than let it
  // go on with a client that nothing will recognise (and so never end).
  void waitUntilExecuted(pid_t pid) {
    const auto command = commands_.find(pid);
    ASSERT_NE(command, commands_.end()) << "process " << pid << " was not started by spawn()";
    const std::vector<std::string>& want = command->second;
    const std::string program = realPathOf(want.front());
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (realPathOf(exe) == program && procArgs(pid) == want) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "process " << pid << " did not start " << program << " within 60 s";
  }

  // Removed after the tear-down has ended the test's processes.
  testutil::TempDir dir_;
  const std::string root_ = dir_.path();
  const runtime::Paths paths_ = testutil::pathsUnder(dir_);
  testutil::ScopedPaths setPaths_{paths_};
  std::string key_;
  std::vector<pid_t> children_;
  std::vector<pid_t> groups_;  // kept after reap(): a group may outlive its leader
  std::map<pid_t, std::vector<std::string>> commands_;  // as each was started, emulator included
};

}  // namespace tunnel::testing
