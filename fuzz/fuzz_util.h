// Shared pieces of the fuzz targets: a property check that stops the run
// with a readable message (libFuzzer then keeps the input), and a private
// scratch directory for the targets that read files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// A broken property is a finding like a crash: print it and abort, so that
// libFuzzer writes the input out as crash-<hash>.
#define FUZZ_CHECK(cond, ...)                                                  \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "property failed: %s\n  at %s:%d\n  ", #cond,       \
                   __FILE__, __LINE__);                                        \
      std::fprintf(stderr, __VA_ARGS__);                                       \
      std::fputc('\n', stderr);                                                \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

// A directory of this process's own, removed at a normal exit (a crash
// leaves it behind with the files of the crashing input). Under /dev/shm
// when it exists, so that file-reading targets do not wear the disk.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string tmpl = (::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) +
                       "/quorvelan-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    // The path is kept apart from this static, which is destroyed before
    // handlers registered during its own initialisation run.
    static const char* const kept = strdup(tmpl.c_str());
    std::atexit([] { std::filesystem::remove_all(kept); });
    return tmpl;
  }();
  return dir;
}

// Quoted, escaped text for property messages.
inline std::string show(std::string_view s, std::size_t max = 200) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > max) out += "...";
  return out + "\"";
}

}  // namespace fuzz
