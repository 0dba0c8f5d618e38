// The pid-file reader readPidFile, on files holding the input.
//
// Properties: a pid comes back exactly when the trimmed content is a
// base-10 integer (optionally signed) greater than 1, and it is that
// integer; every other content is refused with "无效 PID".
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_util.h"
#include "tunnel/process.h"

namespace {

// The trimmed text as a decimal integer with an optional sign; nullopt when
// it is not one or does not fit in 64 bits.
std::optional<std::int64_t> decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzz::scratchDir() + "/npc_fuzz.pid";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  base::Result<pid_t> got = tunnel::readPidFile(path);
  const std::optional<std::int64_t> want = decimal(base::trim(text));
  if (got) {
    FUZZ_CHECK(*got > 1, "pid %d accepted from %s", static_cast<int>(*got), fuzz::show(text).c_str());
    FUZZ_CHECK(want && *want == *got, "pid %d read from %s", static_cast<int>(*got), fuzz::show(text).c_str());
  } else {
    FUZZ_CHECK(got.error().text() == "无效 PID", "unexpected error %s", got.error().text().c_str());
    // A pid beyond what pid_t holds may be refused; anything else valid may not.
    FUZZ_CHECK(!want || *want <= 1 || *want > INT32_MAX, "refused %s", fuzz::show(text).c_str());
  }
  return 0;
}
