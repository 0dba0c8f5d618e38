/*
 * Turns node tokens into log paths and back, and lists, bounds and deletes the logs found in one
 * directory. Listing and removal both go through names(), and bounding works on the listing.
 * Nothing is cached, so each of these calls scans the directory again.
 */
#include "runtime/client_logs.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "runtime/bounded_file.h"
#include "runtime/paths.h"

namespace frame {
namespace {

constexpr std::string_view kPrefix = "npc_";
constexpr std::string_view kSuffix = ".log";

// Names in the directory that are client logs; with `older` also their
// older parts and a copy left half-way by a bounding that died.
base::Result<std::vector<std::string>> names(bool older) {
  std::vector<std::string> out;
  DIR* d = ::opendir(clientLogDir().c_str());
  if (d == nullptr) {
    // A directory that does not exist counts as empty, which lets removal succeed before any log
    // was written.
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(base::errnoError("open", clientLogDir(), errno));
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The token must not be empty: "npc_.log" is 8 characters, exactly 4 + 4, and is skipped,
    // while "npc_a.log" passes.
    if (!name.starts_with(kPrefix) || name.size() <= kPrefix.size() + kSuffix.size()) continue;
    if (name.ends_with(kSuffix) ||
        (older && (name.ends_with(std::string(kSuffix) + ".1") || name.ends_with(std::string(kSuffix) + ".1.tmp")))) {
      out.emplace_back(name);
    }
  }
  ::closedir(d);
  // readdir promises no order, so the name order is made here.
  std::sort(out.begin(), out.end());
  return out;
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

void boundClientLogs() {
  for (const std::string& file : clientLogFiles()) boundInPlace(file, kClientLogCap);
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

}  // namespace frame
