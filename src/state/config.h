// Persisted account and connection settings, one JSON file at
// paths().configFile.
//
// loadConfig never fails: a missing or unreadable file yields defaults; an
// invalid one yields defaults plus whatever keys could be applied, and one
// "config parse failed: " line in the activity log. saveConfig writes
// config.json.tmp, forces it to disk, renames it over config.json and forces
// the directory, so a concurrent request reads the old file or the new one,
// never a mix, and a power cut leaves one of the two; a failed save leaves no
// temporary file, and one left by a killed save is removed by the next
// loadConfig that finds no save under way. Saves take turns through an exclusive lock on
// config.json.lock, which stays behind; updateConfig reads, changes and
// writes under that lock.
//
// A login that must not keep the password places config.json.forget before
// it stores the password and removes it after the password is gone again.
// loadConfig, which every request and the supervisor run first, clears the
// password of a mark whose login is no longer running (killed, or its last
// save failed).
#pragma once

#include <functional>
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
// Read-modify-write under the save lock: when config.json as stored holds
// this user name, applies change to it and saves; otherwise fails with
// "登录信息已失效，请重新登录" and writes nothing (a missing or broken file
// holds no account).
[[nodiscard]] base::Status updateConfig(std::string_view username, const std::function<void(Config&)>& change);

// Placed before a login stores a password it must not keep; its lock is held
// while the object lives. clear() empties the stored password when it is
// still the one this login stored (same account, same password, not to be
// remembered: a login overlapping this one may have stored its own since)
// and removes the mark; without a successful clear() the mark stays, and the
// next loadConfig after this process let go of it clears the password
// unless a later login asked to remember it.
class ForgetPasswordMark {
 public:
  static ForgetPasswordMark place(std::string_view username, std::string_view password);
  [[nodiscard]] base::Status clear();
  ForgetPasswordMark(ForgetPasswordMark&& other) noexcept;
  ForgetPasswordMark& operator=(ForgetPasswordMark&&) = delete;
  ~ForgetPasswordMark();

 private:
  ForgetPasswordMark() = default;
  int fd_ = -1;
  std::string username_;
  std::string password_;
};
// What loadConfig runs first: a mark no login holds any more has its
// account's password emptied, then goes.
void clearAbandonedPassword();
// The exact bytes saveConfig writes.
std::string serializeConfig(const Config& cfg);
// The state's part of an account switch: removes config.json (under its save
// lock), its temporary and forget mark, the time files and what an older
// release kept for its account; the first failure other than "does not
// exist" is returned after every removal was tried. The other subsystems
// forget their own files (the list in app/registry.cpp).
[[nodiscard]] base::Status clearAccountFiles();
// Moves a configuration left by an older release into place (--migrate).
[[nodiscard]] base::Status migrateLegacyConfig();

// Reads a config.json text over cfg, as loadConfig does, and returns the
// error that loadConfig writes to the activity log.
[[nodiscard]] base::Status decodeConfig(std::string_view text, Config& cfg);

}  // namespace state
