// The supervisor's executable: resolve the paths as the program does, become
// the application's user when started as root, and run one command.
#include <cstdio>
#include <span>
#include <string>

#include "runtime/core_dumps.h"
#include "runtime/identity.h"
#include "runtime/paths.h"
#include "supervisor/supervisor.h"

int main(int argc, char** argv) {
  runtime::forbidCoreDumps();
  if (base::Status st = runtime::initPaths(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  if (base::Status st = runtime::becomeAppUser(QUORVELAN_APP_USER); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  runtime::initAPIBases();
  return supervisor::runCommand(std::span<char* const>(argv + 1, argc > 1 ? argc - 1 : 0));
}
