#include "state/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "runtime/log.h"
#include "runtime/paths.h"

namespace state {

namespace {

using base::json::Field;
using base::json::Value;

constexpr Field<Config> kConfigFields[] = {
    {"username", [](const Value& v, Config& c) { return base::json::get(v, c.Username); }},
    {"password", [](const Value& v, Config& c) { return base::json::get(v, c.Password); }},
    {"client_id", [](const Value& v, Config& c) { return base::json::get(v, c.ClientID); }},
    {"server", [](const Value& v, Config& c) { return base::json::get(v, c.Server); }},
    {"verify_key", [](const Value& v, Config& c) { return base::json::get(v, c.VerifyKey); }},
    {"remember_password", [](const Value& v, Config& c) { return base::json::get(v, c.RememberPassword); }},
    {"auto_start", [](const Value& v, Config& c) { return base::json::get(v, c.AutoStart); }},
    {"auto_daemon", [](const Value& v, Config& c) { return base::json::get(v, c.AutoDaemon); }},
};

// Files of the data directory that belong to the signed-in account, in the
// order they are removed.
constexpr std::string_view kAccountFiles[] = {
    "last_servers",     "last_vkey",        "npc.pid",
    "connect_time",     "disconnect_time",  "last_report_time",
    "last_network_report_epoch", "auto_start_disabled",
};

void appendMember(std::string& out, std::string_view key, std::string_view value, bool last) {
  out.append("  \"").append(key).append("\": ").append(value);
  out.append(last ? "\n" : ",\n");
}

std::string_view boolText(bool b) { return b ? "true" : "false"; }

// Holds an exclusive flock for as long as it lives. Saves of concurrent
// requests share one temporary name (other tools look for it), so without
// this two writers could truncate each other's half-written temporary file
// and one of them would then rename a mix into place.
class SaveLock {
 public:
  static base::Result<SaveLock> acquire(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(base::errnoError("open", path, errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(base::errnoError("flock", path, err));
    }
    return SaveLock(fd);
  }
  SaveLock(SaveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SaveLock& operator=(SaveLock&&) = delete;
  ~SaveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit SaveLock(int fd) : fd_(fd) {}
  int fd_;
};

// Names in dir matching npc_*.pid, in ascending byte order. A missing
// directory holds none.
base::Result<std::vector<std::string>> pidFileNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return names;
    return std::unexpected(base::errnoError("open", dir, errno));
  }
  constexpr std::string_view kPrefix = "npc_", kSuffix = ".pid";
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
        name.ends_with(kSuffix)) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  return names;
}

}  // namespace

base::Status decodeConfig(std::string_view text, Config& cfg) {
  return base::json::readDocument(text, kConfigFields, cfg);
}

Config loadConfig() {
  Config cfg;
  base::Result<std::string> text = base::readFile(frame::paths().configFile);
  if (!text) return cfg;
  if (base::Status st = decodeConfig(*text, cfg); !st) {
    frame::writeLog("config parse failed: " + st.error().text());
  }
  return cfg;
}

std::string serializeConfig(const Config& cfg) {
  std::string out = "{\n";
  appendMember(out, "username", base::json::quote(cfg.Username), false);
  appendMember(out, "password", base::json::quote(cfg.Password), false);
  appendMember(out, "client_id", base::json::quote(cfg.ClientID), false);
  appendMember(out, "server", base::json::quote(cfg.Server), false);
  appendMember(out, "verify_key", base::json::quote(cfg.VerifyKey), false);
  appendMember(out, "remember_password", boolText(cfg.RememberPassword), false);
  appendMember(out, "auto_start", boolText(cfg.AutoStart), false);
  appendMember(out, "auto_daemon", boolText(cfg.AutoDaemon), true);
  out.push_back('}');
  return out;
}

base::Status saveConfig(const Config& cfg) {
  if (base::trim(cfg.Username).empty()) return base::fail("用户名不能为空");
  const std::string text = serializeConfig(cfg);
  const std::string& path = frame::paths().configFile;
  TRY(base::makeDirs(base::dirName(path), 0750));

  base::Result<SaveLock> lock = SaveLock::acquire(path + ".lock");
  if (!lock) return std::unexpected(lock.error());

  const std::string tmp = path + ".tmp";
  TRY(base::writeFile(tmp, text, 0600));
  // The creation mask, or a temporary file left by an earlier failed save,
  // may have given it other bits; the password must stay private.
  if (::chmod(tmp.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::errnoError("chmod", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(base::errnoError("rename", tmp + " " + path, errno));
  }
  return {};
}

base::Status clearAccountState() {
  const frame::Paths& p = frame::paths();
  base::Status first;
  auto remove = [&first](const std::string& path) {
    base::Status st = base::removeFile(path);
    if (!st && first) first = st;
  };
  remove(p.configFile);
  for (std::string_view name : kAccountFiles) remove(base::joinPath({p.varDir, name}));
  base::Result<std::vector<std::string>> pids = pidFileNames(p.pidDir);
  if (!pids) {
    if (first) first = std::unexpected(pids.error());
    return first;
  }
  for (const std::string& name : *pids) remove(base::joinPath({p.pidDir, name}));
  return first;
}

}  // namespace state
