// --migrate: a configuration left by an older release under the install
// directory is copied into place once. The legacy file is only read, and an
// existing config.json is never overwritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/json.h"
#include "runtime/paths.h"
#include "state/config.h"

namespace state {

namespace {

// Creates path exclusively and writes text to stable storage; a file that
// could not be completely written is removed again.
[[nodiscard]] base::Status writeNewFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::errnoError("open", path, errno));
  auto abandon = [&](std::string_view op, int err) -> base::Status {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(base::errnoError(op, path, err));
  };
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) return std::unexpected(base::errnoError("close", path, errno));
  return {};
}

}  // namespace

base::Status migrateLegacyConfig() {
  const runtime::Paths& p = runtime::paths();
  const std::string& target = p.configFile;

  base::Result<std::string> existing = base::readFile(target, base::Links::refuse);
  if (existing) {
    if (!base::json::valid(*existing)) return base::fail("已有配置格式无效，已保留原文件");
    if (::chmod(target.c_str(), 0600) != 0) {
      return std::unexpected(base::errnoError("chmod", target, errno));
    }
    return {};
  }
  if (!base::isNotExist(existing.error())) return std::unexpected(existing.error());

  const std::string candidates[] = {
      base::joinPath({p.installDir, "config", "config.json"}),
      base::joinPath({p.installDir, "conf", "config.json"}),
  };
  for (const std::string& candidate : candidates) {
    if (candidate == target) continue;
    base::Result<std::string> text = base::readFile(candidate, base::Links::refuse);
    if (!text) {
      if (base::isNotExist(text.error())) continue;
      return std::unexpected(text.error());
    }
    base::Result<base::json::Value> doc = base::json::parse(*text);
    if (!doc || doc->type != base::json::Value::Type::object) {
      return base::fail("旧配置格式无效，已保留原文件");
    }
    bool hasRemember = false;
    for (const auto& member : doc->members) {
      if (member.first == "remember_password") hasRemember = true;
    }
    if (!hasRemember) {
      base::json::Value yes;
      yes.type = base::json::Value::Type::boolean;
      yes.b = true;
      doc->members.emplace_back("remember_password", std::move(yes));
    }
    const std::string out = base::json::writeSortedIndented(*doc);
    TRY(base::makeDirs(base::dirName(target), 0700));
    return writeNewFile(target, out);
  }
  return {};
}

}  // namespace state
