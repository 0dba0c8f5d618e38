// The service's announcement, made safe to insert into the page as markup.
// The fragment is parsed as a browser would parse it, then only an allow-list
// survives: text, formatting, paragraphs, line breaks, and links and images
// whose addresses are http or https. Everything else is dropped (elements
// that carry code or foreign content together with their contents).
#pragma once

#include <string>
#include <string_view>

namespace account {

std::string sanitizeAnnouncement(std::string_view html);

}  // namespace account
