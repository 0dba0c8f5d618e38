// The activity log's masking, redactLogLine.
//
// Properties:
//  - a secret written after one of the keys (any letter case, any spacing
//    around ":" or "=") never survives, whatever text stands before and after
//    it, so long as "&" and a blank separate the key from what precedes it
//    (a key right after another key's separator is that key's value) and the
//    value ends where values end;
//  - a line without any of the keys comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "runtime/log.h"
#include "fuzz_util.h"

namespace {

// The keys' letters whose case partners lie outside ASCII: KELVIN SIGN for
// k, LATIN SMALL LETTER LONG S for s.
std::string spelled(std::string_view key, FuzzedDataProvider& in) {
  std::string out;
  for (char c : key) {
    const int pick = in.ConsumeIntegralInRange(0, 3);
    if (c == 'k' && pick == 3) {
      out += "\xE2\x84\xAA";
    } else if (c == 's' && pick == 3) {
      out += "\xC5\xBF";
    } else if (c >= 'a' && c <= 'z' && (pick & 1)) {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out;
}

std::string blanks(FuzzedDataProvider& in) {
  static constexpr char kBlanks[] = " \t\r\n\f";
  std::string out;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) out += kBlanks[in.ConsumeIntegralInRange(0, 4)];
  return out;
}

bool mentionsKey(std::string_view line) {
  for (unsigned char c : line) {
    if (c >= 0x80) return true;  // leave the non-ASCII spellings to the first property
  }
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("key") != std::string::npos || lower.find("password") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr std::string_view kKeys[] = {"vkey", "verify_key", "verifykey", "password"};
  static constexpr char kEnds[] = "& \t\r\n\f,;<>";

  const std::string key = spelled(kKeys[in.ConsumeIntegralInRange(0, 3)], in);
  std::string separator = blanks(in);
  separator += in.ConsumeBool() ? ':' : '=';
  separator += blanks(in);
  const bool bracketed = in.ConsumeBool();
  std::string secret = "S" + std::to_string(in.ConsumeIntegral<std::uint64_t>()) + "Q";
  const std::string value = bracketed ? "[" + secret + " " + in.ConsumeRandomLengthString(20) + "]" : secret;
  if (bracketed && value.find(']') != value.size() - 1) return 0;  // the value ends at its first "]"
  const char end = kEnds[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kEnds - 2)];
  const std::string prefix = in.ConsumeRandomLengthString(200);
  const std::string suffix = in.ConsumeRemainingBytesAsString();
  if (prefix.find(secret) != std::string::npos || suffix.find(secret) != std::string::npos) return 0;

  const std::string line = prefix + "& " + key + separator + value + end + suffix;
  const std::string masked = runtime::redactLogLine(line);
  FUZZ_CHECK(masked.find(secret) == std::string::npos, "secret kept in %s\n  from %s", fuzz::show(masked).c_str(),
             fuzz::show(line).c_str());

  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (!mentionsKey(raw)) {
    FUZZ_CHECK(runtime::redactLogLine(raw) == raw, "changed a line without keys: %s", fuzz::show(raw).c_str());
  }
  return 0;
}
