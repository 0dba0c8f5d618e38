// Translates the page template into C++ at build time, so that a page view
// neither parses the template nor starts the template engine.
//
//   page_compiler page.tpl page_compiled.cpp [function]
//
// The template engine itself parses the template here, with the same
// stripping as it would at run time, and chooses each variable's escapes by
// its contextual auto-escaping; its dump of the parsed template is turned
// into one function (expandPageTemplate) that writes the same bytes through
// frame/escape.h. Anything this translation does not know (an include, a
// separator section, an escape frame/escape.h lacks) stops the build with a
// message, rather than rendering a page that differs from the engine's.
#include <ctemplate/template.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "page_compiler: " << why << "\n";
  std::exit(1);
}

struct Node {
  enum Kind { text, variable, section } kind = text;
  std::string content;                 // text, or the variable's or section's name
  std::vector<std::string> escapes;    // a variable's escapes, as frame::Escape names
  std::vector<Node> children;          // a section's
};

// The engine's modifiers, as its dump spells them, to frame::Escape.
const std::map<std::string, std::string, std::less<>> kEscapes = {
    {"none", "none"},
    {"h", "html"},
    {"html_escape", "html"},
    {"p", "pre"},
    {"pre_escape", "pre"},
    {"H=attribute", "attribute"},
    {"html_escape_with_arg=attribute", "attribute"},
    {"U=html", "urlHtml"},
    {"url_escape_with_arg=html", "urlHtml"},
    {"U=javascript", "urlJavascript"},
    {"url_escape_with_arg=javascript", "urlJavascript"},
    {"u", "urlQuery"},
    {"url_query_escape", "urlQuery"},
    {"j", "javascript"},
    {"javascript_escape", "javascript"},
    {"J=number", "jsNumber"},
    {"javascript_escape_with_arg=number", "jsNumber"},
    {"c", "css"},
    {"cleanse_css", "css"},
};

constexpr std::string_view kTextOpen = "Text Node: -->|";
constexpr std::string_view kTextClose = "|<--\n";

class DumpReader {
 public:
  explicit DumpReader(std::string dump) : dump_(std::move(dump)) {}

  Node read() {
    line();  // the dump's title
    std::string first = line();
    if (trimmed(first) != "Section Start: __{{MAIN}}__") fail("unexpected start of the dump: " + first);
    Node root;
    root.kind = Node::section;
    readChildren(root, "__{{MAIN}}__");
    return root;
  }

 private:
  static std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
  }

  std::string line() {
    std::size_t end = dump_.find('\n', pos_);
    if (end == std::string::npos) fail("the dump ends early");
    std::string out = dump_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }

  void readChildren(Node& parent, const std::string& name) {
    for (;;) {
      while (pos_ < dump_.size() && dump_[pos_] == ' ') ++pos_;
      std::string_view rest = std::string_view(dump_).substr(pos_);
      if (rest.starts_with(kTextOpen)) {
        std::size_t start = pos_ + kTextOpen.size();
        std::size_t end = dump_.find(kTextClose, start);
        if (end == std::string::npos) fail("a text node does not end");
        parent.children.push_back({Node::text, dump_.substr(start, end - start), {}, {}});
        pos_ = end + kTextClose.size();
        continue;
      }
      std::string l = line();
      std::string_view t = trimmed(l);
      if (t.starts_with("Pragma Node: ")) continue;
      if (t.starts_with("Variable Node: ")) {
        parent.children.push_back(variable(t.substr(std::string_view("Variable Node: ").size())));
        continue;
      }
      if (t.starts_with("Section Start: ")) {
        Node s;
        s.kind = Node::section;
        s.content = std::string(t.substr(std::string_view("Section Start: ").size()));
        if (s.content == name + "_separator") fail("separator sections are not supported: " + s.content);
        readChildren(s, s.content);
        parent.children.push_back(std::move(s));
        continue;
      }
      if (t.starts_with("Section End: ")) {
        if (t.substr(std::string_view("Section End: ").size()) != name) fail("unbalanced section: " + l);
        return;
      }
      fail("unsupported template construct: " + l);
    }
  }

  static Node variable(std::string_view token) {
    Node v;
    v.kind = Node::variable;
    std::size_t colon = token.find(':');
    v.content = std::string(token.substr(0, colon));
    while (colon != std::string_view::npos) {
      std::size_t next = token.find(':', colon + 1);
      std::string_view modifier = token.substr(colon + 1, next == std::string_view::npos ? next : next - colon - 1);
      auto found = kEscapes.find(modifier);
      if (found == kEscapes.end()) {
        fail("variable " + v.content + ": the escape \"" + std::string(modifier) + "\" is not supported");
      }
      v.escapes.push_back(found->second);
      colon = next;
    }
    for (char c : v.content) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) {
        fail("unsupported variable name: " + v.content);
      }
    }
    return v;
  }

  std::string dump_;
  std::size_t pos_ = 0;
};

