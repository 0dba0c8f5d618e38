/*
 * Feeds sanitizeAnnouncement fixed inputs and compares the returned string exactly, then parses
 * that string again with gumbo to check what a string comparison does not show. Two helpers do the
 * second part: expectHarmless walks the resulting tree looking for unwanted elements and
 * attributes, and expectContained places the output in a page and looks at what surrounds it. The
 * tables are shared between the tests, so a row added to kAttacks or kKept is compared, walked and
 * checked for containment without further code. The last two tests build their inputs in loops,
 * because they exercise the limits on size and on the number of "<" characters.
 */
#include "service/sanitize.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service {
namespace {

// One table row. The tables are plain constant arrays that the tests loop over, so a new case
// needs no new test body.
struct Case {
  const char* name;
  // Reaches the sanitizer as a string_view built from a C string, so the input ends at the first
  // NUL; a row cannot carry one in the middle.
  const char* in;
  // The exact output, byte for byte. Kept attributes stand in the order of the input, and a link's
  // target and rel come after them. An empty string means that nothing of the input is written.
  const char* want;
};

// Known attack shapes: none may survive, and the harmless text around them
// stays.
const Case kAttacks[] = {
    {"script element", "a<script>alert(1)</script>b", "ab"},
    {"script upper case", "<SCRIPT SRC=//x.example/a.js></SCRIPT>ok", "ok"},
    {"unclosed script", "ok<script>alert(1)", "ok"},
    {"img onerror", "<img src=x onerror=alert(1)>t", "t"},
    {"img onerror with good src", "<img src=\"https://x.example/a.png\" onerror=\"alert(1)\">",
     "<img src=\"https://x.example/a.png\">"},
    {"javascript href", "<a href=\"javascript:alert(1)\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"javascript mixed case", "<a href=\"JaVaScRiPt:alert(1)\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"javascript entity", "<a href=\"&#106;avascript:alert(1)\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"javascript hex entity", "<a href=\"&#x6A;&#x61;vascript&colon;alert(1)\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"javascript tab", "<a href=\"java\tscript:alert(1)\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"javascript newline entity", "<a href=\"java&#10;script:alert(1)\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"javascript leading controls", "<a href=\" &#1; javascript:alert(1)\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"data href", "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"data img", "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">", ""},
    {"vbscript", "<a href=\"vbscript:msgbox(1)\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"relative address", "<a href=\"/account\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"scheme-relative address", "<a href=\"//evil.example\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"http without slashes", "<a href=\"http:evil.example\">x</a>", "<a target=\"_blank\" rel=\"noopener noreferrer\">x</a>"},
    {"svg with script", "<svg><script>alert(1)</script><a href=\"https://ok\">s</a></svg>t", "t"},
    {"svg onload", "<svg onload=alert(1)>", ""},
    {"math", "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", ""},
    {"iframe", "<iframe src=\"https://x.example\">inner</iframe>t", "t"},
    {"iframe srcdoc", "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>", ""},
    {"object", "<object data=\"javascript:alert(1)\">inner</object>t", "t"},
    {"embed", "<embed src=\"https://x.example/a.swf\">t", "t"},
    {"form", "<form action=\"https://x.example\"><input name=p><button>go</button></form>t", "t"},
    {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">t", "t"},
    {"link", "<link rel=stylesheet href=\"https://x.example/a.css\">t", "t"},
    {"base", "<base href=\"https://x.example/\">t", "t"},
    {"style element", "<style>body{background:url(javascript:alert(1))}</style>t", "t"},
    {"style attribute", "<p style=\"width:expression(alert(1))\">t</p>", "<p>t</p>"},
    {"srcset", "<img src=\"https://x.example/a.png\" srcset=\"javascript:alert(1) 1x\">",
     "<img src=\"https://x.example/a.png\">"},
    {"template", "<template><img src=x onerror=alert(1)></template>t", "t"},
    {"noscript mutation", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">", ""},
    {"title breakout", "<title><img src=x onerror=alert(1)></title>", ""},
    {"textarea breakout", "<textarea></textarea><img src=x onerror=alert(1)></textarea>", ""},
    {"comment breakout", "<!--<img src=x onerror=alert(1)>-->t", "t"},
    {"conditional comment", "<!--[if IE]><script>alert(1)</script><![endif]-->t", "t"},
    {"malformed tag", "<img src=x onerror=alert(1)//", ""},
    {"unclosed attribute quote", "<a href=\"https://ok\" title=\"x>t</a>", ""},
    {"slash separators", "<img/src=x/onerror=alert(1)>t", "t"},
    {"unknown element with handler", "<x-y onclick=alert(1)>t</x-y>", "t"},
    {"body handler", "<body onload=alert(1)>t", "t"},
    {"event on allowed element", "<b onmouseover=alert(1)>t</b>", "<b>t</b>"},
    {"id and class dropped", "<span id=x class=y>t</span>", "<span>t</span>"},
    {"width not a number", "<img src=\"https://x.example/a.png\" width=\"100%;x\">",
     "<img src=\"https://x.example/a.png\">"},
    {"target _top", "<a href=\"https://ok\" target=\"_top\">s</a>", "<a href=\"https://ok\" target=\"_blank\" rel=\"noopener noreferrer\">s</a>"},
    {"target _parent", "<a href=\"https://ok\" target=\"_parent\">s</a>", "<a href=\"https://ok\" target=\"_blank\" rel=\"noopener noreferrer\">s</a>"},
    {"named target", "<a href=\"https://ok\" target=\"desktop\">s</a>", "<a href=\"https://ok\" target=\"_blank\" rel=\"noopener noreferrer\">s</a>"},
    {"target _self", "<a href=\"https://ok\" target=\"_self\" rel=\"opener\">s</a>", "<a href=\"https://ok\" target=\"_blank\" rel=\"noopener noreferrer\">s</a>"},
};

// Harmless markup and text pass, re-escaped.
const Case kKept[] = {
    {"link", "<a href=\"https://ok\">site</a>", "<a href=\"https://ok\" target=\"_blank\" rel=\"noopener noreferrer\">site</a>"},
    {"link upper case scheme", "<a href=\"HTTP://ok.example/a?b=1&amp;c=2\">s</a>",
     "<a href=\"HTTP://ok.example/a?b=1&amp;c=2\" target=\"_blank\" rel=\"noopener noreferrer\">s</a>"},
    {"link spaces trimmed", "<a href=\"  https://ok.example/\n\">s</a>", "<a href=\"https://ok.example/\" target=\"_blank\" rel=\"noopener noreferrer\">s</a>"},
    {"link target", "<a href=\"https://ok\" target=\"_blank\" rel=\"opener\">s</a>",
     "<a href=\"https://ok\" target=\"_blank\" rel=\"noopener noreferrer\">s</a>"},
    {"link target letter case", "<a href=\"https://ok\" target=\"_BLANK\">s</a>",
     "<a href=\"https://ok\" target=\"_blank\" rel=\"noopener noreferrer\">s</a>"},
    {"image", "<img src=\"http://ok.example/a.png\" alt=\"A &quot;b&quot;\" title=t width=20 height=\"10\">",
     "<img src=\"http://ok.example/a.png\" alt=\"A &quot;b&quot;\" title=\"t\" width=\"20\" height=\"10\">"},
    {"plain text escaped", "a < b && c > d \"q\" 'x'", "a &lt; b &amp;&amp; c &gt; d &quot;q&quot; &#39;x&#39;"},
    {"entities decoded then escaped", "&lt;script&gt; &amp; &copy;", "&lt;script&gt; &amp; \u00a9"},
    {"formatting", "<p><b>1</b><i>2</i><u>3</u><s>4</s><em>5</em><strong>6</strong><small>7</small>x<br>y</p>",
     "<p><b>1</b><i>2</i><u>3</u><s>4</s><em>5</em><strong>6</strong><small>7</small>x<br>y</p>"},
    {"lists", "<ul><li>a<li>b</ul><ol><li>c</ol>", "<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol>"},
    {"headings and quote", "<h1>t</h1><blockquote>q</blockquote>", "<h1>t</h1><blockquote>q</blockquote>"},
    {"unknown element unwrapped", "<font color=red>sale</font> <table><tr><td>cell</td></tr></table>",
     "sale cell"},
    {"chinese text", "\u516c\u544a\uff1a\u670d\u52a1\u5347\u7ea7", "\u516c\u544a\uff1a\u670d\u52a1\u5347\u7ea7"},
    {"empty", "", ""},
};

// A refused address costs a link only its href, while an image without a usable src vanishes. In
// the "javascript tab" row webAddress removes the tab, finds the colon at index 10 and compares
// "javascript" with http and https; neither matches, so the link is written with just target and
// rel.
TEST(SanitizeAnnouncement, RemovesAttacks) {
  for (const Case& c : kAttacks) {
    // The rows share one assertion line, so the name is what tells them apart in a failure
    // message.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT: a failing row is reported and the rows after it still run. The
    // left side is a std::string, so the contents are compared and not the pointers.
    EXPECT_EQ(sanitizeAnnouncement(c.in), c.want);
  }
}

// The expected strings are what the tree is written as, not the input repeated. In the "lists" row
// the second <li> closes the first while parsing, so both items get an end tag in the output.
// Where a table is unwrapped, its cell text stays, and so does the space in front of it.
TEST(SanitizeAnnouncement, KeepsHarmlessMarkup) {
  for (const Case& c : kKept) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeAnnouncement(c.in), c.want);
  }
}

