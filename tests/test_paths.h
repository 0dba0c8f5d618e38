// The program's paths inside a test's temporary directory, in the layout of
// an installation (install directory, data directory, configuration apart
// from both), and a guard that sets them for the test:
//
//   testutil::TempDir dir_;
//   testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
//   ... runtime::paths().configFile ...
//
// A test that needs one path elsewhere changes that field after the call.
// Nothing is created: a test makes the directories its case starts from.
#pragma once

#include <string>
#include <utility>

#include "runtime/paths.h"
#include "temp_dir.h"

namespace testutil {

inline runtime::Paths pathsUnder(const TempDir& dir) {
  runtime::Paths p;
  p.installDir = dir.file("install");
  p.varDir = dir.file("var");
  p.configFile = dir.file("etc/config.json");
  p.npcPath = dir.file("install/bin/npc");
  p.logFile = dir.file("var/npc.log");
  p.pidFile = dir.file("var/npc.pid");
  p.pidDir = dir.file("var/npc_pids");
  p.serviceScript = dir.file("install/scripts/service");
  return p;
}

// Sets the paths for the test and puts the previous ones back when it goes,
// so that no test sees another's directory.
class ScopedPaths {
 public:
  explicit ScopedPaths(runtime::Paths p) : previous_(runtime::paths()) { runtime::setPathsForTest(std::move(p)); }
  ~ScopedPaths() { runtime::setPathsForTest(std::move(previous_)); }
  ScopedPaths(const ScopedPaths&) = delete;
  ScopedPaths& operator=(const ScopedPaths&) = delete;

 private:
  runtime::Paths previous_;
};

}  // namespace testutil
