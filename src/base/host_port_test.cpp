/*
 * Runs the same texts through five sets of splitting rules and compares the outcomes side by side,
 * so that a change made for one reader shows up in the others. The helper turns a result or a
 * fault into one short string, which lets a table row hold the five expectations in the order the
 * rules are declared. A second table covers the port number parser, with its lower bound as a
 * column.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// What a split gave, in one line: "host|port|[]" with "-" for no port, or
// the fault's name.
std::string shown(std::string_view text, const HostPortRules& rules) {
  const auto split = splitHostPort(text, rules);
  if (!split) {
    switch (split.error()) {
      case HostPortFault::missingBracket: return "missingBracket";
      case HostPortFault::missingPort: return "missingPort";
      case HostPortFault::tooManyColons: return "tooManyColons";
      case HostPortFault::strayBracket: return "strayBracket";
    }
  }
  // A missing port and an empty one stay distinct: "relay" shows as "relay|-" but "relay:" as
  // "relay|".
  return std::string(split->host) + "|" + (split->port ? std::string(*split->port) : "-") +
         (split->bracketed ? "|[]" : "");
}

TEST(HostPort, EachReadersRules) {
  // The defaults: leading brackets, a required port, and no colons in a bare host.
  const HostPortRules node{};                                     // a node address for the self-check
  const HostPortRules strict{.strictBrackets = true};             // a node address's identity
  const HostPortRules header{.colonsInBareHost = true, .portRequired = false};  // Host and Origin
  const HostPortRules socket{.brackets = Brackets::enclosing};    // a node against socket rows
  const HostPortRules access{.brackets = Brackets::none, .portRequired = false};  // a shown address
  struct Case {
    const char* text;
    const char* node;
    const char* strict;
    const char* header;
    const char* socket;
    const char* access;
  };
  // The columns follow the order of the rules above. "[::1]" shows how they part: node and strict
  // find no port after the bracket, header accepts that, and access sees two colons. socket cuts
  // at the last colon, which lies inside the brackets, and so gets host "[:" and port "1]"; that
  // host does not end in ']', so nothing is stripped.
  const Case cases[] = {
      {"relay.example:8024", "relay.example|8024", "relay.example|8024", "relay.example|8024",
       "relay.example|8024", "relay.example|8024"},
      {"Relay:0", "Relay|0", "Relay|0", "Relay|0", "Relay|0", "Relay|0"},  // case and port 0 are the reader's
      {"[::1]:8024", "::1|8024|[]", "::1|8024|[]", "::1|8024|[]", "::1|8024|[]", "tooManyColons"},
      {"[::1]", "missingPort", "missingPort", "::1|-|[]", "[:|1]", "tooManyColons"},
      {"relay", "missingPort", "missingPort", "relay|-", "missingPort", "relay|-"},
      {"", "missingPort", "missingPort", "|-", "missingPort", "|-"},
      {"relay:", "relay|", "relay|", "relay|", "relay|", "relay|"},
      {"[::1]:", "::1||[]", "::1||[]", "::1||[]", "::1||[]", "tooManyColons"},
      {":8024", "|8024", "|8024", "|8024", "|8024", "|8024"},
      {"[]:8024", "|8024|[]", "|8024|[]", "|8024|[]", "|8024|[]", "[]|8024"},
      {"::1:8024", "tooManyColons", "tooManyColons", "::1|8024", "::1|8024", "tooManyColons"},
      {"[::1:8024", "missingBracket", "missingBracket", "missingBracket", "[::1|8024", "tooManyColons"},
      {"[::1]x:8024", "missingPort", "missingPort", "missingPort", "[::1]x|8024", "tooManyColons"},
      {"[::1]:80:90", "::1|80:90|[]", "tooManyColons", "::1|80:90|[]", "[::1]:80|90", "tooManyColons"},
      {"[a[b]:80", "a[b|80|[]", "strayBracket", "a[b|80|[]", "a[b|80|[]", "[a[b]|80"},
      {"[a]:8]0", "a|8]0|[]", "strayBracket", "a|8]0|[]", "a|8]0|[]", "[a]|8]0"},
      {"a]:80", "a]|80", "strayBracket", "a]|80", "a]|80", "a]|80"},
      {" relay:80 ", " relay|80 ", " relay|80 ", " relay|80 ", " relay|80 ", " relay|80 "},  // no trimming
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown(c.text, node), c.node);
    EXPECT_EQ(shown(c.text, strict), c.strict);
    EXPECT_EQ(shown(c.text, header), c.header);
    EXPECT_EQ(shown(c.text, socket), c.socket);
    EXPECT_EQ(shown(c.text, access), c.access);
  }
}

TEST(HostPort, PortNumber) {
  struct Case {
    const char* text;
    unsigned lowest;
    int want;  // -1: refused
  };
  // "0" appears twice because its outcome depends on lowest. Leading zeros are allowed, so "0080"
  // is 80. "65536" parses but exceeds the range, whereas "99999999999" already overflows unsigned
  // inside the parser.
  const Case cases[] = {
      {"8024", 1, 8024}, {"65535", 1, 65535}, {"65536", 1, -1}, {"0", 1, -1},     {"0", 0, 0},
      {"0080", 1, 80},   {"", 0, -1},         {"+80", 0, -1},   {"-0", 0, -1},    {"80 ", 0, -1},
      {"8o", 0, -1},     {"99999999999", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::uint16_t> port = portNumber(c.text, c.lowest);
    // The port is widened to int so that -1, which no port can equal, can stand for a refusal.
    EXPECT_EQ(port ? int(*port) : -1, c.want);
  }
}

}  // namespace
}  // namespace base
