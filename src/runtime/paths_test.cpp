#include "runtime/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "temp_dir.h"

namespace runtime {
namespace {

// The environment resolvePaths sees; a plain function pointer cannot
// capture, so the table of the running case sits here.
const std::vector<std::pair<const char*, const char*>>* g_env = nullptr;

// Requires g_env to be set, which resolveWith does. A name missing from the table gives nullptr
// (unset), while a listed "" is set but empty; resolvePaths treats the two alike.
const char* lookupTestEnv(const char* name) {
  for (const auto& [k, v] : *g_env) {
    // The string_view makes this compare characters; two bare pointers would compare addresses.
    if (std::string_view(k) == name) return v;
  }
  return nullptr;
}

[[nodiscard]] base::Result<Paths> resolveWith(const std::vector<std::pair<const char*, const char*>>& env,
                                std::string_view root) {
  g_env = &env;
  return resolvePaths(lookupTestEnv, root);
}

// Copies of texts that are private to paths.cpp; a change of wording there has to be repeated
// here.
constexpr char kInstallNotAbsolute[] = "应用安装目录必须为绝对路径";
constexpr char kDataNotAbsolute[] = "应用数据目录必须为绝对路径";
constexpr char kNotMounted[] = "应用存储空间尚未挂载或应用目录无效，请在应用中心重新启动";

TEST(Paths, InstallDirFromEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    // Filled by position in the cases below. The members are all strings, so reordering them in
    // Paths would still compile and shift the expected values.
    Paths want;
  };
  // Overrides are stored as given, but derived paths pass through joinPath: "/data//v/" stays as
  // varDir while the log becomes "/data/v/npc.log". Likewise "/opt/q/" keeps its slash and yields
  // "/opt/q/var".
  const Case cases[] = {
      {"install dir only, trimmed, taken unchanged; joins cleaned",
       {{"QUORVELAN_INSTALL_DIR", " \t/opt/q/ \n"}},
       {"/opt/q/", "/opt/q/var", "/opt/q/conf/config.json", "/opt/q/bin/npc", "/opt/q/var/npc.log",
        "/opt/q/var/npc.pid", "/opt/q/var/npc_pids", "/opt/q/scripts/service"}},
      {"var dir and config file taken byte for byte; log and pids follow var dir",
       {{"QUORVELAN_INSTALL_DIR", "/opt/q"}, {"QUORVELAN_VAR_DIR", "/data//v/"},
        {"QUORVELAN_CONFIG_FILE", "/etc/q/./c.json"}},
       {"/opt/q", "/data//v/", "/etc/q/./c.json", "/opt/q/bin/npc", "/data/v/npc.log", "/data/v/npc.pid",
        "/data/v/npc_pids", "/opt/q/scripts/service"}},
      {"service script trimmed",
       {{"QUORVELAN_INSTALL_DIR", "/opt/q"}, {"QUORVELAN_SERVICE_SCRIPT", "  /usr/local/bin/svc  "}},
       {"/opt/q", "/opt/q/var", "/opt/q/conf/config.json", "/opt/q/bin/npc", "/opt/q/var/npc.log",
        "/opt/q/var/npc.pid", "/opt/q/var/npc_pids", "/usr/local/bin/svc"}},
      {"empty overrides count as unset",
       {{"QUORVELAN_INSTALL_DIR", "/opt/q"}, {"QUORVELAN_VAR_DIR", ""}, {"QUORVELAN_CONFIG_FILE", ""},
        {"QUORVELAN_SERVICE_SCRIPT", " "}},
       {"/opt/q", "/opt/q/var", "/opt/q/conf/config.json", "/opt/q/bin/npc", "/opt/q/var/npc.log",
        "/opt/q/var/npc.pid", "/opt/q/var/npc_pids", "/opt/q/scripts/service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing of this exists: no existence check for a given install dir.
    base::Result<Paths> got = resolveWith(c.env, "/nonexistent-root");
    // Stops the test here on failure, since the lines below read a value that exists only on
    // success.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->installDir, c.want.installDir);
    EXPECT_EQ(got->varDir, c.want.varDir);
    EXPECT_EQ(got->configFile, c.want.configFile);
    EXPECT_EQ(got->npcPath, c.want.npcPath);
    EXPECT_EQ(got->logFile, c.want.logFile);
    EXPECT_EQ(got->pidFile, c.want.pidFile);
    EXPECT_EQ(got->pidDir, c.want.pidDir);
    EXPECT_EQ(got->serviceScript, c.want.serviceScript);
  }
}

TEST(Paths, RejectsPathsThatAreNotAbsolute) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* want;
  };
  // The last case also fixes the order of checks: the root does not exist, so "var" would give the
  // not-mounted text if directories were examined before absoluteness. The service script shares
  // the data directory's text because one loop checks both.
  const Case cases[] = {
      {"relative install dir", {{"QUORVELAN_INSTALL_DIR", "opt/q"}}, kInstallNotAbsolute},
      {"install dir checked first",
       {{"QUORVELAN_INSTALL_DIR", " ./q"}, {"QUORVELAN_VAR_DIR", "v"}}, kInstallNotAbsolute},
      {"var dir with a leading blank is not trimmed",
       {{"QUORVELAN_INSTALL_DIR", "/opt/q"}, {"QUORVELAN_VAR_DIR", " /data/v"}}, kDataNotAbsolute},
      {"config file with a leading blank is not trimmed",
       {{"QUORVELAN_INSTALL_DIR", "/opt/q"}, {"QUORVELAN_CONFIG_FILE", " /etc/c.json"}}, kDataNotAbsolute},
      {"relative service script",
       {{"QUORVELAN_INSTALL_DIR", "/opt/q"}, {"QUORVELAN_SERVICE_SCRIPT", " scripts/service "}}, kDataNotAbsolute},
      {"relative var dir under the default install dir", {{"QUORVELAN_VAR_DIR", "var"}}, kDataNotAbsolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Paths> got = resolveWith(c.env, "/nonexistent-root");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The default layout under a stand-in for /var/apps/quorvelan.
class DefaultInstallDir : public ::testing::Test {
 protected:
  // Runs anew for each test, so links and renames made by one do not reach the next. EXPECT is
  // used because ASSERT returns from the function, which a constructor does not allow.
  DefaultInstallDir() {
    for (const char* d : {"target", "var", "etc"}) EXPECT_EQ(::mkdir(dir_.file(d).c_str(), 0755), 0);
  }
  std::string root() const { return dir_.path(); }
  testutil::TempDir dir_;
};

TEST_F(DefaultInstallDir, ResolvesTheFrameworkLayout) {
  // Both values are empty after trimming, so the default layout applies, with its configuration in
  // "etc" rather than "conf".
  for (const char* blank : {"", " \t "}) {
    SCOPED_TRACE(testing::Message() << "QUORVELAN_INSTALL_DIR=\"" << blank << "\"");
    base::Result<Paths> got = resolveWith({{"QUORVELAN_INSTALL_DIR", blank}}, root());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->installDir, root() + "/target");
    EXPECT_EQ(got->varDir, root() + "/var");
    EXPECT_EQ(got->configFile, root() + "/etc/config.json");
    EXPECT_EQ(got->npcPath, root() + "/target/bin/npc");
    EXPECT_EQ(got->logFile, root() + "/var/npc.log");
    EXPECT_EQ(got->serviceScript, root() + "/target/scripts/service");
  }
}

TEST_F(DefaultInstallDir, ChecksThatTheDirectoriesExist) {
  ASSERT_EQ(::mkdir(dir_.file("elsewhere").c_str(), 0755), 0);
  testutil::writeFile(dir_.file("plain-file"), "x");
  ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), dir_.file("var-link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("plain-file").c_str(), dir_.file("file-link").c_str()), 0);
  // Named strings, because the case tables keep bare pointers: c_str() of a temporary would dangle
  // by the time the loop runs.
  const std::string varLink = dir_.file("var-link");
  const std::string fileLink = dir_.file("file-link");
  const std::string plainFile = dir_.file("plain-file");
  const std::string missing = dir_.file("missing");
  const std::string missingConfig = dir_.file("missing/config.json");
  const std::string linkedConfig = dir_.file("var-link/config.json");

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool ok;
  };
  // For the configuration only the parent directory is checked: "var-link/config.json" passes
  // although no such file was created.
  const Case cases[] = {
      {"data dir through a link to a directory", {{"QUORVELAN_VAR_DIR", varLink.c_str()}}, true},
      {"config dir through a link to a directory", {{"QUORVELAN_CONFIG_FILE", linkedConfig.c_str()}}, true},
      {"data dir is a regular file", {{"QUORVELAN_VAR_DIR", plainFile.c_str()}}, false},
      {"data dir is a link to a regular file", {{"QUORVELAN_VAR_DIR", fileLink.c_str()}}, false},
      {"data dir missing", {{"QUORVELAN_VAR_DIR", missing.c_str()}}, false},
      {"config dir missing", {{"QUORVELAN_CONFIG_FILE", missingConfig.c_str()}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Paths> got = resolveWith(c.env, root());
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().text(), kNotMounted);
    }
  }
}

TEST_F(DefaultInstallDir, MissingDefaultDirectoryMeansStorageNotMounted) {
  // Shows that the complete tree resolves, so each failure below comes from the one directory
  // moved away.
  ASSERT_TRUE(resolveWith({}, root()));
  for (const char* dir : {"target", "var", "etc"}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(::rename(dir_.file(dir).c_str(), dir_.file("away").c_str()), 0);
    base::Result<Paths> got = resolveWith({}, root());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), kNotMounted);
    // Put back so that the next round lacks only its own directory; otherwise "var" would fail
    // merely because "target" was still gone.
    ASSERT_EQ(::rename(dir_.file("away").c_str(), dir_.file(dir).c_str()), 0);
  }
}

TEST(APIBases, OverrideReplacesTheDefaults) {
  const std::vector<std::string> defaults = {std::string("https://") + settings::kSiteHost,
                                             std::string("http://") + settings::kApiIPv4};
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> want;
  };
  // The long value is cut at its commas: the first piece loses three trailing slashes, the blank
  // ones are dropped and two bases remain. ",,,"  is not blank, so it replaces the defaults even
  // though no piece survives, giving an empty list; " / , // " ends the same way once its slashes
  // are stripped.
  const Case cases[] = {
      {nullptr, defaults},
      {"", defaults},
      {" \t\n", defaults},
      {"http://127.0.0.1:9000", {"http://127.0.0.1:9000"}},
      {"  https://a.example/api/// , ,http://b:81//,,  ", {"https://a.example/api", "http://b:81"}},
      {"x, ,y", {"x", "y"}},
      {",,,", {}},
      {" / , // ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(resolveAPIBases(c.value), c.want);
  }
}

}  // namespace
}  // namespace runtime
