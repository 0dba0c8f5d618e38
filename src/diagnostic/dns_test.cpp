#include "diagnostic/dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "build_settings.h"
#include "runtime/paths.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace diagnostic {
namespace {

namespace fs = std::filesystem;

TEST(DnsContentConfigured, NeedsBothServersOnNameserverLines) {
  struct Case {
    const char* name;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"both", "nameserver 223.5.5.5\nnameserver 223.6.6.6\n", true},
      {"either order", "nameserver 223.6.6.6\nnameserver 223.5.5.5", true},
      {"only the first", "nameserver 223.5.5.5\n", false},
      {"only the second", "nameserver 223.6.6.6\n", false},
      {"empty", "", false},
      {"comment after the address", "nameserver 223.5.5.5 # ali\nnameserver 223.6.6.6\n", true},
      {"commented out", "nameserver 223.5.5.5\n#nameserver 223.6.6.6\n", false},
      {"commented out with blank", "nameserver 223.5.5.5\n# nameserver 223.6.6.6\n", false},
      {"upper case keyword", "NAMESERVER 223.5.5.5\nnameserver 223.6.6.6\n", false},
      {"carriage returns", "nameserver 223.5.5.5\r\nnameserver 223.6.6.6\r\n", true},
      {"tabs and blanks around", "\tnameserver\t223.5.5.5  \n  nameserver \t 223.6.6.6\t\n", true},
      {"other servers before and after",
       "search lan\nnameserver 192.168.1.1\nnameserver 223.6.6.6\noptions edns0\nnameserver 223.5.5.5\n"
       "nameserver 8.8.8.8\n",
       true},
      {"both on one line", "nameserver 223.5.5.5 223.6.6.6\n", false},
      {"keyword alone", "nameserver\nnameserver 223.6.6.6\n", false},
      {"address with suffix", "nameserver 223.5.5.50\nnameserver 223.6.6.6\n", false},
      {"other keyword", "server 223.5.5.5\nnameserver 223.6.6.6\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dnsContentConfigured(c.text), c.want);
  }
}

constexpr char kConfigured[] = "nameserver 223.5.5.5\nnameserver 223.6.6.6\n";

// A resolver file and an install directory of the test's own. The helper
// finds the resolver file through QUORVELAN_RESOLV_CONF, as the real helper
// does in tests.
class DnsSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(helper()).parent_path());
    setResolvConfPathForTest(resolv());
    setenv("QUORVELAN_RESOLV_CONF", resolv().c_str(), 1);
  }
  void TearDown() override {
    setResolvConfPathForTest(settings::kResolvConf);
    unsetenv("QUORVELAN_RESOLV_CONF");
  }

  std::string resolv() const { return (dir_ / "resolv.conf").string(); }
  std::string helper() const { return runtime::paths().installDir + "/bin/config_dns.sh"; }
  std::string read(const fs::path& p) const { return base::readFile(p.string()).value_or("<unreadable>"); }
  void writeResolv(std::string_view text) { ASSERT_TRUE(base::writeFile(resolv(), text, 0644)); }
  void writeHelper(std::string_view body, mode_t mode = 0755) {
    fs::remove_all(helper());
    ASSERT_TRUE(base::writeFile(helper(), "#!/bin/sh\n" + std::string(body) + "\n", mode));
    ASSERT_EQ(::chmod(helper().c_str(), mode), 0);
  }
  void installRealHelper() {
    fs::remove_all(helper());
    fs::copy_file(fs::path(QUORVELAN_SOURCE_DIR) / "scripts/config_dns.sh", helper());
    ASSERT_EQ(::chmod(helper().c_str(), 0755), 0);
  }

  testutil::TempDir tmp_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(tmp_)};
  const fs::path dir_ = tmp_.path();
};

