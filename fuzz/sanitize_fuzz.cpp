// The announcement sanitiser, sanitizeAnnouncement.
//
// Property: its output, parsed again as a browser parses it inside a <div>
// (gumbo, HTML5), holds only the allowed elements, only their allowed
// attributes, no event-handler attribute, and no link or image address
// other than an absolute http or https one, and a link target only as
// _blank with rel="noopener noreferrer"; so no script element, no foreign
// content and no script address can reach the page.
//
// Containment: the output, parsed inside a <div> and written out again, is
// unchanged (it is exactly the tree it was written from), and in a whole
// document it stays inside its container: what follows the container is
// neither pulled into it nor wrapped in anything the output left open.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/sanitize.h"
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
      ok = name == "title" || (name == "target" && value == "_blank") ||
           (name == "rel" && value == "noopener noreferrer") || (name == "href" && webAddress(value));
    } else if (el.tag == GUMBO_TAG_IMG) {
      ok = name == "title" || name == "alt" || name == "width" || name == "height" ||
           (name == "src" && webAddress(value));
    }
    FUZZ_CHECK(ok, "attribute %s=%s on <%s> in %s", std::string(name).c_str(), fuzz::show(value).c_str(), tag,
               fuzz::show(out).c_str());
  }
}

// Written the way the sanitiser writes: every element with its end tag
// unless void, attributes in order, & < > " ' escaped everywhere, and the
// extra line break that keeps a <pre> text's leading one.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string serialiseChildren(const GumboNode& parent) {
  std::string out;
  struct Step {
    const GumboNode* node;
    const char* closing;
  };
  std::vector<Step> stack;
  auto pushChildren = [&stack](const GumboNode& node) {
    const GumboVector& children = node.v.element.children;
    for (unsigned i = children.length; i > 0; --i) {
      stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), nullptr});
    }
  };
  pushChildren(parent);
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.node == nullptr) {
      out.append("</").append(step.closing).append(">");
      continue;
    }
    const GumboNode& node = *step.node;
    if (node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE) {
      appendEscaped(out, node.v.text.text);
      continue;
    }
    if (node.type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& el = node.v.element;
    const char* tag = gumbo_normalized_tagname(el.tag);
    out.append("<").append(tag);
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      out.append(" ").append(attr->name).append("=\"");
      appendEscaped(out, attr->value);
      out.append("\"");
    }
    out.append(">");
    if (el.tag == GUMBO_TAG_BR || el.tag == GUMBO_TAG_HR || el.tag == GUMBO_TAG_IMG) continue;
    if (el.tag == GUMBO_TAG_PRE && el.children.length > 0) {
      const auto* first = static_cast<const GumboNode*>(el.children.data[0]);
      if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && first->v.text.text[0] == '\n') {
        out.append("\n");
      }
    }
    stack.push_back({nullptr, tag});
    pushChildren(node);
  }
  return out;
}

const GumboNode* findChild(const GumboNode& parent, GumboTag tag) {
  const GumboVector& children = parent.v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == tag) return child;
  }
  return nullptr;
}

// The output where the page puts it, followed by a marker.
void checkContained(const std::string& out) {
  const std::string doc = "<!DOCTYPE html><html><head></head><body><div>" + out + "</div><span>after</span></body></html>";
  GumboOutput* parsed = gumbo_parse(doc.c_str());
  FUZZ_CHECK(parsed != nullptr, "document does not parse");
  const GumboNode* body = findChild(*parsed->root, GUMBO_TAG_BODY);
  FUZZ_CHECK(body != nullptr, "no body for %s", fuzz::show(out).c_str());
  const GumboVector& top = body->v.element.children;
  FUZZ_CHECK(top.length == 2, "%u nodes in the body around %s", top.length, fuzz::show(out).c_str());
  const auto* box = static_cast<const GumboNode*>(top.data[0]);
  const auto* after = static_cast<const GumboNode*>(top.data[1]);
  FUZZ_CHECK(box->type == GUMBO_NODE_ELEMENT && box->v.element.tag == GUMBO_TAG_DIV &&
                 serialiseChildren(*box) == out,
             "the container does not hold exactly %s", fuzz::show(out).c_str());
  FUZZ_CHECK(after->type == GUMBO_NODE_ELEMENT && after->v.element.tag == GUMBO_TAG_SPAN &&
                 serialiseChildren(*after) == "after",
             "what follows the container changed after %s", fuzz::show(out).c_str());
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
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
  FUZZ_CHECK(serialiseChildren(*parsed->root) == out, "re-parsed as %s from %s",
             fuzz::show(serialiseChildren(*parsed->root)).c_str(), fuzz::show(out).c_str());
  gumbo_destroy_output(&options, parsed);
  checkContained(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out = service::sanitizeAnnouncement(std::string_view(reinterpret_cast<const char*>(data), size));
  checkOutput(out);
  return 0;
}
