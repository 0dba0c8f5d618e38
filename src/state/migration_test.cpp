#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/paths.h"
#include "state/config.h"
#include "state/test_util.h"

namespace state {
namespace {

using testing::exists;
using testing::fileMode;
using testing::fileText;
using testing::putFile;

class MigrationTest : public testing::StateTest {
 protected:
  std::string legacyUnder(const char* dir) const { return runtime::paths().installDir + "/" + dir + "/config.json"; }
};

TEST_F(MigrationTest, MovesTheFirstLegacyFileIntoPlace) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;   // config.json before, mode 0644
    std::optional<std::string> underConfig;
    std::optional<std::string> underConf;
    const char* wantError;                 // nullptr: success
    std::optional<std::string> wantFile;   // config.json after; nullopt: absent
  };
  const Case cases[] = {
      {"existing array is kept", "[1, 2]", R"({"username": "old"})", std::nullopt, nullptr, "[1, 2]"},
      {"existing empty file", "", R"({"username": "old"})", std::nullopt, "已有配置格式无效，已保留原文件", ""},
      {"existing text that is not JSON", "{\"username\": ", std::nullopt, std::nullopt,
       "已有配置格式无效，已保留原文件", "{\"username\": "},
      {"nothing to migrate", std::nullopt, std::nullopt, std::nullopt, nullptr, std::nullopt},
      {"user name and password gain remember_password", std::nullopt, R"({"username": "u", "password": "p"})",
       std::nullopt, nullptr, "{\n  \"password\": \"p\",\n  \"remember_password\": true,\n  \"username\": \"u\"\n}"},
      {"remember_password false is kept", std::nullopt, R"({"username": "u", "remember_password": false})",
       std::nullopt, nullptr, "{\n  \"remember_password\": false,\n  \"username\": \"u\"\n}"},
      {"only under conf", std::nullopt, std::nullopt, R"({"username": "c"})", nullptr,
       "{\n  \"remember_password\": true,\n  \"username\": \"c\"\n}"},
      {"config wins over conf", std::nullopt, R"({"username": "a"})", R"({"username": "b"})", nullptr,
       "{\n  \"remember_password\": true,\n  \"username\": \"a\"\n}"},
      {"invalid under config, valid under conf", std::nullopt, R"({"username": )", R"({"username": "b"})",
       "旧配置格式无效，已保留原文件", std::nullopt},
      {"legacy array", std::nullopt, R"(["u"])", std::nullopt, "旧配置格式无效，已保留原文件", std::nullopt},
      {"legacy null", std::nullopt, "null", R"({"username": "b"})", "旧配置格式无效，已保留原文件",
       std::nullopt},
      {"values of any kind, keys sorted at every level", std::nullopt,
       R"({"username": "a<b", "client_id": 12, "extra": {"z": [1.5, null, {}], "a": []},
           "big": 1e21, "tiny": 0.0000001, "dup": 1, "dup": 2, "Remember_Password": false})",
       std::nullopt, nullptr,
       "{\n"
       "  \"Remember_Password\": false,\n"
       "  \"big\": 1e+21,\n"
       "  \"client_id\": 12,\n"
       "  \"dup\": 2,\n"
       "  \"extra\": {\n"
       "    \"a\": [],\n"
       "    \"z\": [\n"
       "      1.5,\n"
       "      null,\n"
       "      {}\n"
       "    ]\n"
       "  },\n"
       "  \"remember_password\": true,\n"
       "  \"tiny\": 1e-7,\n"
       "  \"username\": \"a\\u003cb\"\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/etc");
    std::filesystem::remove_all(runtime::paths().installDir);
    const std::string& target = runtime::paths().configFile;
    if (c.existing) putFile(target, *c.existing, 0644);
    if (c.underConfig) putFile(legacyUnder("config"), *c.underConfig, 0644);
    if (c.underConf) putFile(legacyUnder("conf"), *c.underConf, 0644);

    base::Status st = migrateLegacyConfig();
    if (c.wantError == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.wantError);
    }
    EXPECT_EQ(fileText(target), c.wantFile);
    if (c.wantFile && st) {
      EXPECT_EQ(fileMode(target), 0600);
    }
    // The legacy files are only read.
    EXPECT_EQ(fileText(legacyUnder("config")), c.underConfig);
    EXPECT_EQ(fileText(legacyUnder("conf")), c.underConf);
  }
}

TEST_F(MigrationTest, CreatesAMissingDirectoryWith0700) {
  mode_t oldMask = ::umask(022);
  setConfigFile(root_ + "/etc/sub/config.json");
  putFile(legacyUnder("config"), R"({"username": "u"})");
  EXPECT_TRUE(migrateLegacyConfig());
  ::umask(oldMask);
  EXPECT_EQ(fileMode(root_ + "/etc"), 0700);
  EXPECT_EQ(fileMode(root_ + "/etc/sub"), 0700);
  EXPECT_EQ(fileMode(runtime::paths().configFile), 0600);
}

TEST_F(MigrationTest, SkipsTheCandidateThatIsTheConfigFileItself) {
  // An install directory from the environment without a config path of its
  // own: config.json is the second candidate.
  setConfigFile(legacyUnder("conf"));
  // The first candidate is missing and the second is skipped, so the call succeeds without
  // creating anything.
  EXPECT_TRUE(migrateLegacyConfig());
  EXPECT_FALSE(exists(legacyUnder("conf")));

  // With a file under config, the first candidate is copied to the target under conf.
  putFile(legacyUnder("config"), R"({"username": "u"})");
  EXPECT_TRUE(migrateLegacyConfig());
  EXPECT_EQ(fileText(legacyUnder("conf")), "{\n  \"remember_password\": true,\n  \"username\": \"u\"\n}");
}

TEST_F(MigrationTest, ReportsReadErrorsOtherThanAMissingFile) {
  const std::string& target = runtime::paths().configFile;
  std::filesystem::create_directories(target);  // config.json is a directory
  base::Status st = migrateLegacyConfig();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + target + ": Is a directory");

  std::filesystem::remove(target);
  std::filesystem::create_directories(legacyUnder("config"));
  putFile(legacyUnder("conf"), R"({"username": "b"})");
  st = migrateLegacyConfig();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + legacyUnder("config") + ": Is a directory");
  EXPECT_FALSE(exists(target));
}

}  // namespace
}  // namespace state
