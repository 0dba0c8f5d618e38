#include "state/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "runtime/file_lock.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "state/timestamps.h"

namespace state {

namespace {

using base::json::Field;
using base::json::Value;

constexpr char kAccountChanged[] = "登录信息已失效，请重新登录";
constexpr std::size_t kMaxMarkBytes = 64 * 1024;
// A real configuration is a few hundred bytes; a file many times larger
// would cost every request its reading and parsing.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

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

// Left in the data directory by an older release for its signed-in
// account; nothing writes them any more.
constexpr std::string_view kLegacyAccountFiles[] = {"last_servers", "last_vkey"};

void appendMember(std::string& out, std::string_view key, std::string_view value, bool last) {
  out.append("  \"").append(key).append("\": ").append(value);
  out.append(last ? "\n" : ",\n");
}

std::string_view boolText(bool b) { return b ? "true" : "false"; }

// An exclusive lock for as long as it lives. Saves of concurrent
// requests share one temporary name (other tools look for it), so without
// this two writers could truncate each other's half-written temporary file
// and one of them would then rename a mix into place.
[[nodiscard]] base::Result<runtime::FileLock> saveLock(const std::string& path) {
  runtime::FileLock lock(path, runtime::LockMode::exclusive, runtime::LockWait::yes, 0600);
  if (!lock.held()) return std::unexpected(base::errnoError(lock.opened() ? "flock" : "open", path, lock.error()));
  return lock;
}

std::string markPath() { return runtime::paths().configFile + ".forget"; }

// config.json's text, when it is a regular file of at most 64 KiB. A larger
// one is damaged: it fails with a text that quotes nothing of it.
[[nodiscard]] base::Result<std::string> readConfigText() {
  return base::readRegularFileLimited(runtime::paths().configFile, kMaxConfigBytes);
}

bool damaged(const base::Error& err) { return err.code() == EFBIG || err.code() == EINVAL; }

// The file as stored, without the side effects of loadConfig: a missing or
// broken file holds no account.
Config readStored() {
  Config cfg;
  base::Result<std::string> text = readConfigText();
  if (!text) return cfg;
  if (!decodeConfig(*text, cfg)) return Config{};
  return cfg;
}

// Writes config.json.tmp, forces it to stable storage, renames it over
// config.json and forces the directory too: after a power cut the file is
// the old one or the new one, never empty. The temporary file, which may
// hold the password, is removed on every failure. One left by a save that
// was killed is removed first, and the new one is created afresh, never
// through a link: a link planted at that name must not make us write the
// configuration, password included, into the file it names. REQUIRES: the
// save lock.
[[nodiscard]] base::Status writeConfigLocked(const Config& cfg) {
  return base::replaceFile(runtime::paths().configFile, serializeConfig(cfg), 0600);
}

// A save killed between writing config.json.tmp and its rename left the
// temporary file behind, and with it a password that the login may have
// been told not to keep (a first login leaves no config.json for the
// forget mark to clear). Without the save lock no save is under way, so a
// temporary file is such a leftover; a save that holds the lock is left
// alone with its file. Only a request that finds the file pays for the
// lock.
void removeAbandonedTemporary() {
  const std::string& path = runtime::paths().configFile;
  const std::string tmp = path + ".tmp";
  struct stat st{};
  if (::lstat(tmp.c_str(), &st) != 0) return;
  const runtime::FileLock lock(path + ".lock", runtime::LockMode::exclusive, runtime::LockWait::no, 0600);
  if (!lock.held()) return;
  if (::unlink(tmp.c_str()) == 0) runtime::writeLog("removed " + tmp + " left by an unfinished save");
}

// Where and what the first syntax error of a JSON text is, without any of
// the text itself; nothing when the text is well-formed.
std::optional<std::string> syntaxFault(std::string_view text) {
  struct Probe : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
      std::string_view what = ex.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 9:
      // syntax error while parsing value - invalid literal; last read: '...'"
      if (std::size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
      what = what.substr(0, what.find("; last read"));
      fault = "json: syntax error at byte " + std::to_string(position) + ": " + std::string(what);
      return false;
    }
    std::optional<std::string> fault;
  };
  Probe probe;
  try {
    (void)nlohmann::json::sax_parse(text.begin(), text.end(), &probe, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    if (!probe.fault) probe.fault = "json: syntax error";
  }
  return probe.fault;
}

}  // namespace

base::Status decodeConfig(std::string_view text, Config& cfg) {
  base::Status st = base::json::readDocument(text, kConfigFields, cfg);
  if (!st) {
    // The reader's own text quotes what it last read, which may be a piece
    // of the password; the log gets the position and the kind only.
    if (std::optional<std::string> fault = syntaxFault(text)) return base::fail(*fault);
  }
  return st;
}

Config loadConfig() {
  removeAbandonedTemporary();
  clearAbandonedPassword();
  Config cfg;
  base::Result<std::string> text = readConfigText();
  if (!text) {
    if (damaged(text.error())) runtime::writeLog("config parse failed: " + text.error().text());
    return cfg;
  }
  if (base::Status st = decodeConfig(*text, cfg); !st) {
    runtime::writeLog("config parse failed: " + st.error().text());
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
  const std::string& path = runtime::paths().configFile;
  TRY(base::makeDirs(base::dirName(path), 0750));
  base::Result<runtime::FileLock> lock = saveLock(path + ".lock");
  if (!lock) return std::unexpected(lock.error());
  return writeConfigLocked(cfg);
}

base::Status updateConfig(std::string_view username, const std::function<void(Config&)>& change) {
  const std::string& path = runtime::paths().configFile;
  if (username.empty()) return base::fail(kAccountChanged);
  TRY(base::makeDirs(base::dirName(path), 0750));
  base::Result<runtime::FileLock> lock = saveLock(path + ".lock");
  if (!lock) return std::unexpected(lock.error());
  Config stored = readStored();
  if (stored.Username != username) return base::fail(kAccountChanged);
  change(stored);
  if (base::trim(stored.Username).empty()) return base::fail("用户名不能为空");
  return writeConfigLocked(stored);
}

ForgetPasswordMark::ForgetPasswordMark(ForgetPasswordMark&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      username_(std::move(other.username_)),
      password_(std::move(other.password_)) {}

ForgetPasswordMark::~ForgetPasswordMark() {
  if (fd_ >= 0) ::close(fd_);  // the mark itself stays unless clear() removed it
}

ForgetPasswordMark ForgetPasswordMark::place(std::string_view username, std::string_view password) {
  ForgetPasswordMark mark;
  mark.username_ = std::string(username);
  mark.password_ = std::string(password);
  const std::string path = markPath();
  if (!base::makeDirs(base::dirName(path), 0750)) return mark;
  // Held until this login is over: a request that finds the mark locked
  // leaves the password alone, since the service script may still need it.
  // The request we waited for may have removed the file meanwhile: a lock
  // on a file no longer at the path guards nothing, and no later request
  // would find this mark, so open again until the locked file is the one
  // at the path.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return mark;
    (void)runtime::lockDescriptor(fd, runtime::LockMode::exclusive, runtime::LockWait::yes);
    struct stat held{}, now{};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
        held.st_dev != now.st_dev) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return mark;
  (void)::ftruncate(fd, 0);
  bool written = base::writeAll(fd, username) && ::fsync(fd) == 0;
  if (written) (void)base::syncDirectory(base::dirName(path));
  mark.fd_ = fd;
  return mark;
}

base::Status ForgetPasswordMark::clear() {
  base::Status st = updateConfig(username_, [this](Config& c) {
    if (c.Password == password_ && !c.RememberPassword) c.Password.clear();
  });
  // Another account stored meanwhile: this login's password is gone anyway.
  if (!st && st.error().text() == kAccountChanged) st = {};
  if (st) (void)base::removeFile(markPath());
  return st;
}

void clearAbandonedPassword() {
  const std::string path = markPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat held{}, now{};
  // Busy: the login is still running. A mark removed or replaced while we
  // waited for it is not ours to act on.
  if (!runtime::lockDescriptor(fd, runtime::LockMode::exclusive, runtime::LockWait::no) || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0 ||
      held.st_ino != now.st_ino || held.st_dev != now.st_dev) {
    ::close(fd);
    return;
  }
  std::string username;
  char buf[512];
  for (ssize_t n; username.size() <= kMaxMarkBytes && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    username.append(buf, static_cast<std::size_t>(n));
  }
  // A login that asked to keep its password stored it after the abandoned
  // one: the password is no longer the abandoned login's.
  base::Status st = updateConfig(username, [](Config& c) {
    if (!c.RememberPassword) c.Password.clear();
  });
  if (st || st.error().text() == kAccountChanged) (void)base::removeFile(path);
  ::close(fd);
}

base::Status clearAccountFiles() {
  const runtime::Paths& p = runtime::paths();
  base::Status first;
  auto remove = [&first](const std::string& path) {
    base::Status st = base::removeFile(path);
    if (!st && first) first = st;
  };
  {
    // Under the save lock, so that a save under way cannot bring a
    // temporary file back after it was removed; a save killed before its
    // rename left one that may hold the password.
    base::Result<runtime::FileLock> lock = saveLock(p.configFile + ".lock");
    remove(p.configFile);
    remove(p.configFile + ".tmp");
  }
  remove(markPath());
  for (std::string_view name : kLegacyAccountFiles) remove(base::joinPath({p.varDir, name}));
  if (base::Status st = clearTimestamps(); !st && first) first = st;
  return first;
}

}  // namespace state
