// One CGI request: headers, form, configuration, at most one action, the
// page contributions, and the rendered page.
//
// Actions and contributions are supplied by the subsystems that own them
// through the two tables in registry.cpp; the request cycle knows nothing of
// their insides.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/form.h"
#include "frame/page.h"

namespace frame {

// An action gets the form and the configuration loaded at the start of the
// request, and reports through page.Message / page.MessageType.
using ActionFn = void (*)(const Form& form, const state::Config& cfg, PageData& page);
struct ActionEntry {
  std::string_view name;
  ActionFn run;
};
// A page contribution gets the page data with the reloaded configuration.
using ContributionFn = void (*)(PageData& page);

std::span<const ActionEntry> actionTable();
std::span<const ContributionFn> pageContributions();

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct CgiRequest;
// The request cycle proper (form parsing included), with the tables of
// registry.cpp.
void handleRequest(Response& resp, const CgiRequest& req);
// The same cycle with given tables; tests supply their own.
void serveRequest(Response& resp, const CgiRequest& req, std::span<const ActionEntry> actions,
                  std::span<const ContributionFn> contributions);

}  // namespace frame
