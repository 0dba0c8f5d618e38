// Process tests run by root. Started as root, the executables become the
// build's application user (QUORVELAN_APP_USER; a test build run as root is
// configured with one that exists here, such as nobody), so whatever they
// read, write or run below a test's directory must be that user's, and the
// clients they are to find and end must run as that user too. Not root:
// everything here leaves things as they are.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

struct AppUser {
  uid_t uid;
  gid_t gid;
};

// The build's application user, when it exists on this machine.
inline std::optional<AppUser> appUser() {
  const passwd* pw = ::getpwnam(QUORVELAN_APP_USER);
  if (pw == nullptr) return std::nullopt;
  return AppUser{pw->pw_uid, pw->pw_gid};
}

inline bool runAsRoot() { return ::geteuid() == 0; }

// Gives root and everything below it to the application user. Links are
// changed themselves, never followed; a file shared with the build through a
// hard link keeps its owner (it is readable and executable by all).
inline void handToAppUser(const std::string& root) {
  if (!runAsRoot()) return;
  const std::optional<AppUser> user = appUser();
  if (!user) {
    ADD_FAILURE() << "the application user \"" QUORVELAN_APP_USER
                     "\" does not exist: as root, configure the test build with -DQUORVELAN_APP_USER=nobody";
    return;
  }
  auto give = [&](const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return;
    if (::lchown(path.c_str(), user->uid, user->gid) != 0) ADD_FAILURE() << "lchown " << path;
  };
  give(root);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    give(it->path().string());
  }
}

// Drops to the application user in a child about to exec, when root: only
// async-signal-safe calls. Answers false when the drop failed.
inline bool dropToAppUserInChild(const std::optional<AppUser>& user) {
  if (!user) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(user->gid) == 0 && ::setuid(user->uid) == 0;
}

}  // namespace testutil
