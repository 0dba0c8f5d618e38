// One CGI request: headers, form, configuration, at most one action, the
// page contributions, and the rendered page.
//
// An action that changes something runs only from a POST whose body names
// it; any other method, or an action named only in the address's query, is
// answered 405 (Allow: POST) with one activity-log line, and nothing else
// happens. Such a request is then judged by where it came from
// (crossOriginRefusal): a browser attaches the owner's
// NAS login to requests that any other web site makes it send, so such a
// request is answered 403 before anything else happens: no configuration
// is read, no action or contribution runs, and one activity-log line names
// the action and the origin. Page views without an action, and the
// read-only self-check, are served whatever their origin.
//
// Every page answer carries a content policy that lets only the page's own
// scripts run (a fresh nonce per answer), so markup that slips into the
// page cannot run code.
//
// Actions and contributions are supplied by the subsystems that own them
// through the two tables in registry.cpp; the request cycle knows nothing of
// their insides.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

struct Response;
// A read-only view answers the whole request itself, in place of the page,
// chosen by the form field `view`: it changes nothing and calls no service.
// Served for GET and HEAD only (others: 405), and, since what it shows is
// the owner's own, not to other web sites (the refusal of a state-changing
// action, 403).
using ViewFn = void (*)(const Form& form, Response& resp);
struct ViewEntry {
  std::string_view name;
  ViewFn serve;
};
std::span<const ViewEntry> viewTable();
std::span<const ContributionFn> pageContributions();
// The subset that fills the read-only status view (status_view.h).
std::span<const ContributionFn> statusContributions();

// One subsystem's part of an account switch: it removes the files it keeps
// for the signed-in account and answers the first failure other than "does
// not exist" after trying every removal.
using AccountFilesFn = base::Status (*)();
// Every subsystem that keeps files for the account, in the order the switch
// clears them (the configuration first).
std::span<const AccountFilesFn> accountFileOwners();
// Runs every owner of that list, a failed one included; the first failure.
// REQUIRES: the tunnel lock is held and the clients and the supervisor have
// been ended (account::actionSwitchAccount).
[[nodiscard]] base::Status forgetAccount();

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct CgiRequest;

// Why a request naming a state-changing action must be refused, or empty
// when it may run. Sec-Fetch-Site, when sent, decides: only "same-origin"
// and "none" (typed or bookmarked by the owner) pass. Without it, Origin
// must name the request's own Host (host without letter case, a missing
// port read as the scheme's default); "null" never does. A request with
// neither header comes from no browser, or from one too old to send them,
// and passes: the service script, curl and the package scripts are such
// clients.
[[nodiscard]] std::string crossOriginRefusal(const CgiRequest& req);
// The request cycle proper (form parsing included), with the tables of
// registry.cpp.
void handleRequest(Response& resp, const CgiRequest& req);
// The same cycle with given tables; tests supply their own.
void serveRequest(Response& resp, const CgiRequest& req, std::span<const ActionEntry> actions,
                  std::span<const ContributionFn> contributions);

}  // namespace frame
