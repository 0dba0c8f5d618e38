/*
 * Cuts a host and an optional port out of a text by the caller's rules, and turns a port text into
 * a number. A text starting with '[' under Brackets::leading takes a path of its own; others are
 * cut at the first or last colon. The results are views into the caller's text, which must outlive
 * them. The port is not judged while splitting, so a caller passes it to portNumber afterwards.
 */
#include "base/host_port.h"

#include <charconv>

namespace base {

std::expected<HostPort, HostPortFault> splitHostPort(std::string_view text, const HostPortRules& rules) {
  HostPort out;
  if (rules.brackets == Brackets::leading && text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortFault::missingBracket);
    // close is at least 1 here, so the length cannot wrap; "[]:8024" gives an empty host.
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) {
      if (rules.portRequired) return std::unexpected(HostPortFault::missingPort);
      return out;
    }
    if (rest.front() != ':') return std::unexpected(HostPortFault::missingPort);
    out.port = rest.substr(1);
    if (rules.strictBrackets) {
      if (out.host.find('[') != std::string_view::npos || out.port->find_first_of("[]") != std::string_view::npos) {
        return std::unexpected(HostPortFault::strayBracket);
      }
      if (out.port->find(':') != std::string_view::npos) return std::unexpected(HostPortFault::tooManyColons);
    }
    return out;
  }

  const bool lastColon = rules.colonsInBareHost || rules.brackets == Brackets::enclosing;
  const std::size_t colon = lastColon ? text.rfind(':') : text.find(':');
  if (colon == std::string_view::npos) {
    if (rules.portRequired) return std::unexpected(HostPortFault::missingPort);
    out.host = text;
    return out;
  }
  // Without the last-colon rule a second colon is ambiguous: "::1:8024" is refused instead of
  // giving an empty host.
  if (!lastColon && text.find(':', colon + 1) != std::string_view::npos) {
    return std::unexpected(HostPortFault::tooManyColons);
  }
  if (rules.strictBrackets && text.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(HostPortFault::strayBracket);
  }
  out.host = text.substr(0, colon);
  out.port = text.substr(colon + 1);
  // The size test comes first because front() and back() need a non-empty host, and size() - 2
  // must not wrap.
  if (rules.brackets == Brackets::enclosing && out.host.size() >= 2 && out.host.front() == '[' &&
      out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    out.bracketed = true;
  }
  return out;
}

std::optional<std::uint16_t> portNumber(std::string_view text, unsigned lowest) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or space for an unsigned value and reports overflow in ec. The end
  // check refuses trailing text such as "80 ", and the upper bound keeps the cast below lossless.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < lowest || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace base
