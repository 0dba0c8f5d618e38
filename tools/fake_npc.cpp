// A stand-in for the tunnel client npc, for tests and the demo. It is a real
// executable (the tunnel layer recognises a client by /proc/<pid>/exe) and
// leaves its arguments as they are (the node is read back from
// /proc/<pid>/cmdline).
//
// - FAKE_NPC_ARGS_FILE=<path>: writes its arguments there, one per line.
// - FAKE_NPC_EXIT_AT_ONCE=1, or a -server= value containing "fail": exits at
//   once with status 3, like a client that cannot reach its node.
// - Otherwise it runs until SIGTERM (or any other ending signal).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (const char* path = std::getenv("FAKE_NPC_ARGS_FILE"); path != nullptr && *path != '\0') {
    if (std::FILE* f = std::fopen(path, "w")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fclose(f);
    }
  }
  bool fail = false;
  if (const char* v = std::getenv("FAKE_NPC_EXIT_AT_ONCE"); v != nullptr && std::strcmp(v, "1") == 0) fail = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-server=", 8) == 0 && std::strstr(argv[i] + 8, "fail") != nullptr) fail = true;
  }
  if (fail) return 3;
  // The default action of SIGTERM ends the process; nothing to clean up.
  std::signal(SIGTERM, SIG_DFL);
  for (;;) pause();
}
