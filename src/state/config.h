// Persisted account and connection settings, one JSON file at
// paths().configFile.
//
// loadConfig never fails: a missing or unreadable file yields defaults; an
// invalid one yields defaults plus whatever keys could be applied, and one
// "config parse failed: " line in the activity log. saveConfig writes
// config.json.tmp and renames it over config.json, so a concurrent request
// reads the old file or the new one, never a mix; concurrent saves take turns
// through an exclusive lock on config.json.lock, which stays behind.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace state {

struct Config {
  std::string Username;
  std::string Password;
  std::string ClientID;
  std::string Server;
  std::string VerifyKey;
  bool RememberPassword = true;
  bool AutoStart = true;
  bool AutoDaemon = true;

  bool operator==(const Config&) const = default;
};

Config loadConfig();
[[nodiscard]] base::Status saveConfig(const Config& cfg);
// The exact bytes saveConfig writes.
std::string serializeConfig(const Config& cfg);
// Removes config.json and the account's state files; the first failure other
// than "does not exist" is returned after every removal was tried.
[[nodiscard]] base::Status clearAccountState();
// Moves a configuration left by an older release into place (--migrate).
[[nodiscard]] base::Status migrateLegacyConfig();

// Reads a config.json text over cfg, as loadConfig does, and returns the
// error that loadConfig writes to the activity log.
[[nodiscard]] base::Status decodeConfig(std::string_view text, Config& cfg);

}  // namespace state
