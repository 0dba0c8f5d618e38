// The tunnel client's lines as they are read and shown: readClientLine,
// stripEscapes, cleanClientLine, and the masking and drawing of what the
// owner sees of them, maskSecrets and visibleLine.
//
// Properties:
//  - no ESC byte is left by stripEscapes, readClientLine or cleanClientLine;
//    what stripEscapes keeps is the input's bytes in order, and a line
//    without ESC comes back unchanged;
//  - readClientLine's level is 0, 'I', 'W' or 'E', its time empty or a
//    19-character time, its cause other only for a failed line and none for
//    a start or a connect;
//  - a secret standing between characters that no token holds never
//    survives maskSecrets, whatever text is around it; nor does the value
//    of an argument form ("Validation key <v> incorrect", "-vkey=<v>",
//    "-vkey <v>"), in any letter case, whatever the value;
//  - visibleLine gives valid UTF-8 with no C0 or C1 control, DEL, line or
//    paragraph separator or bidirectional control, at most maxBytes bytes
//    before its "…".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/text.h"
#include "fuzz_util.h"
#include "tunnel/client_line.h"
#include "tunnel/client_log.h"

namespace {

std::string randomCase(std::string_view word, FuzzedDataProvider& in) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && in.ConsumeBool()) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isSubsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void checkReading(std::string_view raw) {
  const std::string stripped = tunnel::stripEscapes(raw);
  FUZZ_CHECK(stripped.find('\x1b') == std::string::npos, "ESC kept in %s", fuzz::show(stripped).c_str());
  FUZZ_CHECK(isSubsequence(stripped, raw), "%s is not taken from %s", fuzz::show(stripped).c_str(),
             fuzz::show(raw).c_str());
  if (raw.find('\x1b') == std::string_view::npos) {
    FUZZ_CHECK(stripped == raw, "changed a line without escapes: %s", fuzz::show(raw).c_str());
  }
  const tunnel::ClientLine line = tunnel::readClientLine(raw);
  FUZZ_CHECK(line.level == 0 || line.level == 'I' || line.level == 'W' || line.level == 'E', "level %d for %s",
             line.level, fuzz::show(raw).c_str());
  FUZZ_CHECK(line.time.empty() || line.time.size() == 19, "time %s", fuzz::show(line.time).c_str());
  FUZZ_CHECK(line.text.find('\x1b') == std::string::npos, "ESC in the text of %s", fuzz::show(raw).c_str());
  FUZZ_CHECK(line.cause != tunnel::Cause::other || line.event == tunnel::LineEvent::failed,
             "other for a line that did not fail: %s", fuzz::show(raw).c_str());
  if (line.event == tunnel::LineEvent::started || line.event == tunnel::LineEvent::connected) {
    FUZZ_CHECK(line.cause == tunnel::Cause::none, "a cause for a start or a connect: %s", fuzz::show(raw).c_str());
  }
  const tunnel::TimedLine clean = tunnel::cleanClientLine(raw);
  FUZZ_CHECK(clean.text.find('\x1b') == std::string::npos, "ESC in the clean text of %s", fuzz::show(raw).c_str());
}

void checkVisible(std::string_view raw, std::size_t maxBytes) {
  const std::string shown = tunnel::visibleLine(raw, maxBytes);
  std::string_view body = shown;
  if (body.ends_with("…")) body.remove_suffix(std::string_view("…").size());
  FUZZ_CHECK(body.size() <= maxBytes, "%zu bytes past a bound of %zu", body.size(), maxBytes);
  std::size_t pos = 0;
  while (pos < shown.size()) {
    const std::size_t start = pos;
    const char32_t r = base::decodeRune(shown, pos);
    const bool bad = r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029 ||
                     (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069) || r == 0x200e || r == 0x200f ||
                     r == 0x061c || (r == 0xFFFD && shown.substr(start, pos - start) != "\xEF\xBF\xBD");
    FUZZ_CHECK(!bad, "U+%04X drawn as it is in %s", static_cast<unsigned>(r), fuzz::show(shown).c_str());
  }
}

// Characters that no token holds, to stand beside a secret.
constexpr char kApart[] = " \t,;&=\"'()<>/|!?#*+[]{}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  checkReading(raw);
  FuzzedDataProvider in(data, size);
  checkVisible(raw, in.ConsumeIntegralInRange<std::size_t>(0, 64));

  const int form = in.ConsumeIntegralInRange(0, 2);
  const std::string secret = "S" + std::to_string(in.ConsumeIntegral<std::uint32_t>()) + "Q";
  const std::string prefix = in.ConsumeRandomLengthString(120);
  std::string line, value;
  std::string suffix;
  if (form == 0) {
    // A stored secret, bare.
    value = secret;
    const char before = kApart[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kApart - 2)];
    const char after = kApart[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kApart - 2)];
    suffix = in.ConsumeRemainingBytesAsString();
    line = prefix + before + secret + after + suffix;
  } else if (form == 1) {
    // A refusal naming any key: the value runs to the line's last " incorrect".
    value = in.ConsumeRandomLengthString(40) + secret + in.ConsumeRandomLengthString(40);
    suffix = in.ConsumeRemainingBytesAsString();
    if (lower(suffix).find(" incorrect") != std::string::npos) return 0;
    line = prefix + " " + randomCase("validation key", in) + " " + value + " incorrect" + suffix;
  } else {
    // An echoed argument: the value runs to a blank or a quote.
    value = secret;
    const bool equals = in.ConsumeBool();
    const std::string end = in.ConsumeBool() ? " " : "\"";
    suffix = in.ConsumeRemainingBytesAsString();
    line = prefix + " " + randomCase("-vkey", in) + (equals ? "=" : " ") + value + end + suffix;
  }
  if (prefix.find(secret) != std::string::npos || suffix.find(secret) != std::string::npos) return 0;
  const std::string masked = tunnel::maskSecrets(line, {secret, "x"});
  FUZZ_CHECK(masked.find(secret) == std::string::npos, "secret kept in %s\n  from %s", fuzz::show(masked).c_str(),
             fuzz::show(line).c_str());
  return 0;
}
