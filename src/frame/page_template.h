// The page template text, built into the executable from
// frame/assets/page.tpl (see tools/page_compiler/embed.cmake).
#pragma once

#include <string_view>

namespace frame {

std::string_view pageTemplateText();

}  // namespace frame
