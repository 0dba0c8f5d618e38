#include "runtime/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "build_settings.h"

namespace runtime {
namespace {

constexpr std::string_view kDefaultRoot = "/var/apps/quorvelan";

constexpr char kInstallDirNotAbsolute[] = "应用安装目录必须为绝对路径";
constexpr char kDataDirNotAbsolute[] = "应用数据目录必须为绝对路径";
constexpr char kStorageNotMounted[] = "应用存储空间尚未挂载或应用目录无效，请在应用中心重新启动";

std::vector<std::string> defaultAPIBases() {
  return {std::string("https://") + settings::kSiteHost, std::string("http://") + settings::kApiIPv4};
}

// The values every later step reads. Built on first use rather than as a
// global object, so that nothing runs before main.
struct ProcessValues {
  Paths paths;
  std::vector<std::string> apiBases = defaultAPIBases();
};

ProcessValues& values() {
  static ProcessValues v;
  return v;
}

std::string_view env(EnvLookup lookup, const char* name) {
  const char* v = lookup(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool isDirectory(const std::string& path) {
  struct stat st;
  // stat, not lstat: fnOS may mount the storage behind a symbolic link.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<Paths> resolvePaths(EnvLookup lookup, std::string_view defaultRoot) {
  Paths p;
  p.installDir = base::trim(env(lookup, "QUORVELAN_INSTALL_DIR"));
  const bool installFromEnv = !p.installDir.empty();
  if (!installFromEnv) p.installDir = base::joinPath({defaultRoot, "target"});
  if (!isAbsolute(p.installDir)) return base::fail(kInstallDirNotAbsolute);

  // An install directory given by the environment keeps its configuration
  // in "conf"; the framework's default layout uses "etc". The migration
  // depends on that difference.
  if (installFromEnv) {
    p.varDir = base::joinPath({p.installDir, "var"});
    p.configFile = base::joinPath({p.installDir, "conf", "config.json"});
  } else {
    p.varDir = base::joinPath({defaultRoot, "var"});
    p.configFile = base::joinPath({defaultRoot, "etc", "config.json"});
  }
  // Taken byte for byte: a path with blanks around it is a mistake the
  // absolute-path check below reports rather than hides.
  if (std::string_view v = env(lookup, "QUORVELAN_VAR_DIR"); !v.empty()) p.varDir = v;
  if (std::string_view v = env(lookup, "QUORVELAN_CONFIG_FILE"); !v.empty()) p.configFile = v;

  p.npcPath = base::joinPath({p.installDir, "bin", "npc"});
  p.logFile = base::joinPath({p.varDir, "npc.log"});
  p.pidFile = base::joinPath({p.varDir, "npc.pid"});
  p.pidDir = base::joinPath({p.varDir, "npc_pids"});
  p.serviceScript = base::joinPath({p.installDir, "scripts", "service"});
  if (std::string_view v = base::trim(env(lookup, "QUORVELAN_SERVICE_SCRIPT")); !v.empty()) p.serviceScript = v;

  for (const std::string* path : {&p.varDir, &p.configFile, &p.serviceScript}) {
    if (!isAbsolute(*path)) return base::fail(kDataDirNotAbsolute);
  }

  // The default directories live on a storage volume that may not be
  // mounted yet after a reboot; a directory given by the environment is the
  // caller's responsibility.
  if (!installFromEnv) {
    for (const std::string& dir : {p.installDir, p.varDir, base::dirName(p.configFile)}) {
      if (!isDirectory(dir)) return base::fail(kStorageNotMounted);
    }
  }
  return p;
}

base::Status initPaths() {
  base::Result<Paths> p = resolvePaths(
      [](const char* name) -> const char* { return std::getenv(name); }, kDefaultRoot);
  if (!p) return std::unexpected(p.error());
  values().paths = std::move(*p);
  return {};
}

const Paths& paths() { return values().paths; }

std::vector<std::string> resolveAPIBases(const char* override) {
  std::string_view value = base::trim(override == nullptr ? std::string_view() : std::string_view(override));
  if (value.empty()) return defaultAPIBases();
  std::vector<std::string> bases;
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view piece = base::trim(value.substr(0, comma));
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) bases.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return bases;
}

void initAPIBases() { values().apiBases = resolveAPIBases(std::getenv("QUORVELAN_API_BASES")); }

const std::vector<std::string>& apiBases() { return values().apiBases; }

std::string_view siteHost() { return settings::kSiteHost; }

void setPathsForTest(Paths p) { values().paths = std::move(p); }
void setAPIBasesForTest(std::vector<std::string> bases) { values().apiBases = std::move(bases); }

}  // namespace runtime
