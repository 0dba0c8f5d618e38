// What went wrong, and what it went wrong inside of.
//
// Every operation that can fail returns Result<T>; nothing is thrown across a
// folder boundary. An Error carries a kind, the text shown to whoever reads it,
// the raiser's own field (the service message of an API error) and an optional
// cause. Callers ask for a kind anywhere in the chain with hasKind/findKind and
// never compare texts. A successful Result holds no Error at all.
#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace base {

enum class ErrorKind {
  text,
  apiConnection,
  apiCredential,
  apiResponse,
  partialStart,      // a start that launched some of its nodes, not all
  stoppedMeanwhile,  // a start that an owner's stop overtook
};

class Error {
 public:
  // A plain text error.
  explicit Error(std::string text) : Error(ErrorKind::text, std::move(text), {}, nullptr) {}
  Error(ErrorKind kind, std::string text, std::string field, std::shared_ptr<const Error> cause)
      : kind_(kind), text_(std::move(text)), field_(std::move(field)), cause_(std::move(cause)) {}
  // A system call's failure; code() is its errno.
  static Error fromErrno(std::string text, int errnum) {
    Error e(std::move(text));
    e.code_ = errnum;
    return e;
  }

  ErrorKind kind() const { return kind_; }
  // The error's text, as a user or the log sees it.
  const std::string& text() const { return text_; }
  // The raiser's own value: the service's message for apiCredential and
  // apiResponse errors; empty for the others.
  const std::string& field() const { return field_; }
  // The wrapped error; nullptr ends the chain.
  const Error* cause() const { return cause_.get(); }
  // errno of a failed system call, 0 otherwise.
  int code() const { return code_; }

 private:
  ErrorKind kind_;
  std::string text_;
  std::string field_;
  std::shared_ptr<const Error> cause_;  // shared: errors are copied freely
  int code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// The first error of that kind in err's chain (err itself first), or nullptr.
const Error* findKind(const Error& err, ErrorKind kind);
inline bool hasKind(const Error& err, ErrorKind kind) { return findKind(err, kind) != nullptr; }

// "<op> <path>: <strerror(errnum)>", the file system's own wording.
Error errnoError(std::string_view op, std::string_view path, int errnum);

void PrintTo(const Error& err, std::ostream* os);

}  // namespace base

#define TRY(expr)                                              \
  do {                                                         \
    auto try_result_ = (expr);                                 \
    if (!try_result_) return std::unexpected(try_result_.error()); \
  } while (0)
