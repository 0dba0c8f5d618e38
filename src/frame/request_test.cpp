#include "frame/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/registry.h"
#include "base/text.h"
#include "frame/cgi.h"
#include "frame/page_assets.h"
#include "runtime/paths.h"
#include "state/config.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace frame {
namespace {

// What the stand-in actions and contributions saw, in order.
std::vector<std::string>* g_calls = nullptr;

void record(std::string what) { g_calls->push_back(std::move(what)); }

// Stands for an action that changes state. It records what it was given, then leaves one user name
// in the page and saves another, so that contributeFirst can tell a reloaded configuration from a
// left-over one.
void actionStop(const page::Form& form, const state::Config& cfg, page::PageData& page) {
  record("stop client_id=" + form.get("client_id") + " user=" + cfg.Username +
         " page.Config matches=" + (page.Config == cfg ? "yes" : "no"));
  page.Message = "已停止";
  page.MessageType = "error";
  // Must differ from the name saved below. With equal names, a request cycle that forgot to reload
  // the configuration after the action would still pass.
  page.Config.Username = "changed in the page only";
  state::Config saved = cfg;
  saved.Username = "saved by the action";
  EXPECT_TRUE(state::saveConfig(saved));
}
// Its table name is the one action serveRequest exempts from the POST and origin rules, so tests
// may run it by GET and from another site.
void actionDiagnose(const page::Form&, const state::Config&, page::PageData&) { record("diagnose"); }

// Runs after the action and after the second loadConfig, so its entry shows the page as the
// renderer will get it: stored user, the action's message, title and version.
void contributeFirst(page::PageData& page) {
  record("first: user=" + page.Config.Username + " message=" + page.Message + " title=" + page.Title +
         " version=" + page.Version);
}
// Has nothing to report but its turn; its entry after that of contributeFirst proves that the
// contributions run in table order.
void contributeSecond(page::PageData&) { record("second"); }

// "stop" needs no mark as state-changing: serveRequest treats each name found in the table as such
// unless it is "diagnose".
constexpr page::ActionEntry kActions[] = {{"stop", actionStop}, {"diagnose", actionDiagnose}};
// Both record once for a rendered page, so a page view leaves two entries in calls_, or three when
// an action ran before them.
constexpr page::ContributionFn kContributions[] = {contributeFirst, contributeSecond};

// googletest builds a new fixture for each test, so configuration, log and recorded calls do not
// leak from one test to the next. Inside a test they do persist between calls of serve.
class RequestCycle : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the address taken here is that of a live
  // vector. The destructor clears the pointer before the vector goes.
  RequestCycle() { g_calls = &calls_; }
  ~RequestCycle() override { g_calls = nullptr; }

  page::Response serve(const CgiRequest& req) {
    page::Response resp;
    serveRequest(resp, req, {kActions, kContributions, app::requestTables().views});
    return resp;
  }

  // Must stay declared before paths_, whose initializer reads it. Members are destroyed in reverse
  // order, so the path override also ends before the directory object does.
  testutil::TempDir dir_;
  testutil::ScopedPaths paths_{testutil::pathsUnder(dir_)};
  std::vector<std::string> calls_;
};

// Leaves Origin, Fetch Metadata and the administrator header unset, as curl would. Such a request
// passes the origin checks, so a refusal in a test that uses it plainly comes from another rule.
CgiRequest get(std::string query) {
  CgiRequest req;
  req.method = "GET";
  req.query = std::move(query);
  return req;
}

// Sets the content type a browser form sends; the form parser depends on it, as the bad-type case
// of the last test shows. Body and query may name the same field, and then the body's value is the
// one read.
CgiRequest post(std::string body, std::string query) {
  CgiRequest req;
  req.method = "POST";
  req.contentType = "application/x-www-form-urlencoded";
  req.body = std::move(body);
  req.query = std::move(query);
  return req;
}

