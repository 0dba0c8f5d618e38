// The escapes of the page template's variables, as the template engine's
// modifiers of the same names define them: the page template is translated
// into C++ at build time (tools/page_compiler/page_compiler.cpp), which picks for every
// variable the escapes that the engine's contextual auto-escaping chose, and
// the page is then written with these functions. The tests hold them to the
// engine's own modifiers byte for byte.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace frame {

enum class Escape {
  none,           // :none — trusted markup
  html,           // :h — text and quoted attribute values
  pre,            // :p — as :h, white space kept
  attribute,      // :H=attribute — unquoted attribute values and names
  urlHtml,        // :U=html — a URL at the start of an attribute value
  urlJavascript,  // :U=javascript — a URL inside a script string
  urlQuery,       // :u — a part of a URL's query
  javascript,     // :j — inside a script string
  jsNumber,       // :J=number — a script value outside quotes
  css,            // :c — a style value
};

// Appends value to out through the escapes, first to last.
void appendEscaped(std::string& out, std::string_view value, std::initializer_list<Escape> chain);

}  // namespace frame
