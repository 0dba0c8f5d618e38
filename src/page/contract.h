// What the request cycle and the subsystems agree on: the shapes of an
// action, a page contribution, a read-only view, an answer, and a
// subsystem's part of an account switch. Data and signatures only; the
// tables of them are the program's wiring (app/registry.h), handed to the
// request cycle (frame/request.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "page/form.h"
#include "page/page.h"
#include "state/config.h"

namespace page {

// An action gets the form and the configuration loaded at the start of the
// request, and reports through page.Message / page.MessageType.
using ActionFn = void (*)(const Form& form, const state::Config& cfg, PageData& page);
struct ActionEntry {
  std::string_view name;
  ActionFn run;
};
// A page contribution gets the page data with the reloaded configuration.
using ContributionFn = void (*)(PageData& page);

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text answer that no cache keeps and no browser reads as anything
// else: the refusals, the errors, the log download.
inline void setPlainText(Response& resp, int status, std::string_view body) {
  resp.status = status;
  resp.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"}};
  resp.body = body;
}

// A read-only view answers the whole request itself, in place of the page,
// chosen by the form field `view`: it changes nothing and calls no service.
// Served for GET and HEAD only (others: 405), and, since what it shows is
// the owner's own, not to other web sites (the refusal of a state-changing
// action, 403). A view that shows page data gets the contributions that
// fill it from its entry.
using ViewFn = void (*)(const Form& form, std::span<const ContributionFn> contributions, Response& resp);
struct ViewEntry {
  std::string_view name;
  ViewFn serve;
  std::span<const ContributionFn> contributions = {};
};

// One subsystem's part of an account switch: it removes the files it keeps
// for the signed-in account and answers the first failure other than "does
// not exist" after trying every removal.
using AccountFilesFn = base::Status (*)();

}  // namespace page