// What a browser builds from the output: no script or foreign element, no
// event handler, no address other than http(s).
void expectHarmless(std::string_view html) {
  // The same options object goes to the parse and to the destroy call, since it holds the
  // allocator pair the tree is built and released with.
  GumboOptions options = kGumboDefaultOptions;
  // Parses the string as the content of a <div>, the place it has in the page. Without a fragment
  // context gumbo would build a whole document around it.
  options.fragment_context = GUMBO_TAG_DIV;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  // Starts at the root <html> element that gumbo adds in fragment mode, which passes the checks
  // below. The nodes are visited in no particular order; that is enough because each one is judged
  // on its own.
  std::vector<const GumboNode*> stack = {out->root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    // The serialiser writes no comments, so one here would mean that written text was read back as
    // markup.
    if (node->type == GUMBO_NODE_COMMENT) ADD_FAILURE() << "comment in " << html;
    // The node's data is a union, and v.element may be read for these two types only. Template
    // nodes are let through so that the tag check below reports them.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& el = node->v.element;
    std::string_view tag = gumbo_normalized_tagname(el.tag);
    // Also catches SVG or MathML elements whose tag is not in the list below.
    EXPECT_EQ(el.tag_namespace, GUMBO_NAMESPACE_HTML) << html;
    // Kept separately from the sanitizer's own table, so a tag wrongly moved to Rule::keep there
    // still fails here. The normalised names are lower case and need no case folding.
    for (std::string_view bad : {"script", "style", "iframe", "object", "embed", "form", "meta", "link", "base",
                                 "template", "svg", "math", "noscript", "textarea", "title"}) {
      EXPECT_NE(tag, bad) << html;
    }
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      std::string_view name = attr->name;
      std::string_view value = attr->value;
      // The parser lower-cases attribute names, so the prefix also covers handlers written in
      // capitals. None of the attributes the sanitizer writes begins with "on".
      EXPECT_FALSE(name.starts_with("on")) << html;
      EXPECT_NE(name, "style") << html;
      EXPECT_NE(name, "srcset") << html;
      if (name == "href" || name == "src") {
        EXPECT_TRUE(value.starts_with("http://") || value.starts_with("https://") || value.starts_with("HTTP://"))
            << value << " in " << html;
      }
    }
    for (unsigned i = 0; i < el.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(el.children.data[i]));
  }
  // Reached on each call, as the checks above record failures without returning. The names and
  // values viewed above belong to the tree and end with it.
  gumbo_destroy_output(&options, out);
}

