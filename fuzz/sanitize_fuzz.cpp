// The announcement sanitiser, sanitizeAnnouncement.
//
// Property: its output, parsed again as a browser parses it inside a <div>
// (gumbo, HTML5), holds only the allowed elements, only their allowed
// attributes, no event-handler attribute, and no link or image address
// other than an absolute http or https one; so no script element, no
// foreign content and no script address can reach the page.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/sanitize.h"
#include "fuzz_util.h"

namespace {

constexpr GumboTag kAllowed[] = {
    GUMBO_TAG_A,     GUMBO_TAG_ABBR,   GUMBO_TAG_B,   GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BR,     GUMBO_TAG_CENTER,
    GUMBO_TAG_CODE,  GUMBO_TAG_DEL,    GUMBO_TAG_DIV, GUMBO_TAG_EM,         GUMBO_TAG_H1,     GUMBO_TAG_H2,
    GUMBO_TAG_H3,    GUMBO_TAG_H4,     GUMBO_TAG_H5,  GUMBO_TAG_H6,         GUMBO_TAG_HR,     GUMBO_TAG_I,
    GUMBO_TAG_IMG,   GUMBO_TAG_INS,    GUMBO_TAG_LI,  GUMBO_TAG_MARK,       GUMBO_TAG_OL,     GUMBO_TAG_P,
    GUMBO_TAG_PRE,   GUMBO_TAG_S,      GUMBO_TAG_SMALL, GUMBO_TAG_SPAN,     GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG,
    GUMBO_TAG_SUB,   GUMBO_TAG_SUP,    GUMBO_TAG_U,   GUMBO_TAG_UL,
    // The parser itself adds these around a fragment or table-less rows; they
    // carry no attribute and no code.
    GUMBO_TAG_HTML,  GUMBO_TAG_TBODY,
};

bool allowedTag(GumboTag tag) {
  for (GumboTag t : kAllowed) {
    if (t == tag) return true;
  }
  return false;
}

bool webAddress(std::string_view v) {
  std::string lower(v.substr(0, 8));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.starts_with("http://") || lower.starts_with("https://");
}

void checkAttributes(const GumboElement& el, const std::string& out) {
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    const std::string_view name = attr->name;
    const std::string_view value = attr->value;
    const char* tag = gumbo_normalized_tagname(el.tag);
    FUZZ_CHECK(attr->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && !name.starts_with("on"),
               "attribute %s on <%s> in %s", std::string(name).c_str(), tag, fuzz::show(out).c_str());
    bool ok = false;
    if (el.tag == GUMBO_TAG_A) {
      ok = name == "title" || name == "target" || name == "rel" || (name == "href" && webAddress(value));
    } else if (el.tag == GUMBO_TAG_IMG) {
      ok = name == "title" || name == "alt" || name == "width" || name == "height" ||
           (name == "src" && webAddress(value));
    }
    FUZZ_CHECK(ok, "attribute %s=%s on <%s> in %s", std::string(name).c_str(), fuzz::show(value).c_str(), tag,
               fuzz::show(out).c_str());
  }
}

void checkOutput(const std::string& out) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, out.data(), out.size());
  FUZZ_CHECK(parsed != nullptr, "output does not parse");
  std::vector<const GumboNode*> stack{parsed->root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_COMMENT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_TEMPLATE) {
      FUZZ_CHECK(false, "node of type %d in %s", static_cast<int>(node->type), fuzz::show(out).c_str());
    }
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& el = node->v.element;
    FUZZ_CHECK(el.tag_namespace == GUMBO_NAMESPACE_HTML && allowedTag(el.tag), "element <%s> in %s",
               el.tag == GUMBO_TAG_UNKNOWN ? "unknown" : gumbo_normalized_tagname(el.tag), fuzz::show(out).c_str());
    checkAttributes(el, out);
    for (unsigned i = 0; i < el.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(el.children.data[i]));
  }
  gumbo_destroy_output(&options, parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out = account::sanitizeAnnouncement(std::string_view(reinterpret_cast<const char*>(data), size));
  checkOutput(out);
  return 0;
}
