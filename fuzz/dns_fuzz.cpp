// The resolver-file test dnsContentConfigured.
//
// Properties:
//  - on ASCII text it agrees with a plain reading of the rule: a line whose
//    first two blank-separated fields are "nameserver" and 223.5.5.5, and
//    another line with "nameserver" and 223.6.6.6;
//  - adding the two server lines to any text makes it configured;
//  - a "#" in front of every line makes any text unconfigured.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic/dns.h"
#include "fuzz_util.h"

namespace {

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && asciiSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !asciiSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool reference(std::string_view text) {
  bool first = false, second = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::vector<std::string_view> f = fields(text.substr(pos, nl - pos));
    if (f.size() >= 2 && f[0] == "nameserver") {
      if (f[1] == "223.5.5.5") {
        first = true;
      } else if (f[1] == "223.6.6.6") {
        second = true;
      }
    }
    pos = nl + 1;
  }
  return first && second;
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string commentedOut(std::string_view text) {
  std::string out = "#";
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.push_back('#');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool configured = diagnostic::dnsContentConfigured(text);
  if (ascii(text)) {
    FUZZ_CHECK(configured == reference(text), "configured=%d for %s", configured, fuzz::show(text).c_str());
  }
  const std::string added = std::string(text) + "\nnameserver 223.6.6.6\nnameserver 223.5.5.5\n";
  FUZZ_CHECK(diagnostic::dnsContentConfigured(added), "not configured with both servers added: %s",
             fuzz::show(added).c_str());
  const std::string commented = commentedOut(text);
  FUZZ_CHECK(!diagnostic::dnsContentConfigured(commented), "configured although commented out: %s",
             fuzz::show(commented).c_str());
  return 0;
}