// Does not look at the expected strings, so a row whose want is itself wrong is still caught if
// the output holds something listed in expectHarmless. The temporary string passed in lives until
// the call returns, which keeps the helper's view valid.
TEST(SanitizeAnnouncement, OutputReparsesHarmless) {
  for (const Case& c : kAttacks) {
    SCOPED_TRACE(c.name);
    expectHarmless(sanitizeAnnouncement(c.in));
  }
  for (const Case& c : kKept) {
    SCOPED_TRACE(c.name);
    expectHarmless(sanitizeAnnouncement(c.in));
  }
}

// Shapes whose kept elements, once the table or other scope around them is
// gone, no markup can reproduce as they were: the output must still come
// back as written and stay inside its box.
const Case kRestructured[] = {
    {"list in a table in a list: the end tags once closed the box",
     "<div><ul><li>公告<div><table><tr><td><li>列表</li></td></tr></table></div></li></ul></div>"
     "<h1>after the box</h1>",
     "<div><ul><li>公告<div></div></li><li>列表</li></ul></div><h1>after the box</h1>"},
    {"list item in a table in a list item, stray end tags",
     "<ul><li>a<table><tr><td><li>b</li></td></tr></table>c</li></ul></ul></div><h1>after the box</h1>",
     "<ul><li>a</li><li>b</li>c</ul><h1>after the box</h1>"},
    {"block in a paragraph through a marquee", "<p>a<marquee><div>b</div></marquee>c</p></div><h1>after</h1>",
     "<p>a</p><div>b</div>c<p></p><h1>after</h1>"},
    {"link in a link through a table",
     "<a href=\"https://a.example/\">x<table><tr><td><a href=\"https://b.example/\">y</a></td></tr></table></a>",
     "<a href=\"https://a.example/\" target=\"_blank\" rel=\"noopener noreferrer\">x</a><a href=\"https://b.example/\" target=\"_blank\" rel=\"noopener noreferrer\">y</a>"},
    {"leading line break in pre", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
    {"misnested formatting", "<b>1<p>2</b>3</p>", "<b>1</b><p><b>2</b>3</p>"},
};

// The page puts the announcement into a <div>, followed by more page.
void expectContained(const std::string& out) {
  // The <span> is the probe: it must end up as the sibling directly after the <div>. Were the
  // output "</div><h1>x</h1>", the box would close early and the body would hold div, h1 and span,
  // three children instead of two.
  const std::string doc = "<!DOCTYPE html><body><div>" + out + "</div><span>after</span>";
  GumboOutput* parsed = gumbo_parse(doc.c_str());
  // The body is searched for because gumbo inserts a <head> in front of it even though the markup
  // has none.
  const GumboNode* body = nullptr;
  for (unsigned i = 0; i < parsed->root->v.element.children.length; ++i) {
    const auto* n = static_cast<const GumboNode*>(parsed->root->v.element.children.data[i]);
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) body = n;
  }
  // ASSERT leaves only this helper, so the calling loop goes on with its next row.
  ASSERT_NE(body, nullptr);
  const GumboVector& top = body->v.element.children;
  ASSERT_EQ(top.length, 2u) << out;
  const auto* after = static_cast<const GumboNode*>(top.data[1]);
  // Catches formatting left open, which the count alone misses. With "<b>x" as output, the </div>
  // closes the box but the parser reopens the <b> for what follows, so the second child would be a
  // <b> around the span.
  ASSERT_EQ(after->v.element.tag, GUMBO_TAG_SPAN) << out;
  ASSERT_EQ(after->v.element.children.length, 1u) << out;
  EXPECT_EQ(static_cast<const GumboNode*>(after->v.element.children.data[0])->type, GUMBO_NODE_TEXT) << out;
  // gumbo_parse uses the default options, so the tree has to be released with the same ones.
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
}