// Only names that are in the table after trimming are dispatched. An unknown name is no error:
// findAction gives null, the POST rule is skipped, and even a GET with action=reboot gets the
// ordinary page with status 200.
TEST_F(RequestCycle, DispatchesOnTheTrimmedActionExactly) {
  struct Case {
    const char* name;
    CgiRequest req;
    const char* ran;  // "" for none
  };
  // "stop" is posted because a GET naming it would be answered 405. In "action=+%20stop%09+" the
  // value decodes to two spaces, the name, a tab and a space, and trimming leaves "stop".
  const Case cases[] = {
      {"no form at all", get(""), ""},
      {"empty action", get("action="), ""},
      {"exact name", post("action=stop", ""), "stop"},
      {"blanks around the name", post("action=+%20stop%09+", ""), "stop"},
      {"ideographic space is white space too", post("action=%E3%80%80stop", ""), "stop"},
      {"capital letter", post("action=Stop", ""), ""},
      {"unknown name", get("action=reboot"), ""},
      {"body wins over query", post("action=stop", "action=diagnose"), "stop"},
      {"query when the body has no action", post("x=1", "action=diagnose"), "diagnose"},
      {"first value wins", get("action=diagnose&action=stop"), "diagnose"},
      {"self-check from the query", get("action=diagnose"), "diagnose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    page::Response resp = serve(c.req);
    EXPECT_EQ(resp.status, 200);
    // The two contributions record for each rendered page whether or not an action ran, so fewer
    // than two entries means that no page was built.
    ASSERT_GE(calls_.size(), 2u);
    // Three entries mean that an action recorded first. Its entry is cut at the first space: "stop
    // client_id=..." gives "stop", while "diagnose" has no space, so find returns npos and substr
    // keeps the whole word.
    std::string ran = calls_.size() == 3 ? calls_[0].substr(0, calls_[0].find(' ')) : "";
    EXPECT_EQ(ran, c.ran);
  }
}

TEST_F(RequestCycle, RunsTheActionThenReloadsAndContributesInOrder) {
  state::Config stored;
  stored.Username = "stored user";
  // Saved before the request so that the first load has a known user to hand to the action. The
  // action then overwrites it, and the second load must find the new one.
  ASSERT_TRUE(state::saveConfig(stored));
  // The same field goes into body and query with different values; the entry checked below must
  // show 15, the one from the body.
  page::Response resp = serve(post("action=stop&client_id=15", "client_id=99"));
  ASSERT_EQ(calls_.size(), 3u);
  // "matches=yes" holds because serveRequest copies the loaded configuration into the page before
  // it calls the action, so an action may start from either.
  EXPECT_EQ(calls_[0], "stop client_id=15 user=stored user page.Config matches=yes");
  // The action's message survives; the page shows what is stored now, not
  // what the action wrote into page.Config.
  EXPECT_EQ(calls_[1], "first: user=saved by the action message=已停止 title=Quorvelan version=7.5");
  EXPECT_EQ(calls_[2], "second");
  EXPECT_EQ(resp.status, 200);
  // Fatal on a mismatch, because the checks below index up to 4. The first two headers are set
  // before the form is parsed and the other three are appended once the page is ready, which fixes
  // this order.
  ASSERT_EQ(resp.headers.size(), 5u);
  EXPECT_EQ(resp.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(resp.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  EXPECT_EQ(resp.headers[2].first, "Content-Security-Policy");
  EXPECT_EQ(resp.headers[3], (std::pair<std::string, std::string>{"Referrer-Policy", "same-origin"}));
  EXPECT_EQ(resp.headers[4], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
  EXPECT_FALSE(resp.body.empty());
}

// Compares the name with letter case and returns the first match. An absent header reads as empty,
// so comparing the result with a non-empty value also proves that the header is there.
std::string header(const page::Response& resp, std::string_view name) {
  for (const auto& [n, v] : resp.headers) {
    if (n == name) return v;
  }
  return {};
}

// The nonce of the policy's script-src, or empty.
std::string policyNonce(const std::string& policy) {
  // Includes the opening quote and prefix, so a policy with script-src 'none', which is what a
  // failed nonce produces, is reported as no nonce at all.
  const std::string marker = "script-src 'nonce-";
  std::size_t at = policy.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return policy.substr(at, policy.find('\'', at) - at);
}

TEST_F(RequestCycle, PageAnswersAllowOnlyTheirOwnScripts) {
  // Two answers to the same request are needed to show that the nonce is not reused.
  page::Response first = serve(get(""));
  page::Response second = serve(get(""));
  const std::string policy = header(first, "Content-Security-Policy");
  for (const char* directive : {"object-src 'none'", "base-uri 'none'", "form-action 'self'", "frame-ancestors 'self'",
                                "img-src http: https: data:"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  }
  // Cuts out the script-src directive alone, up to its semicolon. Searching the whole policy for
  // "unsafe" would fail, since style-src rightly carries 'unsafe-inline'.
  const std::size_t scriptSrc = policy.find("script-src ");
  ASSERT_NE(scriptSrc, std::string::npos) << policy;
  EXPECT_EQ(policy.substr(scriptSrc, policy.find(';', scriptSrc) - scriptSrc).find("unsafe"), std::string::npos)
      << policy;

  // At least 128 bits in base64, fresh per answer, on every script element.
  const std::string nonce = policyNonce(policy);
  // Sixteen bytes need 22 base64 characters before padding: 128 bits at 6 bits each is 21.3,
  // rounded up. The two padding signs scriptNonce adds make 24, so the bound holds with or without
  // them.
  EXPECT_GE(nonce.size(), 22u) << policy;
  EXPECT_NE(nonce, policyNonce(header(second, "Content-Security-Policy")));
  std::size_t scripts = 0;
  // Steps one character past each hit, so the search moves on to the next element. The tag is
  // taken up to and including its closing bracket and must be either a bare inline script or one
  // with a src, the nonce being its last attribute.
  for (std::size_t at = first.body.find("<script"); at != std::string::npos; at = first.body.find("<script", at + 1)) {
    ++scripts;
    const std::string_view tag = std::string_view(first.body).substr(at, first.body.find('>', at) + 1 - at);
    EXPECT_TRUE(tag == "<script nonce=\"" + nonce + "\">" ||
                (tag.starts_with("<script src=\"") && tag.ends_with("\" nonce=\"" + nonce + "\">")))
        << tag;
  }
  // An exact count keeps the loop above from passing on a page that has no script elements, and
  // makes a newly added one a deliberate change here.
  EXPECT_EQ(scripts, 2u);
  // The stylesheet is the page's own static part; inline style attributes
  // stay allowed, as before.
  EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline';"), std::string::npos) << policy;
  // No handler attribute that the policy would block (and the page need).
  for (const char* handler : {" onclick=", " onsubmit=", " onload=", " onchange=", " onkeydown="}) {
    EXPECT_EQ(first.body.find(handler), std::string::npos) << handler;
  }
}

// A null pointer leaves the header absent, which the checks treat differently from an empty value:
// without Sec-Fetch-Site the metadata rules do not apply at all.
CgiRequest fetched(std::string query, const char* site, const char* mode, const char* dest) {
  CgiRequest req = get(std::move(query));
  if (site != nullptr) req.secFetchSite = site;
  if (mode != nullptr) req.secFetchMode = mode;
  if (dest != nullptr) req.secFetchDest = dest;
  return req;
}

// The page's stylesheet and script: the same bytes for a year under one
// name, to the page that loads them, and nothing of a page view happens.
TEST_F(RequestCycle, AssetsAreServedStaticToThePageThatLoadsThem) {
  const std::span<const PageAsset> assets = pageAssets();
  // Fatal on a mismatch because the cases refer to assets by index: 0 is the stylesheet, 1 the
  // page's script, 2 the early script. Reordering the table means changing the indexes here.
  ASSERT_EQ(assets.size(), 3u);
  const std::string css = "asset=" + std::string(assets[0].name);
  const std::string js = "asset=" + std::string(assets[1].name);
  EXPECT_EQ(assets[0].contentType, "text/css; charset=utf-8");
  EXPECT_EQ(assets[1].contentType, "text/javascript; charset=utf-8");
  // The page names this build's parts.
  const page::Response view = serve(get(""));
  for (const PageAsset& asset : assets) {
    // The closing quote is part of the search, so the address must end with this very name rather
    // than merely start with it.
    EXPECT_NE(view.body.find("?asset=" + std::string(asset.name) + "\""), std::string::npos) << asset.name;
    // Keeps the sample of 200 bytes below a real one; a tiny asset would make the search for
    // inline copies say little.
    EXPECT_GT(asset.body.size(), 200u);
    EXPECT_EQ(view.body.find(asset.body.substr(0, 200)), std::string::npos) << asset.name << " is still inline";
  }

  struct Case {
    const char* name;
    CgiRequest req;
    int status;  // 200: the asset below
    std::size_t asset;
  };
  CgiRequest head = fetched(js, "same-origin", "no-cors", "script");
  // A HEAD answer is expected to hold the whole body here too, since answerAsset does not look at
  // the method.
  head.method = "HEAD";
  // The asset is named in the query while the method is POST. The method is judged before the name
  // is looked up, so this is 405 although the asset exists.
  CgiRequest posted = post("", css);
  const std::string olderCss = "asset=app.0123456789abcdef.css";
  // The 403 cases stop at two different gates. Another site's stylesheet or script fails
  // resourceIsolationRefusal before the form is parsed. Another site's link is a top-level
  // navigation, which that check lets through, so assetRefusal has to stop it, as it stops the
  // page's own origin loading a part as the wrong kind.
  const Case cases[] = {
      {"stylesheet of the page", fetched(css, "same-origin", "no-cors", "style"), 200, 0},
      {"script of the page", fetched(js, "same-origin", "no-cors", "script"), 200, 1},
      {"script, HEAD", head, 200, 1},
      {"the early script", fetched("asset=" + std::string(assets[2].name), "same-origin", "no-cors", "script"), 200,
       2},
      {"no Fetch Metadata (curl, an old browser)", get(css), 200, 0},
      {"opened in a tab from the page", fetched(js, "same-origin", "navigate", "document"), 200, 1},
      {"typed into the address bar", fetched(css, "none", "navigate", "document"), 200, 0},
      {"another site's stylesheet", fetched(css, "cross-site", "no-cors", "style"), 403, 0},
      {"another site's script", fetched(js, "cross-site", "no-cors", "script"), 403, 0},
      {"a sibling site's script", fetched(js, "same-site", "no-cors", "script"), 403, 0},
      {"another site's link", fetched(css, "cross-site", "navigate", "document"), 403, 0},
      {"the stylesheet loaded as a script", fetched(css, "same-origin", "no-cors", "script"), 403, 0},
      {"the script as an image", fetched(js, "same-origin", "no-cors", "image"), 403, 0},
      {"the script in a frame", fetched(js, "same-origin", "navigate", "iframe"), 403, 0},
      {"the page's own fetch", fetched(js, "same-origin", "cors", "empty"), 403, 0},
      {"a fetch from nowhere", fetched(js, "none", "cors", "empty"), 403, 0},
      {"an older build's name", fetched(olderCss, "same-origin", "no-cors", "style"), 404, 0},
      {"a name without its hash", get("asset=app.css"), 404, 0},
      {"the name in another case", get("asset=" + base::toUpper(std::string(assets[0].name))), 404, 0},
      {"posted", posted, 405, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    const page::Response resp = serve(c.req);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_TRUE(calls_.empty()) << "a page view ran";
    if (c.status != 200) {
      // A refusal must not inherit the year of caching that a served asset gets, or a browser
      // could go on showing the error for that long.
      EXPECT_EQ(header(resp, "Cache-Control"), "no-store");
      EXPECT_EQ(header(resp, "Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    const PageAsset& want = assets[c.asset];
    EXPECT_EQ(resp.body, want.body);
    // Compares the whole list, so a header of the page view that slipped in, such as the content
    // policy, fails as surely as a missing one.
    EXPECT_EQ(resp.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", std::string(want.contentType)},
                                {"Cache-Control", "public, max-age=31536000, immutable"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cross-Origin-Resource-Policy", "same-origin"}}));
  }
}

// Checks pagePath through the rendered forms. It strips all leading slashes and puts one back:
// "///x" becomes "x" and then "/x", and an empty script name ends as "/".
TEST_F(RequestCycle, FormsPostToTheScriptsAbsolutePath) {
  const struct {
    const char* scriptName;
    const char* action;
  } cases[] = {
      {"/cgi/ThirdParty/quorvelan/index.cgi", "/cgi/ThirdParty/quorvelan/index.cgi"},
      // Opened as //cgi/...: "//cgi/..." would post to the host "cgi".
      {"//cgi/ThirdParty/quorvelan/index.cgi", "/cgi/ThirdParty/quorvelan/index.cgi"},
      {"///x", "/x"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scriptName);
    CgiRequest req = get("");
    req.scriptName = c.scriptName;
    const page::Response resp = serve(req);
    for (const char* form : {"<form id=\"mainForm\"", "<form id=\"loginForm\""}) {
      // The quote and bracket after the address close the tag, so "/x" cannot match a longer path
      // that begins the same way.
      EXPECT_NE(resp.body.find(std::string(form) + " method=\"post\" action=\"" + c.action + "\">"),
                std::string::npos)
          << form;
    }
  }
}

// A browser's form post or followed link: a top-level navigation.
CgiRequest withHeaders(CgiRequest req, const char* secFetchSite, const char* origin, const char* host,
                       bool https = false) {
  // Mode and destination are set together with the site. Without them a cross-site request would
  // fail resourceIsolationRefusal first, and the tests of crossOriginRefusal through serveRequest
  // would never reach it.
  if (secFetchSite != nullptr) {
    req.secFetchSite = secFetchSite;
    req.secFetchMode = "navigate";
    req.secFetchDest = "document";
  }
  if (origin != nullptr) req.origin = origin;
  // The host is a plain string, so an absent Host is written as "" and not as a null pointer,
  // which this assignment could not take.
  req.host = host;
  req.https = https;
  return req;
}

// Only "cross-site" and "same-site" are judged here, so a same-origin image passes. For those two,
// mode and destination must both say top-level navigation: a missing one counts against the
// request, and "navigate" into an iframe is refused.
TEST(ResourceIsolation, OtherSitesOnlyNavigateToThePage) {
  const struct {
    const char* site;  // nullptr: no Fetch Metadata at all
    const char* mode;
    const char* dest;
    bool refused;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},          {"same-origin", "no-cors", "image", false},
      {"none", "navigate", "document", false},     {"cross-site", "navigate", "document", false},
      {"same-site", "navigate", "document", false}, {"cross-site", "no-cors", "image", true},
      {"cross-site", "navigate", "iframe", true},  {"cross-site", "cors", "empty", true},
      {"same-site", "no-cors", "script", true},    {"cross-site", nullptr, nullptr, true},
      {"cross-site", "navigate", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.site ? c.site : "-") + " " + (c.mode ? c.mode : "-") + " " + (c.dest ? c.dest : "-"));
    CgiRequest req;
    if (c.site != nullptr) req.secFetchSite = c.site;
    if (c.mode != nullptr) req.secFetchMode = c.mode;
    if (c.dest != nullptr) req.secFetchDest = c.dest;
    EXPECT_EQ(!resourceIsolationRefusal(req).empty(), c.refused);
  }
}

// An absent header passes but an empty one is refused, so the two must not be merged. The value is
// trimmed and "true" is matched without letter case, yet the whole word must match: "10" is not
// "1".
TEST(NasAdministrator, OnlyTheFrontEndsYesServesWhereItSpeaks) {
  const struct {
    const char* header;  // nullptr: not passed
    bool refused;
  } cases[] = {{nullptr, false}, {"1", false}, {"true", false}, {" TRUE ", false}, {"0", true},
               {"", true},       {"false", true}, {"yes", true}, {"10", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(absent)");
    CgiRequest req;
    if (c.header != nullptr) req.nasAdmin = c.header;
    EXPECT_EQ(refusedAsNotAdmin(req), c.refused);
  }
}

TEST(CrossOriginRefusal, JudgesByFetchMetadataThenOrigin) {
  struct Case {
    const char* name;
    const char* secFetchSite;  // nullptr: header absent
    const char* origin;
    const char* host;
    bool https;
    bool allowed;
  };
  const Case cases[] = {
      {"no browser headers (service script, curl)", nullptr, nullptr, "nas:5666", false, true},
      {"same-origin", "same-origin", nullptr, "nas:5666", false, true},
      {"typed or bookmarked", "none", nullptr, "nas:5666", false, true},
      {"cross-site", "cross-site", nullptr, "nas:5666", false, false},
      {"same-site is another origin", "same-site", nullptr, "nas:5666", false, false},
      {"unknown value", "Same-Origin", nullptr, "nas:5666", false, false},
      {"empty value", "", nullptr, "nas:5666", false, false},
      {"fetch metadata wins over a matching origin", "cross-site", "http://nas:5666", "nas:5666", false, false},
      {"fetch metadata wins over a foreign origin", "same-origin", "http://evil.example", "nas:5666", false, true},
      {"origin of the host", nullptr, "http://nas:5666", "nas:5666", false, true},
      {"host without letter case", nullptr, "http://NAS.Local:5666", "nas.local:5666", false, true},
      {"default port on both sides", nullptr, "http://nas", "nas", false, true},
      {"explicit default port", nullptr, "http://nas:80", "nas", false, true},
      {"https default port", nullptr, "https://nas", "nas:443", true, true},
      {"host port read with the request's scheme", nullptr, "http://nas:443", "nas", true, true},
      {"scheme default differs", nullptr, "https://nas", "nas", false, false},
      {"another port", nullptr, "http://nas:8080", "nas:5666", false, false},
      {"another host", nullptr, "http://evil.example", "nas:5666", false, false},
      {"host as a suffix", nullptr, "http://evilnas:5666", "nas:5666", false, false},
      {"opaque origin", nullptr, "null", "nas:5666", false, false},
      {"empty origin", nullptr, "", "nas:5666", false, false},
      {"other scheme", nullptr, "file://nas:5666", "nas:5666", false, false},
      {"user info", nullptr, "http://a@nas:5666", "nas:5666", false, false},
      {"ipv6", nullptr, "http://[::1]:8080", "[::1]:8080", false, true},
      {"ipv6 other port", nullptr, "http://[::1]:8081", "[::1]:8080", false, false},
      {"no Host to compare with", nullptr, "http://nas", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query has no effect on the verdict, as crossOriginRefusal reads only the origin headers,
    // the host and the https flag. The reason goes into the failure message to show which rule
    // spoke.
    const std::string why = crossOriginRefusal(withHeaders(get("action=stop"), c.secFetchSite, c.origin, c.host, c.https));
    EXPECT_EQ(why.empty(), c.allowed) << why;
  }
}

TEST_F(RequestCycle, RefusesCrossOriginActionsBeforeAnythingRuns) {
  // A configuration the loader would complain about in the log: the refusal
  // must not even read it.
  testutil::writeFile(runtime::paths().configFile, "{not json");
  // The origin is written as logValue prints it, in quotes, whereas a missing header is the bare
  // word (none). That difference keeps a sent "null" apart from no header. The blanks in "+stop+"
  // must be gone from the logged action name.
  const struct {
    const char* name;
    CgiRequest req;
    const char* origin;  // as logged
  } refused[] = {
      {"POST from another site", withHeaders(post("action=stop", ""), "cross-site", nullptr, "nas:5666"), "(none)"},
      {"POST with another site's origin", withHeaders(post("action=stop", ""), nullptr, "http://evil.example", "nas:5666"),
       "\"http://evil.example\""},
      {"POST from a sibling site", withHeaders(post("action=+stop+", ""), "same-site", "null", "nas:5666"),
       "\"null\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each round starts with no recorded calls and no log, so the line count below belongs to this
    // request alone.
    calls_.clear();
    (void)std::remove(runtime::paths().logFile.c_str());
    (void)std::remove((runtime::paths().varDir + "/refusals").c_str());
    const page::Response resp = serve(c.req);
    // Comparing the full formatted answer also shows that the HTML content type set earlier in
    // serveRequest was replaced and not sent beside the plain one.
    EXPECT_EQ(formatResponse(resp),
              "Status: 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n"
              "已拒绝：此请求来自其他网站，未执行任何操作。请从飞牛 NAS 桌面打开本应用后再操作。\n");
    // googletest builds the message only when the check fails, and then calls_ is not empty, so
    // front() is not called on an empty vector.
    EXPECT_TRUE(calls_.empty()) << "ran " << calls_.front();
    const std::string log = testutil::readFile(runtime::paths().logFile);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("cross-origin request refused: action \"stop\" from origin " + std::string(c.origin)),
              std::string::npos)
        << log;
    // The broken configuration file would leave a complaint in the log if it were loaded, so the
    // absence of the word shows that the refusal came first.
    EXPECT_EQ(log.find("config"), std::string::npos) << log;
  }

  // A page view and the read-only self-check are served from anywhere.
  for (const char* query : {"", "action=diagnose", "action=reboot"}) {
    SCOPED_TRACE(query);
    calls_.clear();
    const page::Response resp = serve(withHeaders(get(query), "cross-site", "http://evil.example", "nas:5666"));
    EXPECT_EQ(resp.status, 200);
    // Both contributions record for each of these pages, and the self-check adds a third entry.
    // The unknown action adds none.
    EXPECT_EQ(calls_.size(), std::string_view(query) == "action=diagnose" ? 3u : 2u);
  }
}

// Only a form's POST names an action: every other method, and an action
// named only in the address, is refused whatever the headers say.
TEST_F(RequestCycle, ActionsRunOnlyFromTheBodyOfAPost) {
  testutil::writeFile(runtime::paths().configFile, "{not json");
  // Starts from a form post and only swaps the method, so PUT and PATCH carry a body and content
  // type that a POST could use, and the method alone is what gets them refused.
  auto with = [](const char* method, const char* body, const char* query) {
    CgiRequest req = post(body, query);
    req.method = method;
    return req;
  };
  // Two ways to break the rule: a method other than POST, or a POST whose body lacks the action
  // while the query has it. The second passes the method test and is caught by firstFromBody.
  const struct {
    const char* name;
    CgiRequest req;
  } where[] = {
      {"GET, query", get("action=stop")},
      {"HEAD, query", with("HEAD", "", "action=stop")},
      {"OPTIONS, query", with("OPTIONS", "", "action=stop")},
      {"DELETE, query", with("DELETE", "", "action=stop")},
      {"PUT, body", with("PUT", "action=stop", "")},
      {"PATCH, body", with("PATCH", "action=stop", "")},
      {"POST, query only", post("x=1", "action=stop")},
      {"POST, query only, multipart body", [] {
         // The boundary in the body must agree with the one in the content type set on the next
         // line; otherwise the form might not parse, and the answer would be 400 instead of the
         // 405 wanted here.
         CgiRequest r = post("--B\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--B--\r\n", "action=stop");
         r.contentType = "multipart/form-data; boundary=B";
         return r;
       }()},
  };
  // All three sets of headers would pass crossOriginRefusal, so the 405 can only come from the
  // method rule. Crossed with the eight requests above they make 24 rounds.
  const struct {
    const char* name;
    const char* secFetchSite;
    const char* origin;
  } headers[] = {{"own page", "same-origin", "http://nas:5666"}, {"typed or opened from a mail", "none", nullptr},
                 {"no fetch metadata", nullptr, nullptr}};
  for (const auto& w : where) {
    for (const auto& h : headers) {
      SCOPED_TRACE(std::string(w.name) + " / " + h.name);
      calls_.clear();
      (void)std::remove(runtime::paths().logFile.c_str());
      // Each case as the first refusal of its minute (later ones are counted).
      (void)std::remove((runtime::paths().varDir + "/refusals").c_str());
      const page::Response resp = serve(withHeaders(w.req, h.secFetchSite, h.origin, "nas:5666"));
      // Allow comes last because refuseMethod appends it after setPlainText has put its own
      // headers in place.
      EXPECT_EQ(formatResponse(resp),
                "Status: 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nAllow: POST\r\n\r\n"
                "此操作只能由本应用页面上的按钮提交，未执行任何操作。\n");
      EXPECT_TRUE(calls_.empty()) << "ran " << calls_.front();
      const std::string log = testutil::readFile(runtime::paths().logFile);
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_NE(log.find("action refused: \"stop\""), std::string::npos) << log;
      EXPECT_EQ(log.find("config"), std::string::npos) << log;
    }
  }
}

TEST_F(RequestCycle, TheLogViewIsAReadOnlyGetForThisSiteOnly) {
  CgiRequest head = get("view=logs");
  head.method = "HEAD";
  const struct {
    const char* name;
    CgiRequest req;
    int status;
    const char* contentType;
  } cases[] = {
      {"GET", get("view=logs"), 200, "application/json; charset=utf-8"},
      {"HEAD", head, 200, "application/json; charset=utf-8"},
      {"blanks around the name", get("view=+logs%09"), 200, "application/json; charset=utf-8"},
      {"an action beside it does not run", get("view=logs&action=stop"), 200, "application/json; charset=utf-8"},
      {"download", get("view=logs&download=1"), 200, "text/plain; charset=utf-8"},
      {"typed by the owner", withHeaders(get("view=logs"), "none", nullptr, "nas:5666"), 200,
       "application/json; charset=utf-8"},
      {"POST", post("view=logs", ""), 405, "text/plain; charset=utf-8"},
      {"from another site", withHeaders(get("view=logs"), "cross-site", nullptr, "nas:5666"), 403,
       "text/plain; charset=utf-8"},
      {"an unknown view is the page", get("view=Logs"), 200, "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    const page::Response resp = serve(c.req);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(header(resp, "Content-Type"), c.contentType);
    EXPECT_EQ(header(resp, "Cache-Control"), "no-store");
    EXPECT_EQ(header(resp, "X-Content-Type-Options"), "nosniff");
    if (c.status == 405) {
      EXPECT_EQ(header(resp, "Allow"), "GET, HEAD");
    }
    // A view is the whole answer: no action, no page contribution.
    if (std::string_view(c.contentType) != "text/html; charset=utf-8") {
      // The unknown view is left out of this check because it renders the page, where the
      // contributions do run.
      EXPECT_TRUE(calls_.empty());
    }
  }
}

// Always sends its tag and never looks at If-None-Match, so a 304 in the test below must be the
// work of serveView. With fail=1 it sends the same tag on a 503, to show that only a 200 is turned
// into a 304.
void taggedView(const page::Form& form, std::span<const page::ContributionFn>, page::Response& resp) {
  resp.status = form.get("fail") == "1" ? 503 : 200;
  resp.headers = {{"Content-Type", "application/json; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"ETag", "\"5e1f\""}};
  resp.body = "{\"view\":\"tagged\"}";
}

// The tag is compared with its quotes and letter case. In " \"a\" ,W/\"5e1f\" " the list is split
// at the comma, the blanks are trimmed and the weak mark W/ is dropped before the second entry
// matches. The empty entry between two commas is skipped.
TEST(IfNoneMatch, NamesTheTagAmongOthersWeakOrStrong) {
  const struct {
    const char* header;
    bool names;
  } cases[] = {
      {"\"5e1f\"", true},        {"W/\"5e1f\"", true},      {"\"a\", \"5e1f\"", true},
      {" \"a\" ,W/\"5e1f\" ", true}, {"*", true},               {"", false},
      {"\"5e1\"", false},        {"5e1f", false},           {"\"5E1F\"", false},
      {"\"a\",,\"b\"", false},   {"\"5e1f\"x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ifNoneMatchNames(c.header, "\"5e1f\""), c.names);
  }
}

TEST_F(RequestCycle, AViewsTagHeldByTheClientIsAnsweredNotModified) {
  // Replaces the program's views for this test, which is why the loop calls serveRequest itself
  // and not the fixture's serve.
  constexpr page::ViewEntry views[] = {{"tagged", taggedView}};
  auto with = [](CgiRequest req, const char* tag) {
    req.ifNoneMatch = tag;
    return req;
  };
  CgiRequest head = with(get("view=tagged"), "\"5e1f\"");
  head.method = "HEAD";
  const struct {
    const char* name;
    CgiRequest req;
    int status;
  } cases[] = {
      {"no tag held", get("view=tagged"), 200},
      {"the same tag", with(get("view=tagged"), "\"5e1f\""), 304},
      {"HEAD", head, 304},
      {"another tag", with(get("view=tagged"), "\"0000\""), 200},
      {"not an answer worth keeping", with(get("view=tagged&fail=1"), "\"5e1f\""), 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page::Response resp;
    serveRequest(resp, c.req, {kActions, kContributions, views});
    EXPECT_EQ(resp.status, c.status);
    // Holds in both directions: a 304 must have no body, and the other answers, the 503 among
    // them, must keep theirs.
    EXPECT_EQ(resp.body.empty(), c.status == 304);
    // The same headers either way: the client keeps the tag, the policy holds.
    EXPECT_EQ(header(resp, "ETag"), "\"5e1f\"");
    EXPECT_EQ(header(resp, "Cache-Control"), "no-store");
    EXPECT_EQ(header(resp, "X-Content-Type-Options"), "nosniff");
  }
}

// The requests carry no browser headers and so pass the gates that come before parsing. Several
// name "stop" in readable form, yet a form that fails to parse as a whole must not run it.
TEST_F(RequestCycle, UnparseableFormIsABadRequest) {
  CgiRequest tooLarge = post("", "action=stop");
  // The flag alone must make the form fail: the body is empty here and the query is well formed.
  tooLarge.bodyTooLarge = true;
  CgiRequest badType = post("action=stop", "");
  badType.contentType = "application/x-www-form-urlencoded; charset";
  // In order: an escape with no hex digits, a semicolon as separator, an escape cut off at the
  // end, an oversized body, and a content type whose parameter has no value.
  const CgiRequest cases[] = {get("action=stop&x=%zz"), get("action=stop;x=1"), post("action=%", ""), tooLarge,
                              badType};
  for (const CgiRequest& req : cases) {
    SCOPED_TRACE(req.query + " / " + req.body);
    calls_.clear();
    page::Response resp = serve(req);
    EXPECT_EQ(formatResponse(resp),
              "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n请求参数错误\n");
    EXPECT_TRUE(calls_.empty());
    // Nothing in this loop removes the log, so its absence after each round shows that none of the
    // earlier requests wrote to it either.
    EXPECT_FALSE(testutil::exists(runtime::paths().logFile));
  }
}

}  // namespace
}  // namespace frame
