#include "runtime/client_logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <optional>

#include "base/file.h"
#include "runtime/bounded_file.h"
#include "runtime/file_lock.h"
#include "runtime/paths.h"

namespace runtime {
namespace {

constexpr std::string_view kPrefix = "npc_";
constexpr std::string_view kSuffix = ".log";
constexpr std::size_t kMaxKeys = 32;
constexpr std::size_t kKeysFileBytes = 256 * 1024;
// A bounded log is about kClientLogCap; one much larger was filled by some
// other hand and is read only this far (its keys are then all kept).
constexpr std::size_t kScanBytes = 16 * 1024 * 1024;

// Names in the directory that are client logs; with `older` also their
// older parts and a copy left half-way by a bounding that died.
[[nodiscard]] base::Result<std::vector<std::string>> names(bool older) {
  std::vector<std::string> out;
  DIR* d = ::opendir(clientLogDir().c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(base::errnoError("open", clientLogDir(), errno));
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix) || name.size() <= kPrefix.size() + kSuffix.size()) continue;
    if (name.ends_with(kSuffix) ||
        (older && (name.ends_with(std::string(kSuffix) + ".1") || name.ends_with(std::string(kSuffix) + ".1.tmp")))) {
      out.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string encodeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decodeKey(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 2 < line.size() && hexValue(line[i + 1]) >= 0 && hexValue(line[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(line[i + 1]) * 16 + hexValue(line[i + 2]));
      i += 2;
    } else {
      out += line[i];
    }
  }
  return out;
}

// The record, open and locked for as long as this lives.
class KeysFile {
 public:
  static std::optional<KeysFile> open(bool write) {
    if (paths().varDir.empty()) return std::nullopt;  // no data directory: nowhere to keep them
    const std::string path = clientKeysFile();
    const int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::nullopt;
    KeysFile f(fd);
    struct stat st{};
    // A FIFO or a device in its place would block or never end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (write && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    if (!lockDescriptor(fd, write ? LockMode::exclusive : LockMode::shared, LockWait::yes)) return std::nullopt;
    return f;
  }
  KeysFile(KeysFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  KeysFile& operator=(KeysFile&&) = delete;
  ~KeysFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::vector<std::string> read() const {
    std::string text;
    char buf[8192];
    for (off_t at = 0; text.size() < kKeysFileBytes;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (nl > start) keys.push_back(decodeKey(std::string_view(text).substr(start, nl - start)));
      start = nl + 1;
    }
    return keys;
  }

  // Written over the old text and then cut to length, never truncated
  // first: a writer killed half-way leaves every key of the new list, and
  // at worst a part of an old one.
  void write(const std::vector<std::string>& keys) const {
    std::string text;
    for (const std::string& k : keys) text.append(encodeKey(k)).append("\n");
    std::string_view rest = text;
    for (off_t at = 0; !rest.empty();) {
      const ssize_t n = ::pwrite(fd_, rest.data(), rest.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
    (void)::ftruncate(fd_, static_cast<off_t>(text.size()));
  }

 private:
  explicit KeysFile(int fd) : fd_(fd) {}
  int fd_;
};

// Which of the keys the file holds; nullopt when it cannot be read.
std::optional<std::vector<bool>> foundIn(const std::string& path, const std::vector<std::string>& keys) {
  std::vector<bool> found(keys.size(), false);
  const int fd = base::openRegularFile(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return found;
    return std::nullopt;
  }
  std::size_t longest = 0;
  for (const std::string& k : keys) longest = std::max(longest, k.size());
  std::string window;
  char buf[64 * 1024];
  std::size_t total = 0;
  bool whole = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      whole = true;
      break;
    }
    window.append(buf, static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!found[i] && window.find(keys[i]) != std::string::npos) found[i] = true;
    }
    // What a key could still start in.
    if (window.size() > longest) window.erase(0, window.size() - longest);
    total += static_cast<std::size_t>(n);
    if (total >= kScanBytes) break;
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  return found;
}

}  // namespace

std::string clientLogDir() { return base::joinPath({paths().varDir, "npc_logs"}); }

std::string clientLogFile(std::string_view token) {
  return base::joinPath({clientLogDir(), std::string(kPrefix) + std::string(token) + std::string(kSuffix)});
}

std::string clientLogToken(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.size() <= kPrefix.size() + kSuffix.size()) {
    return {};
  }
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  return std::string(name);
}

std::vector<std::string> clientLogFiles() {
  std::vector<std::string> out;
  base::Result<std::vector<std::string>> found = names(false);
  // A directory that cannot be read looks like one without logs, so bounding then does nothing;
  // removeClientLogs returns that error instead.
  if (!found) return out;
  for (const std::string& n : *found) out.push_back(base::joinPath({clientLogDir(), n}));
  return out;
}

std::vector<std::string> clientLogTokens() {
  std::vector<std::string> tokens;
  base::Result<std::vector<std::string>> found = names(true);
  if (!found) return tokens;
  for (const std::string& n : *found) {
    std::string_view name = n;
    if (name.ends_with(".1.tmp")) continue;
    if (name.ends_with(".1")) name.remove_suffix(2);
    if (std::string token = clientLogToken(name); !token.empty()) tokens.push_back(std::move(token));
  }
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

void boundClientLogs() {
  bool cut = false;
  for (const std::string& file : clientLogFiles()) cut = boundInPlace(file, kClientLogCap) || cut;
  if (cut) pruneClientKeys();
}

std::string clientLogDrainer() { return base::joinPath({paths().installDir, "bin", "quorvelan-supervisor"}); }

int drainClientLog(std::string_view token, int in, int ready) {
  const bool valid = !token.empty() && std::ranges::all_of(token, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!valid || paths().varDir.empty()) return 1;
  BoundedAppender out(clientLogFile(token), kClientLogCap);
  if (!out.open()) return 1;
  ssize_t said;
  do {
    said = ::write(ready, "1", 1);
  } while (said < 0 && errno == EINTR);
  ::close(ready);
  if (said != 1) return 1;  // the starter gave up waiting and gave the client the file itself

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> pruned;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    // A client that floods its output cuts its file many times a second;
    // the keys it may have pushed out can wait.
    if (out.append(std::string_view(buf, static_cast<std::size_t>(n))) &&
        (!pruned || Clock::now() - *pruned >= std::chrono::minutes(1))) {
      pruneClientKeys();
      pruned = Clock::now();
    }
  }
}

std::size_t removeUnlistedClientLogs(const std::vector<std::string>& listed, std::int64_t now) {
  base::Result<std::vector<std::string>> found = names(true);
  if (!found) return 0;
  // Each node's newest write, over its file, its older part and a copy
  // left half-way.
  std::map<std::string, std::int64_t> newest;
  for (const std::string& n : *found) {
    std::string_view name = n;
    for (std::string_view tail : {".1.tmp", ".1"}) {
      if (name.ends_with(tail)) {
        name.remove_suffix(tail.size());
        break;
      }
    }
    const std::string token = clientLogToken(name);
    if (token.empty() || std::ranges::find(listed, token) != listed.end()) continue;
    struct stat st{};
    if (::lstat(base::joinPath({clientLogDir(), n}).c_str(), &st) != 0) continue;
    std::int64_t& t = newest.try_emplace(token, std::numeric_limits<std::int64_t>::min()).first->second;
    t = std::max<std::int64_t>(t, st.st_mtime);
  }
  std::size_t removed = 0;
  for (const auto& [token, written] : newest) {
    if (now - written < kUnlistedClientLogSeconds) continue;
    const std::string file = clientLogFile(token);
    for (const std::string& path : {file, keptCopyPath(file), keptCopyPath(file) + ".tmp"}) {
      (void)base::removeFile(path);
    }
    ++removed;
  }
  if (removed > 0) pruneClientKeys();
  return removed;
}

base::Status removeClientLogs() {
  base::Result<std::vector<std::string>> found = names(true);
  if (!found) return std::unexpected(found.error());
  base::Status first;
  for (const std::string& n : *found) {
    base::Status st = base::removeFile(base::joinPath({clientLogDir(), n}));
    // Set only while first still holds success, so a later failure does not replace it.
    if (!st && first) first = st;
  }
  return first;
}

std::string clientKeysFile() { return base::joinPath({paths().varDir, "npc_keys"}); }

void recordClientKey(std::string_view key) {
  if (key.empty()) return;
  std::optional<KeysFile> f = KeysFile::open(true);
  if (!f) return;
  std::vector<std::string> keys = f->read();
  if (!keys.empty() && keys.back() == key) return;
  std::erase(keys, std::string(key));
  keys.emplace_back(key);
  if (keys.size() > kMaxKeys) keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(kMaxKeys));
  f->write(keys);
}

std::vector<std::string> recordedClientKeys() {
  std::optional<KeysFile> f = KeysFile::open(false);
  return f ? f->read() : std::vector<std::string>{};
}

void pruneClientKeys() {
  {
    // The common case, one key: no lock taken for writing.
    const std::optional<KeysFile> peek = KeysFile::open(false);
    if (!peek || peek->read().size() < 2) return;
  }
  const std::optional<KeysFile> f = KeysFile::open(true);
  if (!f) return;
  const std::vector<std::string> keys = f->read();
  if (keys.size() < 2) return;
  const std::vector<std::string> older(keys.begin(), keys.end() - 1);
  base::Result<std::vector<std::string>> files = names(true);
  if (!files) return;
  std::vector<bool> held(older.size(), false);
  for (const std::string& n : *files) {
    std::optional<std::vector<bool>> found = foundIn(base::joinPath({clientLogDir(), n}), older);
    if (!found) return;
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = held[i] || (*found)[i];
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < older.size(); ++i) {
    if (held[i]) kept.push_back(older[i]);
  }
  if (kept.size() == older.size()) return;
  kept.push_back(keys.back());
  f->write(kept);
}

}  // namespace runtime
