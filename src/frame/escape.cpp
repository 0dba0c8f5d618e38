/*
 * Rewrites text for the spot in a page where it will stand: HTML, an attribute, a URL, a script or
 * a style. appendEscaped runs a value through a chain of escapes from left to right, and apply
 * picks the function for each step. They append to out without clearing it and report no failure:
 * what does not fit is encoded, replaced or dropped. All work on bytes, so the order of a chain
 * matters.
 */
#include "frame/escape.h"

#include <cstddef>
#include <cstdint>

#include "base/text.h"

namespace frame {

namespace {

// Spelled out instead of isalnum, so that the locale has no say and a byte of a multi-byte
// character never matches.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The template engine's HTML escape: the references of base's, and, outside
// <pre>, every ASCII space other than the blank written as a blank.
void html(std::string& out, std::string_view in, bool keepSpace) {
  if (keepSpace) {
    base::appendHtmlEscaped(out, in);
    return;
  }
  // from marks the start of the run not yet written. For "a\tb" the loop writes "a" and a blank
  // and sets from to 2; the call after the loop adds "b". "\r\n" gives two blanks.
  std::size_t from = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '\r' && c != '\n' && c != '\v' && c != '\f' && c != '\t') continue;
    base::appendHtmlEscaped(out, in.substr(from, i - from));
    out += ' ';
    from = i + 1;
  }
  base::appendHtmlEscaped(out, in.substr(from));
}

// Replaces byte by byte, so a character of three UTF-8 bytes becomes three underscores.
void attribute(std::string& out, std::string_view in) {
  for (char c : in) {
    if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '=') {
      out += c;
    } else {
      out += '_';
    }
  }
}

// Drops what is not listed, parentheses, quotes, colons and slashes included: "url(x)" comes out
// as "urlx".
void css(std::string& out, std::string_view in) {
  for (char c : in) {
    if (isAsciiAlnum(c) || c == ' ' || c == '_' || c == '.' || c == ',' || c == '!' || c == '#' || c == '%' ||
        c == '-') {
      out += c;
    }
  }
}

void urlQuery(std::string& out, std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : in) {
    if (isAsciiAlnum(c) || c == '.' || c == ',' || c == '_' || c == '*' || c == '/' || c == '~' || c == '!' ||
        c == '(' || c == ')' || c == '-') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Unsigned, because a char may be negative and would then index outside kHex. 0xE4 gives 14
      // and 4, hence "%E4".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

// The length of the UTF-8 sequence a lead byte announces; 1 for anything else.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  // 0xF8 and above fail the test before and end up here as 1; continuation bytes fall through to
  // the last line.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The result can stand between quotes of either kind, and with "<" written as \x3c a "</script>"
// in the value cannot close the element. In the switch, continue moves on to the next byte, while
// break only leaves the switch for the check of the line separators.
void javascript(std::string& out, std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case '"': out += "\\x22"; continue;
      case '\'': out += "\\x27"; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '&': out += "\\x26"; continue;
      case '<': out += "\\x3c"; continue;
      case '>': out += "\\x3e"; continue;
      case '=': out += "\\x3d"; continue;
      case '\v': out += "\\x0b"; continue;
      case '\0': out += "\\x00"; continue;
      default: break;
    }
    // The two line separators end a script line; everything else passes.
    const std::size_t n = sequenceLength(static_cast<unsigned char>(c));
    // The size check keeps a sequence cut off at the end from matching. Adding 2 to i, with the
    // loop's own step, passes all three bytes.
    if (n == 3 && i + 3 <= in.size() && in.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      i += 2;
    } else if (n == 3 && i + 3 <= in.size() && in.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

void jsNumber(std::string& out, std::string_view in) {
  if (in.empty()) return;
  if (in == "true" || in == "false") {
    out += in;
    return;
  }
  bool valid = true;
  // A bare "0x" is too short for this branch and becomes null in the other one, as "12px" does.
  if (in.size() > 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    for (char c : in.substr(2)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) valid = false;
    }
  } else {
    for (char c : in) {
      if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) valid = false;
    }
  }
  out += valid ? in : std::string_view("null");
}

// Only http, https and ftp URLs, and those without a scheme, are kept; any
// other scheme (javascript:, data:...) becomes "#".
bool hasUnsafeScheme(std::string_view in) {
  // A colon counts only before the first slash: "a/b:c" has no scheme, "javascript:x" has one.
  // Without a slash the whole text is the head.
  const std::size_t slash = in.find('/');
  const std::string_view head = in.substr(0, slash);
  if (head.find(':') == std::string_view::npos) return false;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://"),
                                  std::string_view("ftp://")}) {
    if (in.size() <= scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      char c = in[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == scheme[i];
    }
    if (same) return false;
  }
  return true;
}

void apply(std::string& out, std::string_view in, Escape how) {
  switch (how) {
    case Escape::none: out += in; return;
    case Escape::html: html(out, in, false); return;
    case Escape::pre: html(out, in, true); return;
    case Escape::attribute: attribute(out, in); return;
    case Escape::urlHtml: html(out, hasUnsafeScheme(in) ? std::string_view("#") : in, false); return;
    case Escape::urlJavascript: javascript(out, hasUnsafeScheme(in) ? std::string_view("#") : in); return;
    case Escape::urlQuery: urlQuery(out, in); return;
    case Escape::javascript: javascript(out, in); return;
    case Escape::jsNumber: jsNumber(out, in); return;
    case Escape::css: css(out, in); return;
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view value, std::initializer_list<Escape> chain) {
  if (chain.size() == 1) {
    apply(out, value, *chain.begin());
    return;
  }
  // With more than one step each result feeds the next. For "a'b", urlQuery then javascript gives
  // "a%27b", while the reverse gives "a%5Cx27b". An empty chain appends the value unchanged.
  std::string current(value);
  for (Escape how : chain) {
    std::string next;
    apply(next, current, how);
    current = std::move(next);
  }
  out += current;
}

}  // namespace frame
