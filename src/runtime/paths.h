// The application's eight paths and the API base list: process-wide values
// set once at start-up (initPaths, initAPIBases) and only read afterwards.
//
// initPaths reads QUORVELAN_INSTALL_DIR, QUORVELAN_VAR_DIR,
// QUORVELAN_CONFIG_FILE and QUORVELAN_SERVICE_SCRIPT and, with the default
// install directory only, checks that the install, data and configuration
// directories exist (the storage volume may not be mounted yet). It fails
// with one of three Chinese texts and then leaves the paths unset.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runtime {

struct Paths {
  std::string installDir;
  std::string varDir;
  std::string configFile;
  std::string npcPath;
  std::string logFile;
  std::string pidFile;
  std::string pidDir;
  std::string serviceScript;
};

[[nodiscard]] base::Status initPaths();
const Paths& paths();

// Reads QUORVELAN_API_BASES; a non-blank value replaces the default list.
void initAPIBases();
const std::vector<std::string>& apiBases();

// The service web-site host (build setting).
std::string_view siteHost();

// The resolution behind initPaths and initAPIBases, apart from the process
// environment: lookup returns nullptr for an unset name, and defaultRoot
// stands for "/var/apps/quorvelan" (tests point it into a temporary
// directory to exercise the existence check).
using EnvLookup = const char* (*)(const char* name);
[[nodiscard]] base::Result<Paths> resolvePaths(EnvLookup lookup, std::string_view defaultRoot);
// The API base list for a QUORVELAN_API_BASES value (nullptr when unset).
std::vector<std::string> resolveAPIBases(const char* override);

// Test hooks: replace the set-once values. Only tests call these.
void setPathsForTest(Paths p);
void setAPIBasesForTest(std::vector<std::string> bases);

}  // namespace runtime
