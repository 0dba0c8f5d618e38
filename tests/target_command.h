// The command line that runs one of the build's own programs. In a cross
// build (arm64 on an x86-64 machine) the tests themselves run under
// user-mode emulation, and a program they start must be handed to the same
// emulator: the machine need not know how to run an arm64 executable.
// Other programs (the shell, this machine's stand-ins) start as they are.
#pragma once

#include <elf.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#ifndef QUORVELAN_TEST_EMULATOR
#define QUORVELAN_TEST_EMULATOR ""
#endif

namespace testutil {

// The emulator and its arguments, '|'-separated; empty in a native build.
inline std::vector<std::string> testEmulator() {
  std::vector<std::string> parts;
  std::string text = QUORVELAN_TEST_EMULATOR;
  for (std::size_t start = 0; !text.empty();) {
    std::size_t bar = text.find('|', start);
    parts.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return parts;
}

// True when these tests run under user-mode emulation (a cross build). A few
// kernel facilities are not there to judge: qemu-user refuses
// PR_SET_CHILD_SUBREAPER, reports an exec that fails inside posix_spawn as a
// started child, and names itself as every emulated process's
// /proc/<pid>/exe. Tests that rest on these skip there, saying which.
inline bool underEmulation() { return !testEmulator().empty(); }

// An ELF executable for the machine these tests were compiled for.
inline bool isTargetExecutable(const std::string& path) {
#if defined(__aarch64__)
  constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__x86_64__)
  constexpr std::uint16_t kMachine = EM_X86_64;
#else
  constexpr std::uint16_t kMachine = EM_NONE;
#endif
  unsigned char header[20] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return false;
  // e_machine, little-endian on both machines the project builds for.
  return static_cast<std::uint16_t>(header[18] | (header[19] << 8)) == kMachine;
}

// argv (argv[0] the program's path), behind the emulator when the tests run
// under one and the program is built for the same machine as they are.
inline std::vector<std::string> targetCommand(std::vector<std::string> argv) {
  std::vector<std::string> emulator = testEmulator();
  if (emulator.empty() || argv.empty() || !isTargetExecutable(argv[0])) return argv;
  emulator.insert(emulator.end(), argv.begin(), argv.end());
  return emulator;
}

}  // namespace testutil
