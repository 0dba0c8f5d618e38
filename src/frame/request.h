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
// The page's stylesheet and scripts (?asset=<name>, frame/page_assets.h)
// are static: served to GET and HEAD with a year's caching, to the page
// that loads them only (assetRefusal), and an unknown name is 404. One the
// page may have is answered before the paths, the user switch or any file
// (serveAssetAtOnce); the rest, refusals logged, by serveRequest.
//
// Actions, contributions and views are supplied by the subsystems that own
// them, through the tables that the program's wiring hands to serveRequest;
// the request cycle knows nothing of their insides.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "page/contract.h"

namespace frame {

// What one request may run: the program's wiring (app/registry.h) hands
// its tables down; tests supply their own.
struct RequestTables {
  std::span<const page::ActionEntry> actions;
  std::span<const page::ContributionFn> contributions;
  std::span<const page::ViewEntry> views;
};

struct CgiRequest;
struct PageAsset;

// Why a request naming a state-changing action must be refused, or empty
// when it may run. Sec-Fetch-Site, when sent, decides: only "same-origin"
// and "none" (typed or bookmarked by the owner) pass. Without it, Origin
// must name the request's own Host (host without letter case, a missing
// port read as the scheme's default); "null" never does. A request with
// neither header comes from no browser, or from one too old to send them,
// and passes: the service script, curl and the package scripts are such
// clients.
[[nodiscard]] std::string crossOriginRefusal(const CgiRequest& req);
// Why a request must be refused before anything else runs, or empty. A
// browser says where a request came from (Fetch Metadata): one that
// another site (or a sibling of this one) made it send is served only as
// a top-level navigation (Sec-Fetch-Mode navigate, Sec-Fetch-Dest
// document), so that an image, a script, a frame or a fetch on any web
// page cannot make the NAS log in to the service or run a self-check.
[[nodiscard]] std::string resourceIsolationRefusal(const CgiRequest& req);
// Where the NAS's front end says who is signed in (X-Trim-Isadmin), only an
// administrator is served; without the header, everyone the NAS's own login
// let through.
bool refusedAsNotAdmin(const CgiRequest& req);
// Why a request for one of the page's static parts must be refused, or
// empty. Only the page loads them: a browser that says where a request came
// from (Sec-Fetch-Site) must say "same-origin" and that it loads the part
// as what it is (Sec-Fetch-Dest style for the stylesheet, script for the
// script), or that the owner opened it in a tab of its own (a navigation,
// "same-origin" or "none"). Another site's link, image, frame, fetch or
// script of it is refused, as a sibling site's is; so is the page's own
// fetch. A request without Fetch Metadata passes, as it does for the page.
[[nodiscard]] std::string assetRefusal(const CgiRequest& req, const PageAsset& asset);
// Answers, from the process's environment, a request for one of the page's
// static parts that may have it, and says whether it did; any other
// request is left to the request cycle. It touches no file.
bool serveAssetAtOnce();
// Whether an If-None-Match value names the entity tag `tag` (quoted, as in
// an ETag header): one of its comma-separated tags, weak or strong alike,
// or "*".
bool ifNoneMatchNames(std::string_view header, std::string_view tag);
// The request cycle proper (form parsing included), with the given tables.
void serveRequest(page::Response& resp, const CgiRequest& req, const RequestTables& tables);

}  // namespace frame