TEST_F(DnsSwitch, AlreadyConfiguredRunsNothing) {
  writeResolv(std::string("search lan\n") + kConfigured);
  // Absent helper: no matter.
  EXPECT_TRUE(configureAliDNS());
  // Present helper: not run.
  writeHelper("touch \"" + (dir_ / "ran").string() + "\"; exit 1");
  page::PageData page;
  actionConfigDNS(page::Form{}, state::Config{}, page);
  EXPECT_EQ(page.Message, "DNS 配置完成");
  EXPECT_EQ(page.MessageType, "");
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(DnsSwitch, UnusableHelperIsReported) {
  writeResolv("nameserver 127.0.0.53\n");
  struct Case {
    const char* name;
    int mode;  // -1: missing, -2: a directory
  };
  const Case cases[] = {{"missing", -1}, {"directory", -2}, {"0644", 0644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(helper());
    if (c.mode == -2) fs::create_directory(helper());
    if (c.mode >= 0) writeHelper("exit 0", static_cast<mode_t>(c.mode));
    base::Status st = configureAliDNS();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "DNS 配置助手不存在，请重新安装最新版客户端");
  }
}

TEST_F(DnsSwitch, HelperOutcomes) {
  struct Case {
    const char* name;
    const char* body;
    const char* message;
    const char* type;
  };
  const Case cases[] = {
      {"fails with output", "echo '  sudo: a password is required  '; exit 1",
       "DNS 配置失败: sudo: a password is required", "error"},
      {"fails silently", "exit 3", "DNS 配置失败: ", "error"},
      {"stdout and stderr in order", "echo one; echo two >&2; echo three; exit 2", "DNS 配置失败: one\ntwo\nthree",
       "error"},
      {"standard input is empty", "read line; echo \"stdin:[$line]\"; exit 1", "DNS 配置失败: stdin:[]", "error"},
      {"killed by a signal", "echo dying; kill -9 $$", "DNS 配置失败: dying", "error"},
      {"succeeds without changing the file", "exit 0", "DNS 命令已执行，但系统配置校验失败", "error"},
      {"succeeds with one server only", "echo 'nameserver 223.5.5.5' > \"$QUORVELAN_RESOLV_CONF\"",
       "DNS 命令已执行，但系统配置校验失败", "error"},
      {"succeeds", "printf 'nameserver 223.6.6.6\\nnameserver 223.5.5.5\\n' >> \"$QUORVELAN_RESOLV_CONF\"",
       "DNS 配置完成", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeResolv("nameserver 127.0.0.53\n");
    writeHelper(c.body);
    page::PageData page;
    actionConfigDNS(page::Form{}, state::Config{}, page);
    EXPECT_EQ(page.Message, c.message);
    EXPECT_EQ(page.MessageType, c.type);
  }
}

TEST_F(DnsSwitch, UnreadableResolverFileReadsEmpty) {
  EXPECT_EQ(readDNSConfig(), "");  // missing
  fs::create_directory(resolv());
  EXPECT_EQ(readDNSConfig(), "");
  fs::remove(resolv());
  writeResolv("nameserver 1.2.3.4\n");
  EXPECT_EQ(readDNSConfig(), "nameserver 1.2.3.4\n");
}

TEST_F(DnsSwitch, RealHelperConfiguresAndKeepsTheFirstBackup) {
  const std::string original = "# from dhcp\nsearch lan\nnameserver 192.168.1.1\noptions edns0\n";
  writeResolv(original);
  installRealHelper();
  ASSERT_TRUE(configureAliDNS());
  EXPECT_EQ(read(resolv()),
            "nameserver 223.5.5.5\nnameserver 223.6.6.6\n# from dhcp\nsearch lan\noptions edns0\n");
  EXPECT_EQ(read(resolv() + ".quorvelan.bak"), original);
  struct stat st;
  ASSERT_EQ(::stat(resolv().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A later run (someone changed the file again) keeps the first backup and
  // stays idempotent on its own lines.
  writeResolv("nameserver 223.5.5.5\nsearch lan\n");
  ASSERT_TRUE(configureAliDNS());
  EXPECT_EQ(read(resolv()), "nameserver 223.5.5.5\nnameserver 223.6.6.6\nsearch lan\n");
  EXPECT_EQ(read(resolv() + ".quorvelan.bak"), original);
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string().starts_with(".");
  EXPECT_EQ(entries, 0);
}

// Runs the real helper directly; returns its exit status and output.
struct ScriptRun {
  int status;
  std::string output;
};
ScriptRun runScript(const std::string& resolvPath) {
  std::string cmd = "QUORVELAN_RESOLV_CONF='" + resolvPath + "' /bin/sh '" QUORVELAN_SOURCE_DIR
                    "/scripts/config_dns.sh' </dev/null 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  ScriptRun run{-1, ""};
  if (f == nullptr) return run;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) run.output.append(buf, n);
  int status = ::pclose(f);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(DnsSwitch, RealHelperReplacesALinkWithAFile) {
  // Like systemd-resolved's stub file: the link's target belongs to a
  // daemon and stays untouched; the link is what the backup keeps.
  fs::create_directories(dir_ / "run");
  const fs::path target = dir_ / "run/stub-resolv.conf";
  ASSERT_TRUE(base::writeFile(target.string(), "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", 0644));
  fs::create_symlink(target, resolv());

  ScriptRun run = runScript(resolv());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_FALSE(fs::is_symlink(resolv()));
  EXPECT_EQ(read(resolv()), "nameserver 223.5.5.5\nnameserver 223.6.6.6\noptions edns0 trust-ad\nsearch .\n");
  EXPECT_EQ(read(target), "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n");
  const fs::path backup = resolv() + ".quorvelan.bak";
  ASSERT_TRUE(fs::is_symlink(backup));
  EXPECT_EQ(fs::read_symlink(backup), target);
}

TEST_F(DnsSwitch, RealHelperEdgeCases) {
  // A dangling link: replaced, and the link kept as the backup.
  fs::create_symlink(dir_ / "gone", resolv());
  ScriptRun run = runScript(resolv());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(read(resolv()), kConfigured);
  EXPECT_TRUE(fs::is_symlink(resolv() + ".quorvelan.bak"));

  // No file at all: created, nothing to back up.
  const std::string fresh = (dir_ / "fresh.conf").string();
  run = runScript(fresh);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(read(fresh), kConfigured);
  EXPECT_FALSE(fs::exists(fresh + ".quorvelan.bak"));

  // A directory in its place: refused with one line.
  const std::string directory = (dir_ / "dir.conf").string();
  fs::create_directory(directory);
  run = runScript(directory);
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.output, directory + " 是目录，无法写入 DNS 配置\n");
  EXPECT_TRUE(fs::is_empty(directory));
}

}  // namespace
}  // namespace diagnostic
