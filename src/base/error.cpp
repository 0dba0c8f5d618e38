/*
 * Searches and prints error chains and words the failures of system calls. Chains are walked from
 * the outermost error through cause() until nullptr, so the outermost match wins.
 */
#include "base/error.h"

#include <cstring>

namespace base {

const Error* findKind(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

// errnoError("open", "/a", ENOENT) reads "open /a: No such file or directory" on Linux, and code()
// keeps ENOENT for callers such as isNotExist.
Error errnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(errnum));
  return Error::fromErrno(std::move(text), errnum);
}

void PrintTo(const Error& err, std::ostream* os) {
  static constexpr const char* kNames[] = {"text", "apiConnection", "apiCredential", "apiResponse"};
  const char* sep = "";
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    *os << sep << kNames[static_cast<int>(e->kind())] << "{\"" << e->text() << "\"";
    if (!e->field().empty()) *os << ", field=\"" << e->field() << "\"";
    *os << "}";
    sep = " <- ";
  }
}

}  // namespace base
