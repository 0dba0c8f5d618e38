#include "runtime/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace runtime {
namespace {

[[nodiscard]] base::Status failed(std::string_view what, int err) {
  return base::fail("无法切换到应用用户: " + std::string(what) + ": " + std::strerror(err));
}

}  // namespace

base::Status becomeAppUser(const std::string& user) {
  if (::geteuid() != 0) return {};
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int err = user.empty() ? ENOENT : ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) return failed(user.empty() ? "(unnamed)" : user, err != 0 ? err : ENOENT);
  const uid_t uid = found->pw_uid;
  const gid_t gid = found->pw_gid;
  const std::string home = found->pw_dir != nullptr ? found->pw_dir : "";
  // A user that is root, or whose group is root's, would keep what the
  // switch is meant to give up.
  if (uid == 0) return failed(user + ": uid 0", EPERM);
  if (gid == 0) return failed(user + ": group 0", EPERM);
  // No supplementary groups at all: the caller's (root's) must not stay,
  // and the application needs none of the user's.
  if (::setgroups(0, nullptr) != 0) return failed("setgroups", errno);
  if (::setgid(gid) != 0) return failed("setgid", errno);
  if (::setuid(uid) != 0) return failed("setuid", errno);
  // A half switch (a uid that could be taken back) would be worse than none.
  if (::geteuid() != uid || ::getuid() != uid || ::getegid() != gid || ::getgid() != gid ||
      ::getgroups(0, nullptr) != 0 || ::setuid(0) == 0) {
    return failed("verify", EPERM);
  }
  // Root's HOME would go on to the clients and the supervisor, which then
  // look for their files in a directory they may not read: they get the
  // user's own, as a login as that user would give them.
  if (home.empty()) {
    ::unsetenv("HOME");
  } else if (::setenv("HOME", home.c_str(), 1) != 0) {
    return failed("setenv HOME", errno);
  }
  return {};
}

}  // namespace runtime