TEST(SanitizeAnnouncement, OutputComesBackAsWrittenInsideItsBox) {
  for (const Case& c : kRestructured) {
    SCOPED_TRACE(c.name);
    const std::string out = sanitizeAnnouncement(c.in);
    // These rows need a second round. For the nested links, the first round drops the table and
    // writes one <a> inside another; parsing that, the second <a> ends the first, so the next
    // round writes two siblings. A third parse gives the same string, which is then returned.
    EXPECT_EQ(out, c.want);
    // Written from the tree a browser builds from it: nothing left to repair.
    EXPECT_EQ(sanitizeAnnouncement(out), out);
    expectContained(out);
  }
  // The two arrays differ in length and therefore in type; a span hides the length so that one
  // loop serves both. Their exact output is compared in the tests above, so containment is what
  // remains to check.
  for (std::span<const Case> cases : {std::span<const Case>(kAttacks), std::span<const Case>(kKept)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      expectContained(sanitizeAnnouncement(c.in));
    }
  }
}

// 2000 start tags stay below the limit of 2048 "<" characters; past it the input would be refused
// and the result empty. <q> is missing from the tag table, so each level pushes its child without
// writing a start or end tag.
TEST(SanitizeAnnouncement, DeepNestingIsWalkedWithoutRecursion) {
  // Within the input bounds the walker meets a tree as deep as the markup
  // allows; unknown elements are unwrapped, so only the text remains.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<q>";
  deep += "x";
  EXPECT_EQ(sanitizeAnnouncement(deep), "x");
}

// Tests both limits at their edge. The 2049 tags are one too many but take only about 6 KB, so it
// is the count of "<" that refuses them.
TEST(SanitizeAnnouncement, OversizedAnnouncementIsNotShown) {
  std::string many;
  for (int i = 0; i < 2049; ++i) many += "<b>";
  EXPECT_EQ(sanitizeAnnouncement(many + "x"), "");
  EXPECT_EQ(sanitizeAnnouncement(std::string(64 * 1024 + 1, 'a')), "");
  // Exactly 64 KiB is still accepted, since the check refuses only larger sizes. The letter needs
  // no escaping, so the text comes back unchanged.
  EXPECT_EQ(sanitizeAnnouncement(std::string(64 * 1024, 'a')), std::string(64 * 1024, 'a'));
}

}  // namespace
}  // namespace service
