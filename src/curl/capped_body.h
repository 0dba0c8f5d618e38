// An answer's body kept up to a bound, for CURLOPT_WRITEFUNCTION with the
// body as CURLOPT_WRITEDATA: a large answer costs no more than the bound.
#pragma once

#include <cstddef>
#include <string>

namespace curl {

struct CappedBody {
  explicit CappedBody(std::size_t bound) : cap(bound) {}

  std::string text;
  std::size_t cap;
  bool capped = false;

  // curl has no "stop reading but succeed" answer for a write callback, so
  // this keeps what fits and aborts the transfer; the caller takes the
  // resulting write error as a normal end when capped says the bound caused
  // it (see endedWell).
  static std::size_t append(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<CappedBody*>(user);
    const std::size_t len = size * count;
    const std::size_t room = body->cap - body->text.size();
    if (len > room) {
      body->text.append(data, room);
      body->capped = true;
      return 0;
    }
    body->text.append(data, len);
    return len;
  }

  // writeError: CURLE_WRITE_ERROR, passed in so that this header needs no
  // curl header of its own.
  bool endedWell(int code, int writeError) const { return code == 0 || (code == writeError && capped); }
};

}  // namespace curl
