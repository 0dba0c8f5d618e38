#include "runtime/identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace runtime {
namespace {

base::Status failed(std::string_view what) {
  return base::fail("无法切换到应用用户: " + std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

base::Status becomeDataOwner(const std::string& dataDir) {
  if (::geteuid() != 0) return {};
  struct stat st{};
  // No directory yet: nothing says whose it is, and the process was given no
  // other user to become.
  if (dataDir.empty() || ::stat(dataDir.c_str(), &st) != 0 || st.st_uid == 0) return {};
  const uid_t uid = st.st_uid;
  gid_t gid = st.st_gid;

  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (found != nullptr) gid = found->pw_gid;
  // The directory's group of an owner without a passwd entry may be root's;
  // landing in group 0 would keep what the switch is meant to give up.
  if (gid == 0) {
    errno = EPERM;
    return failed("group 0");
  }
  // No supplementary groups at all: the caller's (root's) must not stay,
  // and the application needs none of the user's.
  if (::setgroups(0, nullptr) != 0) return failed("setgroups");
  if (::setgid(gid) != 0) return failed("setgid");
  if (::setuid(uid) != 0) return failed("setuid");
  // A half switch (a uid that could be taken back) would be worse than none.
  if (::geteuid() != uid || ::getuid() != uid || ::getegid() != gid || ::getgid() != gid ||
      ::getgroups(0, nullptr) != 0 || ::setuid(0) == 0) {
    errno = EPERM;
    return failed("verify");
  }
  return {};
}

}  // namespace runtime
