// The service's announcement, made safe to insert into the page as markup.
// The fragment is parsed as a browser would parse it, then only an allow-list
// survives: text, formatting, paragraphs, line breaks, and links and images
// whose addresses are http or https. Everything else is dropped (elements
// that carry code or foreign content together with their contents). A
// link opens a new window: target="_blank" rel="noopener noreferrer" always,
// whatever target the service gave it.
//
// The result, parsed inside the page's <div>, gives exactly the tree it was
// written from: it cannot close its container or leave anything open after
// it. An announcement that cannot be brought into such a form is dropped.
#pragma once

#include <string>
#include <string_view>

namespace service {

std::string sanitizeAnnouncement(std::string_view html);

}  // namespace service
