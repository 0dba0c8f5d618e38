// The configuration loader and the --migrate parser, through the files they
// read, in a scratch directory of this process.
//
// Properties:
//  - loadConfig never fails and gives the record decodeConfig gives;
//  - a migration that succeeds leaves a config.json that is valid JSON in the
//    writer's own sorted form, mode 0600, with a "remember_password" member
//    (true when the old file had none); one that fails leaves no file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/json.h"
#include "runtime/paths.h"
#include "fuzz_util.h"
#include "state/config.h"

namespace {

struct Dirs {
  std::string legacy;  // installDir/config/config.json
  std::string target;  // the configuration file
};

const Dirs& setUp() {
  static const Dirs dirs = [] {
    const std::string root = fuzz::scratchDir();
    runtime::Paths p;
    p.installDir = root + "/install";
    p.varDir = root + "/var";
    p.configFile = p.varDir + "/config/config.json";
    p.logFile = p.varDir + "/npc.log";
    p.pidFile = p.varDir + "/npc.pid";
    p.pidDir = p.varDir + "/npc_pids";
    p.npcPath = p.installDir + "/bin/npc";
    p.serviceScript = p.installDir + "/scripts/service";
    ::mkdir(p.installDir.c_str(), 0700);
    ::mkdir((p.installDir + "/config").c_str(), 0700);
    ::mkdir(p.varDir.c_str(), 0700);
    ::mkdir((p.varDir + "/config").c_str(), 0700);
    Dirs d{p.installDir + "/config/config.json", p.configFile};
    runtime::setPathsForTest(std::move(p));
    return d;
  }();
  return dirs;
}

void put(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  FUZZ_CHECK(out.good(), "cannot write %s", path.c_str());
}

void checkLoad(const Dirs& d, std::string_view text) {
  put(d.target, text);
  state::Config direct;
  (void)state::decodeConfig(text, direct);
  FUZZ_CHECK(state::loadConfig() == direct, "loadConfig differs from decodeConfig");
  ::unlink(runtime::paths().logFile.c_str());  // the parse-failure lines
}

void checkMigration(const Dirs& d, std::string_view text) {
  ::unlink(d.target.c_str());
  put(d.legacy, text);
  base::Status st = state::migrateLegacyConfig();
  base::Result<std::string> out = base::readFile(d.target);
  if (!st) {
    FUZZ_CHECK(!out.has_value(), "a failed migration left %s", fuzz::show(*out).c_str());
    return;
  }
  FUZZ_CHECK(out.has_value(), "a migration that succeeded wrote nothing");
  base::Result<base::json::Value> doc = base::json::parse(*out);
  FUZZ_CHECK(doc && doc->type == base::json::Value::Type::object, "migrated file is no JSON object: %s",
             fuzz::show(*out).c_str());
  FUZZ_CHECK(base::json::writeSortedIndented(*doc) == *out, "migrated file is not in sorted form: %s",
             fuzz::show(*out).c_str());
  const base::json::Value* remember = nullptr;
  for (const auto& [k, v] : doc->members) {
    if (k == "remember_password") remember = &v;
  }
  FUZZ_CHECK(remember != nullptr, "migrated file has no remember_password: %s", fuzz::show(*out).c_str());
  bool hadRemember = false;
  if (base::Result<base::json::Value> old = base::json::parse(text)) {
    for (const auto& m : old->members) hadRemember = hadRemember || m.first == "remember_password";
  }
  if (!hadRemember) {
    FUZZ_CHECK(remember->type == base::json::Value::Type::boolean && remember->b,
               "remember_password added as something other than true");
  }
  struct stat sb;
  FUZZ_CHECK(::stat(d.target.c_str(), &sb) == 0 && (sb.st_mode & 07777) == 0600, "migrated file mode %o",
             static_cast<unsigned>(sb.st_mode & 07777));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Dirs& d = setUp();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkLoad(d, text);
  checkMigration(d, text);
  return 0;
}