// A C++ string literal of the bytes: anything outside printable ASCII as
// octal, one source line per page line.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n\"";
      if (i + 1 < bytes.size()) out += "\n      \"";
      else out += "\"";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\"";
  return out;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

void emit(std::ostream& out, const Node& section, int depth) {
  const std::string indent(2 * static_cast<std::size_t>(depth + 1), ' ');
  const std::string dict = "d" + std::to_string(depth);
  for (const Node& n : section.children) {
    switch (n.kind) {
      case Node::text:
        if (n.content.empty()) break;
        out << indent << "out.append(" << literal(n.content) << ", " << n.content.size() << ");\n";
        break;
      case Node::variable: {
        out << indent << "appendEscaped(out, " << dict << ".value(" << quoted(n.content) << "), {";
        for (std::size_t i = 0; i < n.escapes.size(); ++i) out << (i ? ", " : "") << "Escape::" << n.escapes[i];
        out << "});\n";
        break;
      }
      case Node::section: {
        const std::string child = "d" + std::to_string(depth + 1);
        out << indent << "for (const auto& " << child << "p : " << dict << ".section(" << quoted(n.content)
            << ")) {\n";
        out << indent << "  [[maybe_unused]] const TemplateDict& " << child << " = *" << child << "p;\n";
        emit(out, n, depth + 1);
        out << indent << "}\n";
        break;
      }
    }
  }
}

// The bytes of text written whatever the page data: the text outside every
// section.
std::size_t fixedText(const Node& root) {
  std::size_t bytes = 0;
  for (const Node& n : root.children) {
    if (n.kind == Node::text) bytes += n.content.size();
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) fail("usage: page_compiler TEMPLATE OUTPUT [FUNCTION]");
  const std::string function = argc == 4 ? argv[3] : "expandPageTemplate";
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) fail(std::string("cannot read ") + argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find("|<--") != std::string::npos) fail("the template holds \"|<--\", which its dump cannot show");

  // Blank lines stripped, as the page was always written; STRIP_WHITESPACE
  // would also join lines and hand the page scripts to automatic semicolon
  // insertion.
  std::unique_ptr<ctemplate::Template> parsed(
      ctemplate::Template::StringToTemplate(text.str(), ctemplate::STRIP_BLANK_LINES));
  if (!parsed) fail(std::string("the template engine cannot parse ") + argv[1]);
  std::string dump;
  parsed->DumpToString("page", &dump);
  const Node root = DumpReader(std::move(dump)).read();

  std::ostringstream code;
  code << "// Generated from " << std::filesystem::path(argv[1]).filename().string() << " at build time by page_compiler; do not edit.\n"
          "#include <string>\n\n"
          "#include \"frame/escape.h\"\n"
          "#include \"frame/template_dict.h\"\n\n"
          "namespace frame {\n\n"
          "void " << function << "([[maybe_unused]] const TemplateDict& d0, std::string& out) {\n";
  // Grown append by append, the page would be copied into ever larger
  // blocks, each new block's pages faulted in: tens of kilobytes moved and
  // a few dozen page faults per view, for a process that lives a few
  // milliseconds. The fixed text and a quarter more for the values and
  // sections is room enough for most views; pages left unwritten cost nothing.
  const std::size_t fixed = fixedText(root);
  code << "  out.reserve(out.size() + " << fixed + fixed / 4 << ");\n";
  emit(code, root, 0);
  code << "}\n\n}  // namespace frame\n";

  // Replaced only when it changed, so that an unchanged page recompiles nothing.
  std::ifstream old(argv[2], std::ios::binary);
  std::stringstream previous;
  if (old) previous << old.rdbuf();
  if (old && previous.str() == code.str()) return 0;
  std::ofstream result(argv[2], std::ios::binary | std::ios::trunc);
  result << code.str();
  if (!result.flush()) fail(std::string("cannot write ") + argv[2]);
  return 0;
}
