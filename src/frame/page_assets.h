// The page's stylesheet and scripts, moved out of the page at build
// time (tools/page_compiler/) and served as static parts of the program:
// each is named after a hash of its bytes, so that a browser keeps it for
// good and a new build's page names new ones.
#pragma once

#include <span>
#include <string_view>

namespace frame {

struct PageAsset {
  std::string_view name;         // "app.<hash>.css", as the page's ?asset= names it
  std::string_view contentType;
  std::string_view fetchDest;    // what a browser's Sec-Fetch-Dest says when it loads it
  std::string_view body;
};

// Translated with the page (generated page_compiled.cpp): the stylesheet,
// the main script, then the script that runs before the page is drawn.
std::span<const PageAsset> pageAssets();

// The asset of that name, or nullptr.
const PageAsset* findPageAsset(std::string_view name);

}  // namespace frame
