// The page rendering: the page template, translated into C++ at build time
// (tools/page_compiler/), written with the page data. Every value is escaped
// for where it stands; AdHTML is inserted as markup, and only the
// announcement sanitiser fills it; so are the history bars, which the
// program draws from History itself, escaping every text and attribute
// (history_view.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/template_dict.h"
#include "page/page.h"

namespace frame {

// Template functions.
bool eqID(std::int64_t id, std::string_view text);
std::string initial(std::string_view text);
// (join is base::join.)
// The duration box's icon for a presence state (page::PresenceInfo).
std::string_view durationIcon(std::string_view state);

// What the page needs of its answer besides the page data: the nonce that
// the answer's content policy allows its scripts by (empty: they do not
// run), and the absolute path the forms post to and the self-check loads.
struct RenderContext {
  std::string scriptNonce;
  std::string pagePath = "/";
  // The answer is to a POST: the page then replaces its history entry with
  // the bare address, so a reload or a step back and forth does not post
  // the action again.
  bool answersPost = false;
};

// The template's values for the page, as renderPage hands them over.
void fillPageDictionary(TemplateDict& dict, const page::PageData& page, const RenderContext& context);

// Appends the page to out.
void renderPage(std::string& out, const page::PageData& page, const RenderContext& context = {});

}  // namespace frame
