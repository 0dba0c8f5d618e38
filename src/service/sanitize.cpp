// The announcement is parsed by gumbo exactly as a browser would parse it
// inside a <div>, and the tree is written out again through an allow-list.
// Nothing of the input's text is copied through: every text and attribute
// value is re-escaped, and only elements and attributes named below are
// written (no mutation XSS through parser differences in the input).
//
// Dropping elements can leave a tree that no markup produces: a list item
// that sat in a table cell, in a <div> inside another list item, is written
// once the table is gone as <li> inside that <div>, which a browser reads
// as the end of the <div> and of the outer item; the end tags left over
// then close the elements around the announcement, its container included. So the output is parsed and
// written again until it no longer changes: markup that is its own
// re-serialisation re-parses, inside its container, to exactly the tree it
// was written from, and each of its end tags closes the element it opened.
#include "service/sanitize.h"

#include <gumbo.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace service {
namespace {

// gumbo's tree construction is quadratic in the nesting depth for some
// inputs (each start tag scans the stack of open elements) and its
// destructor recurses once per level. An announcement is a short banner, so
// anything beyond these bounds is not shown at all rather than parsed: at
// the limits gumbo needs a few tens of milliseconds.
constexpr std::size_t kMaxInputBytes = 64 * 1024;
constexpr std::size_t kMaxMarkupChars = 2048;  // "<" characters

enum class Rule { keep, unwrap, drop };

struct TagRule {
  GumboTag tag;
  Rule rule;
};

// Elements written out (without any attribute unless named in
// keepAttribute), and elements removed together with everything inside them
// because their content is code, foreign markup, form controls or document
// metadata rather than text meant for the reader. Every other element is
// unwrapped: its children are kept, the element itself is not written.
constexpr TagRule kTagRules[] = {
    {GUMBO_TAG_A, Rule::keep},          {GUMBO_TAG_ABBR, Rule::keep},
    {GUMBO_TAG_B, Rule::keep},          {GUMBO_TAG_BLOCKQUOTE, Rule::keep},
    {GUMBO_TAG_BR, Rule::keep},         {GUMBO_TAG_CENTER, Rule::keep},
    {GUMBO_TAG_CODE, Rule::keep},       {GUMBO_TAG_DEL, Rule::keep},
    {GUMBO_TAG_DIV, Rule::keep},        {GUMBO_TAG_EM, Rule::keep},
    {GUMBO_TAG_H1, Rule::keep},         {GUMBO_TAG_H2, Rule::keep},
    {GUMBO_TAG_H3, Rule::keep},         {GUMBO_TAG_H4, Rule::keep},
    {GUMBO_TAG_H5, Rule::keep},         {GUMBO_TAG_H6, Rule::keep},
    {GUMBO_TAG_HR, Rule::keep},         {GUMBO_TAG_I, Rule::keep},
    {GUMBO_TAG_IMG, Rule::keep},        {GUMBO_TAG_INS, Rule::keep},
    {GUMBO_TAG_LI, Rule::keep},         {GUMBO_TAG_MARK, Rule::keep},
    {GUMBO_TAG_OL, Rule::keep},         {GUMBO_TAG_P, Rule::keep},
    {GUMBO_TAG_PRE, Rule::keep},        {GUMBO_TAG_S, Rule::keep},
    {GUMBO_TAG_SMALL, Rule::keep},      {GUMBO_TAG_SPAN, Rule::keep},
    {GUMBO_TAG_STRIKE, Rule::keep},     {GUMBO_TAG_STRONG, Rule::keep},
    {GUMBO_TAG_SUB, Rule::keep},        {GUMBO_TAG_SUP, Rule::keep},
    {GUMBO_TAG_U, Rule::keep},          {GUMBO_TAG_UL, Rule::keep},

    {GUMBO_TAG_APPLET, Rule::drop},     {GUMBO_TAG_AUDIO, Rule::drop},
    {GUMBO_TAG_BASE, Rule::drop},       {GUMBO_TAG_BUTTON, Rule::drop},
    {GUMBO_TAG_CANVAS, Rule::drop},     {GUMBO_TAG_DATALIST, Rule::drop},
    {GUMBO_TAG_EMBED, Rule::drop},      {GUMBO_TAG_FORM, Rule::drop},
    {GUMBO_TAG_FRAME, Rule::drop},      {GUMBO_TAG_FRAMESET, Rule::drop},
    {GUMBO_TAG_HEAD, Rule::drop},       {GUMBO_TAG_IFRAME, Rule::drop},
    {GUMBO_TAG_INPUT, Rule::drop},      {GUMBO_TAG_KEYGEN, Rule::drop},
    {GUMBO_TAG_LINK, Rule::drop},       {GUMBO_TAG_MATH, Rule::drop},
    {GUMBO_TAG_META, Rule::drop},       {GUMBO_TAG_NOEMBED, Rule::drop},
    {GUMBO_TAG_NOFRAMES, Rule::drop},   {GUMBO_TAG_NOSCRIPT, Rule::drop},
    {GUMBO_TAG_OBJECT, Rule::drop},     {GUMBO_TAG_OPTGROUP, Rule::drop},
    {GUMBO_TAG_OPTION, Rule::drop},     {GUMBO_TAG_PARAM, Rule::drop},
    {GUMBO_TAG_SCRIPT, Rule::drop},     {GUMBO_TAG_SELECT, Rule::drop},
    {GUMBO_TAG_SOURCE, Rule::drop},     {GUMBO_TAG_STYLE, Rule::drop},
    {GUMBO_TAG_SVG, Rule::drop},        {GUMBO_TAG_TEMPLATE, Rule::drop},
    {GUMBO_TAG_TEXTAREA, Rule::drop},   {GUMBO_TAG_TITLE, Rule::drop},
    {GUMBO_TAG_TRACK, Rule::drop},      {GUMBO_TAG_VIDEO, Rule::drop},
    {GUMBO_TAG_XMP, Rule::drop},
};

Rule ruleFor(const GumboNode& node) {
  // <template> content lives in a separate node type; SVG and MathML content
  // follows other parsing and scripting rules than HTML.
  if (node.type == GUMBO_NODE_TEMPLATE) return Rule::drop;
  const GumboElement& el = node.v.element;
  if (el.tag_namespace != GUMBO_NAMESPACE_HTML) return Rule::drop;
  for (const TagRule& r : kTagRules) {
    if (r.tag == el.tag) return r.rule;
  }
  return Rule::unwrap;
}

bool isVoid(GumboTag tag) { return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG; }

// The address as a browser's URL parser sees it (gumbo has already decoded
// character references): C0 controls and spaces around it dropped, tabs and
// line breaks anywhere removed. It passes only as an absolute http or https
// address; relative addresses are refused too, since the page's own address
// would give them a meaning the service cannot know.
bool webAddress(std::string_view value, std::string& cleaned) {
  std::size_t b = 0, e = value.size();
  while (b < e && static_cast<unsigned char>(value[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(value[e - 1]) <= 0x20) --e;
  cleaned.clear();
  for (char c : value.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::size_t colon = cleaned.find(':');
  if (colon == std::string::npos) return false;
  std::string_view scheme(cleaned.data(), colon);
  if (!base::equalsAsciiNoCase(scheme, "http") && !base::equalsAsciiNoCase(scheme, "https")) return false;
  return std::string_view(cleaned).substr(colon + 1, 2) == "//";
}

bool smallNumber(std::string_view v) {
  if (v.empty() || v.size() > 4) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Writes the start tag of an allowed element. Returns false when the
// element is pointless without the attribute it lacks (an image without a
// usable address), in which case nothing was written.
bool appendStartTag(std::string& out, const GumboElement& el) {
  const bool isLink = el.tag == GUMBO_TAG_A;
  const bool isImage = el.tag == GUMBO_TAG_IMG;
  std::string attrs;
  std::string url;
  bool hasSrc = false;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string_view name = attr->name;
    std::string_view value = attr->value;
    std::string_view written = value;
    if ((isLink && name == "href") || (isImage && name == "src")) {
      if (!webAddress(value, url)) continue;
      written = url;
      hasSrc = hasSrc || isImage;
    } else if (isImage && (name == "width" || name == "height")) {
      if (!smallNumber(value)) continue;
    } else if (((isLink || isImage) && name == "title") || (isImage && name == "alt")) {
      // plain text, written as it is
    } else {
      continue;
    }
    attrs += ' ';
    attrs += name;
    attrs += "=\"";
    base::appendHtmlEscaped(attrs, written);
    attrs += '"';
  }
  if (isImage && !hasSrc) return false;
  // Every link opens a new window, whatever the service wrote: one that
  // navigated this window would put any site (a fake NAS login, say) where
  // the application sat inside the NAS desktop. The new page gets no handle
  // on this one.
  if (isLink) attrs += " target=\"_blank\" rel=\"noopener noreferrer\"";
  out += '<';
  out += gumbo_normalized_tagname(el.tag);
  out += attrs;
  out += '>';
  return true;
}

struct Step {
  const GumboNode* node;  // nullptr: write the end tag of `closing`
  GumboTag closing;
};

void pushChildren(std::vector<Step>& stack, const GumboVector& children) {
  for (unsigned i = children.length; i > 0; --i) {
    stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), GUMBO_TAG_UNKNOWN});
  }
}

// Walks the tree with an explicit stack: the depth of the input decides
// the depth of the tree, and must not decide the depth of our call stack.
std::string serialise(const GumboNode& root) {
  std::string out;
  std::vector<Step> stack;
  pushChildren(stack, root.v.element.children);
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    if (step.node == nullptr) {
      out += "</";
      out += gumbo_normalized_tagname(step.closing);
      out += '>';
      continue;
    }
    const GumboNode& node = *step.node;
    switch (node.type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        base::appendHtmlEscaped(out, node.v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        Rule rule = ruleFor(node);
        if (rule == Rule::drop) break;
        const GumboElement& el = node.v.element;
        if (rule == Rule::keep && appendStartTag(out, el)) {
          if (isVoid(el.tag)) break;
          stack.push_back({nullptr, el.tag});
          // The parser drops one line break right after <pre>; a text that
          // begins with one needs another in front to keep it.
          if (el.tag == GUMBO_TAG_PRE && el.children.length > 0) {
            const auto* first = static_cast<const GumboNode*>(el.children.data[0]);
            if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                first->v.text.text[0] == '\n') {
              out += '\n';
            }
          }
        }
        pushChildren(stack, el.children);
        break;
      }
      default:  // comments, CDATA (foreign content only), documents
        break;
    }
  }
  return out;
}

std::string sanitiseOnce(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;  // parse errors are of no use here; don't collect them
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr) return {};
  // In fragment mode the root <html> element holds the fragment's nodes.
  std::string out = serialise(*output->root);
  gumbo_destroy_output(&options, output);
  return out;
}

// Rounds of parse and write: the first applies the allow-list, the next
// ones only repair structure, which one round does for every case seen.
constexpr int kMaxRounds = 4;

}  // namespace

std::string sanitizeAnnouncement(std::string_view html) {
  if (html.empty() || html.size() > kMaxInputBytes) return {};
  std::size_t markup = 0;
  for (char c : html) markup += c == '<';
  if (markup > kMaxMarkupChars) return {};

  std::string out = sanitiseOnce(html);
  for (int round = 1; round < kMaxRounds; ++round) {
    std::string again = sanitiseOnce(out);
    if (again == out) return out;
    out = std::move(again);
  }
  // Never settled: better no announcement than one that escapes its box.
  return {};
}

}  // namespace service
