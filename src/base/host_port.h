// Splitting "host:port" texts: node addresses, Host and Origin headers and
// the access addresses the page links to.
//
// The readers of these texts do not all accept the same: a node address
// needs its port, a Host header may leave it to the scheme, an access
// address knows no brackets at all. Each states its rules here rather than
// carrying a parser of its own; what a port must look like is the reader's
// to judge (portNumber for the usual range).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace base {

enum class Brackets {
  // A '[' is a character like any other, and a colon always ends the host.
  none,
  // The port follows the last colon; a host written in one pair of brackets
  // loses them, whatever it holds.
  enclosing,
  // A text that starts with '[' holds its host up to the first ']', and only
  // a colon may follow that.
  leading,
};

struct HostPortRules {
  Brackets brackets = Brackets::leading;
  // An unbracketed host may hold colons; its port then follows the last one.
  bool colonsInBareHost = false;
  // With Brackets::leading: no bracket outside the pair around the host, and
  // no colon in the port.
  bool strictBrackets = false;
  bool portRequired = true;
};

enum class HostPortFault { missingBracket, missingPort, tooManyColons, strayBracket };

struct HostPort {
  std::string_view host;  // without its brackets
  // After the colon, possibly empty; nullopt when the text has no port.
  std::optional<std::string_view> port;
  bool bracketed = false;
};

// The text is taken as it is: trimming and letter case are the reader's.
std::expected<HostPort, HostPortFault> splitHostPort(std::string_view text, const HostPortRules& rules = {});

// A port of decimal digits only, from lowest to 65535.
std::optional<std::uint16_t> portNumber(std::string_view text, unsigned lowest = 1);

}  // namespace base
