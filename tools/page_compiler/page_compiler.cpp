// Translates the page template into C++ at build time, so that a page view
// neither parses the template nor starts the template engine.
//
//   page_compiler page.tpl page_compiled.cpp [function [assets]]
//
// The template engine itself parses the template here, with the same
// stripping as it would at run time, and chooses each variable's escapes by
// its contextual auto-escaping; its dump of the parsed template is turned
// into one function (expandPageTemplate) that writes the same bytes through
// frame/escape.h. Anything this translation does not know (an include, a
// separator section, an escape frame/escape.h lacks) stops the build with a
// message, rather than rendering a page that differs from the engine's.
//
// Given a name for the assets' table, the page's stylesheet (its one
// <style> element), its main script (the last element opened as
// <script nonce="{{SCRIPT_NONCE}}">) and a script before the stylesheet,
// if there is one, leave the page: their text becomes a
// static part of the program, named after a hash of its bytes so that a
// browser may keep it for good, and the page loads it from its own address
// instead. Each is taken with the same stripping as the whole page, so that
// putting it back inline gives the page's bytes exactly; a variable or a
// section inside either stops the build, since a cached part cannot carry
// what one page view shows.
#include <ctemplate/template.h>

#include <cctype>
#include <cstdint>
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

// The template's parse, in the engine's own terms.
Node parseTemplate(const std::string& text, const std::string& what) {
  std::unique_ptr<ctemplate::Template> parsed(
      ctemplate::Template::StringToTemplate(text, ctemplate::STRIP_BLANK_LINES));
  if (!parsed) fail("the template engine cannot parse " + what);
  std::string dump;
  parsed->DumpToString("page", &dump);
  return DumpReader(std::move(dump)).read();
}

// A part moved out of the page, and what takes its place there.
struct Asset {
  std::string name;
  std::string contentType;
  std::string fetchDest;
  std::string body;
};

// Stable across builds and machines; only a changed text gives a new name.
std::string contentHash(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Cuts the element opened by `open` (found by `at`) out of the template,
// puts `replacement(name)` where it stood, and returns its stripped text.
Asset cutAsset(std::string& text, std::size_t at, std::string_view open, std::string_view close,
               const std::string& extension, const std::string& contentType, const std::string& dest,
               std::string (*replacement)(const std::string&)) {
  // The text begins on the line after the opening tag and ends where the
  // closing tag's line begins, so that the blank-line stripping sees the
  // same lines as in the whole page.
  const std::size_t begin = at + open.size();
  if (begin >= text.size() || text[begin] != '\n') fail("the line of " + std::string(open) + " must end after it");
  const std::size_t end = text.find(close, begin);
  if (end == std::string::npos) fail(std::string(open) + " is never closed");
  if (text[end - 1] != '\n') fail(std::string(close) + " must begin its line");
  const Node part = parseTemplate(text.substr(begin + 1, end - begin - 1), std::string(open));
  Asset asset;
  for (const Node& n : part.children) {
    if (n.kind != Node::text) fail("the text of " + std::string(open) + " holds a variable or a section: " + n.content);
    asset.body += n.content;
  }
  asset.name = "app." + contentHash(asset.body) + extension;
  asset.contentType = contentType;
  asset.fetchDest = dest;
  text.replace(at, end + close.size() - at, replacement(asset.name));
  return asset;
}

std::string stylesheetLink(const std::string& name) {
  return "<link rel=\"stylesheet\" href=\"{{PAGE_PATH}}?asset=" + name + "\">";
}

std::string scriptLink(const std::string& name) {
  return "<script src=\"{{PAGE_PATH}}?asset=" + name + "\" nonce=\"{{SCRIPT_NONCE}}\"></script>";
}

std::vector<Asset> cutAssets(std::string& text) {
  constexpr std::string_view kStyle = "<style>";
  constexpr std::string_view kScript = "<script nonce=\"{{SCRIPT_NONCE}}\">";
  const std::size_t style = text.find(kStyle);
  if (style == std::string::npos || text.find(kStyle, style + 1) != std::string::npos) {
    fail("the page must hold exactly one <style> element");
  }
  const std::size_t script = text.rfind(kScript);
  if (script == std::string::npos || script < style) fail("the page's script must follow its <style> element");
  // A script before the stylesheet runs before the page is first drawn; it
  // stays a blocking one, loaded from the cache as the stylesheet is.
  const std::size_t early = text.find(kScript);
  // Cut from the end, so that what is still to cut does not move.
  Asset main = cutAsset(text, script, kScript, "</script>", ".js", "text/javascript; charset=utf-8", "script",
                        scriptLink);
  Asset css = cutAsset(text, style, kStyle, "</style>", ".css", "text/css; charset=utf-8", "style", stylesheetLink);
  std::vector<Asset> assets = {std::move(css), std::move(main)};
  if (early < style) {
    assets.push_back(cutAsset(text, early, kScript, "</script>", ".js", "text/javascript; charset=utf-8", "script",
                              scriptLink));
  }
  return assets;
}

void emitAssets(std::ostream& out, const std::vector<Asset>& assets, const std::string& function) {
  out << "namespace {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "constexpr char kAsset" << i << "[] =\n      " << literal(assets[i].body) << ";\n";
  }
  out << "constexpr PageAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {" << quoted(assets[i].name) << ", " << quoted(assets[i].contentType) << ", "
        << quoted(assets[i].fetchDest) << ", {kAsset" << i << ", " << assets[i].body.size() << "}},\n";
  }
  out << "};\n}  // namespace\n\n"
      << "std::span<const PageAsset> " << function << "() { return kAssets; }\n\n";
}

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
  if (argc < 3 || argc > 5) fail("usage: page_compiler TEMPLATE OUTPUT [FUNCTION [ASSETS]]");
  const std::string function = argc >= 4 ? argv[3] : "expandPageTemplate";
  const std::string assetsFunction = argc == 5 ? argv[4] : "";
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) fail(std::string("cannot read ") + argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find("|<--") != std::string::npos) fail("the template holds \"|<--\", which its dump cannot show");

  // Blank lines stripped, as the page was always written; STRIP_WHITESPACE
  // would also join lines and hand the page scripts to automatic semicolon
  // insertion.
  std::string page = text.str();
  std::vector<Asset> assets;
  if (!assetsFunction.empty()) assets = cutAssets(page);
  const Node root = parseTemplate(page, argv[1]);

  std::ostringstream code;
  code << "// Generated from " << std::filesystem::path(argv[1]).filename().string() << " at build time by page_compiler; do not edit.\n"
          "#include <span>\n"
          "#include <string>\n\n"
          "#include \"frame/escape.h\"\n"
          "#include \"frame/page_assets.h\"\n"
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
  code << "}\n\n";
  if (!assetsFunction.empty()) emitAssets(code, assets, assetsFunction);
  code << "}  // namespace frame\n";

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
