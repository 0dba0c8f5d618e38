// The page program loads its network stack (libcurl and the TLS library,
// quorvelan-net.so) only on its first network call, from the directory of its
// own executable: page views without one never map it, a program reached
// through a link still finds it, and a program without it answers with a
// connection error instead of failing otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "service/test_server.h"
#include "cgi_process.h"

namespace {

namespace fs = std::filesystem;

// The loader's own trace (LD_DEBUG=files) names every object it maps.
class NetworkModuleProcess : public testutil::CgiProcessTest {
 protected:
  NetworkModuleProcess() : api_(service::testing::answerAll(503, "{}")) {
    setEnv("LD_DEBUG", "files");
    setEnv("QUORVELAN_API_BASES", api_.base());
  }

  static std::string moduleBesideTheProgram() {
    return (fs::path(QUORVELAN_BINARY).parent_path() / "quorvelan-net.so").string();
  }

  static bool loadedModule(const testutil::CgiAnswer& a) {
    return a.err.find("quorvelan-net.so") != std::string::npos;
  }

  service::testing::TestServer api_;
};

TEST_F(NetworkModuleProcess, OnlyANetworkCallLoadsIt) {
  ASSERT_TRUE(fs::exists(moduleBesideTheProgram()));
  testutil::CgiAnswer page = get();
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(loadedModule(page)) << "the logged-out page loaded the network module";
  testutil::CgiAnswer version = command({"--version"});
  EXPECT_EQ(version.out, "7.5\n");
  EXPECT_FALSE(loadedModule(version)) << "--version loaded the network module";
  EXPECT_TRUE(api_.received().empty());

  testutil::CgiAnswer login = postForm("action=login&username=u&password=p");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.err.find("file=" + moduleBesideTheProgram()), std::string::npos)
      << "the module was not loaded from beside the program:\n" << login.err.substr(0, 2000);
  EXPECT_FALSE(api_.received().empty()) << "the login never reached the service";
}

TEST_F(NetworkModuleProcess, ALinkToTheProgramFindsTheModuleBesideTheTarget) {
  const std::string link = dir().file("www/index.cgi");
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(QUORVELAN_BINARY, link);
  setBinary(link);
  testutil::CgiAnswer login = postForm("action=login&username=u&password=p");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.err.find("file=" + moduleBesideTheProgram()), std::string::npos);
  EXPECT_FALSE(api_.received().empty());
}

TEST_F(NetworkModuleProcess, WithoutTheModuleACallIsAConnectionError) {
  const std::string alone = dir().file("alone/quorvelan");
  fs::create_directories(fs::path(alone).parent_path());
  fs::copy_file(QUORVELAN_BINARY, alone);
  fs::permissions(alone, fs::perms::owner_all);
  setBinary(alone);
  testutil::CgiAnswer login = postForm("action=login&username=u&password=p");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("网络连接失败，请检查网络和 DNS 后重试"), std::string::npos);
  EXPECT_TRUE(api_.received().empty());
  // The page without a network call is unaffected.
  EXPECT_EQ(get().status, 200);
}

}  // namespace
