#include "frame/request.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/host_port.h"
#include "base/text.h"
#include "build_settings.h"
#include "frame/cgi.h"
#include "frame/page_assets.h"
#include "frame/refusal_log.h"
#include "frame/render.h"
#include "runtime/log.h"
#include "state/config.h"

namespace frame {
namespace {

// The self-check only reads; a link to it from elsewhere must keep working.
constexpr std::string_view kReadOnlyAction = "diagnose";

constexpr std::string_view kNotAPost = "此操作只能由本应用页面上的按钮提交，未执行任何操作。\n";

constexpr std::string_view kNotAdmin = "仅 NAS 管理员可以使用本应用，请使用管理员账号登录飞牛 NAS 后再打开。\n";

constexpr std::string_view kNoSuchAsset = "未找到此文件，请刷新页面。\n";

constexpr std::string_view kAssetRefused = "已拒绝：此文件只供本应用的页面加载。\n";

constexpr std::string_view kRefusal =
    "已拒绝：此请求来自其他网站，未执行任何操作。请从飞牛 NAS 桌面打开本应用后再操作。\n";

page::ActionFn findAction(std::span<const page::ActionEntry> actions, std::string_view name) {
  for (const page::ActionEntry& entry : actions) {
    if (entry.name == name) return entry.run;
  }
  return nullptr;
}

struct Site {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  int port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<Site> siteOf(std::string_view text, int defaultPort) {
  const auto split = base::splitHostPort(
      text, {.brackets = base::Brackets::leading, .colonsInBareHost = true, .portRequired = false});
  if (!split || (split->host.empty() && !split->bracketed)) return std::nullopt;
  Site out{split->bracketed ? "[" + base::toLower(split->host) + "]" : base::toLower(split->host), defaultPort};
  if (split->port && !split->port->empty()) {
    const std::optional<std::uint16_t> port = base::portNumber(*split->port, 0);
    if (!port) return std::nullopt;
    out.port = *port;
  } else if (split->port && !split->bracketed) {
    return std::nullopt;  // "host:" names no port; "[v6]:" has always meant the scheme's
  }
  return out;
}

// An Origin header names the same site as the request's Host.
bool originMatchesHost(std::string_view origin, std::string_view host, bool https) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and anything unreadable
  const std::string scheme = base::toLower(origin.substr(0, sep));
  int originDefault = 0;
  if (scheme == "http") {
    originDefault = 80;
  } else if (scheme == "https") {
    originDefault = 443;
  } else {
    return false;
  }
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  const std::optional<Site> from = siteOf(authority, originDefault);
  const std::optional<Site> to = siteOf(host, https ? 443 : 80);
  return from && to && from->host == to->host && from->port == to->port;
}

// A header value for the log: one line, bounded.
std::string logValue(std::string_view value) {
  constexpr std::size_t kMax = 200;
  std::string out = "\"";
  for (char c : value.substr(0, kMax)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  if (value.size() > kMax) out += "...";
  out += '"';
  return out;
}

std::string originText(const CgiRequest& req) { return req.origin ? logValue(*req.origin) : std::string("(none)"); }

void refuse(page::Response& resp, const CgiRequest& req, std::string_view action, std::string_view why) {
  logRefusal("cross-origin requests from origin " + originText(req),
             "cross-origin request refused: action " + logValue(action) + " from origin " + originText(req) + ": " +
                 std::string(why),
             base::nowUnix());
  page::setPlainText(resp, 403, kRefusal);
}

void refuseMethod(page::Response& resp, const CgiRequest& req, std::string_view action) {
  logRefusal("actions not posted, from origin " + originText(req),
             "action refused: " + logValue(action) + " was not named in the body of a POST (method " +
                 logValue(req.method) + ")",
             base::nowUnix());
  page::setPlainText(resp, 405, kNotAPost);
  resp.headers.emplace_back("Allow", "POST");
}

std::string base64(const unsigned char* data, std::size_t size) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// 128 bits from the kernel's random source; empty if it fails, and then the
// page's scripts simply do not run.
std::string scriptNonce() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      runtime::writeLog("page script nonce: no random bytes");
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  return base64(bytes, sizeof bytes);
}

std::string contentSecurityPolicy(std::string_view nonce) {
  std::string scripts = nonce.empty() ? "'none'" : "'nonce-" + std::string(nonce) + "'";
  // connect-src: the page reads its own read-only views.
  // style-src 'self': the stylesheet is the program's own static part.
  return "default-src 'none'; script-src " + scripts +
         "; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src http: https: data:; object-src 'none'; base-uri 'none'; "
         "form-action 'self'; frame-ancestors 'self'";
}

// The page's own address as an absolute path: SCRIPT_NAME with one leading
// slash, so that a request for "//cgi/..." cannot turn the forms' address
// into a protocol-relative one that names another host.
std::string pagePath(std::string_view scriptName) {
  while (scriptName.starts_with('/')) scriptName.remove_prefix(1);
  return "/" + std::string(scriptName);
}

void serveView(page::Response& resp, const CgiRequest& req, const page::Form& form, const page::ViewEntry& view) {
  if (req.method != "GET" && req.method != "HEAD") {
    page::setPlainText(resp, 405, "请求方法不允许\n");
    resp.headers.emplace_back("Allow", "GET, HEAD");
    return;
  }
  if (const std::string why = crossOriginRefusal(req); !why.empty()) {
    refuse(resp, req, "view " + std::string(view.name), why);
    return;
  }
  view.serve(form, view.contributions, resp);
  // A view that tags its answer saves the client the bytes it holds
  // already: the same headers, no body.
  if (resp.status != 200 || !req.ifNoneMatch) return;
  for (const auto& [name, value] : resp.headers) {
    if (name != "ETag" || !ifNoneMatchNames(*req.ifNoneMatch, value)) continue;
    resp.status = 304;
    resp.body.clear();
    return;
  }
}

// A name in the address decides which build's part it is: the answer holds
// for good, and the browser need not even ask again.
void answerAsset(page::Response& resp, const PageAsset& asset) {
  resp.status = 200;
  resp.headers = {{"Content-Type", std::string(asset.contentType)},
                  {"Cache-Control", "public, max-age=31536000, immutable"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Cross-Origin-Resource-Policy", "same-origin"}};
  resp.body = asset.body;
}

void serveAsset(page::Response& resp, const CgiRequest& req, std::string_view name, std::int64_t now) {
  if (req.method != "GET" && req.method != "HEAD") {
    page::setPlainText(resp, 405, "请求方法不允许\n");
    resp.headers.emplace_back("Allow", "GET, HEAD");
    return;
  }
  const PageAsset* asset = findPageAsset(name);
  if (asset == nullptr) {
    // An older build's name, most likely: its page is gone too.
    page::setPlainText(resp, 404, kNoSuchAsset);
    return;
  }
  if (const std::string why = assetRefusal(req, *asset); !why.empty()) {
    logRefusal("asset requests not made by the page, from origin " + originText(req),
               "asset request refused: " + logValue(name) + ", " + why + ", origin " + originText(req), now);
    page::setPlainText(resp, 403, kAssetRefused);
    return;
  }
  answerAsset(resp, *asset);
}

}  // namespace

std::string assetRefusal(const CgiRequest& req, const PageAsset& asset) {
  if (!req.secFetchSite) return {};
  const bool navigation = req.secFetchMode == "navigate" && req.secFetchDest == "document";
  if (*req.secFetchSite == "same-origin" && (!req.secFetchDest || *req.secFetchDest == asset.fetchDest || navigation)) {
    return {};
  }
  if (*req.secFetchSite == "none" && navigation) return {};
  return "Sec-Fetch-Site " + logValue(*req.secFetchSite) + ", Sec-Fetch-Mode " +
         logValue(req.secFetchMode.value_or("")) + ", Sec-Fetch-Dest " + logValue(req.secFetchDest.value_or(""));
}

bool serveAssetAtOnce() {
  // A page view pays one look at its query for this.
  const char* query = std::getenv("QUERY_STRING");
  if (query == nullptr || !std::string_view(query).starts_with("asset=")) return false;
  const base::Result<CgiRequest> req = readRequest(ReadBody::no);
  if (!req || (req->method != "GET" && req->method != "HEAD") || refusedAsNotAdmin(*req)) return false;
  const base::Result<page::Form> form = parseForm(*req);
  if (!form) return false;
  const PageAsset* asset = findPageAsset(form->get("asset"));
  if (asset == nullptr || !assetRefusal(*req, *asset).empty()) return false;
  page::Response resp;
  answerAsset(resp, *asset);
  // Nowhere to report a failed write to without a file: the browser asks
  // again.
  (void)writeResponse(resp);
  return true;
}

std::string resourceIsolationRefusal(const CgiRequest& req) {
  if (!req.secFetchSite || (*req.secFetchSite != "cross-site" && *req.secFetchSite != "same-site")) return {};
  if (req.secFetchMode == "navigate" && req.secFetchDest == "document") return {};
  return "Sec-Fetch-Site " + logValue(*req.secFetchSite) + ", Sec-Fetch-Mode " +
         logValue(req.secFetchMode.value_or("")) + ", Sec-Fetch-Dest " + logValue(req.secFetchDest.value_or(""));
}

bool ifNoneMatchNames(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view one = base::trimAscii(header.substr(0, comma));
    if (one == "*") return true;
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (!one.empty() && one == tag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

bool refusedAsNotAdmin(const CgiRequest& req) {
  if (!req.nasAdmin) return false;
  const std::string_view word = base::trimAscii(*req.nasAdmin);
  return word != "1" && !base::equalsAsciiNoCase(word, "true");
}

std::string crossOriginRefusal(const CgiRequest& req) {
  if (req.secFetchSite) {
    if (*req.secFetchSite == "same-origin" || *req.secFetchSite == "none") return {};
    return "Sec-Fetch-Site " + logValue(*req.secFetchSite);
  }
  if (req.origin) {
    if (originMatchesHost(*req.origin, req.host, req.https)) return {};
    return "not the request's host " + logValue(req.host);
  }
  return {};
}

void serveRequest(page::Response& resp, const CgiRequest& req, const RequestTables& tables) {
  const std::int64_t now = base::nowUnix();
  flushRefusals(now);
  // Before anything else: these requests cause no file read, no service
  // call and no process.
  if (refusedAsNotAdmin(req)) {
    logRefusal("requests of non-administrators", "request of a NAS user who is not an administrator refused", now);
    page::setPlainText(resp, 403, kNotAdmin);
    return;
  }
  if (const std::string why = resourceIsolationRefusal(req); !why.empty()) {
    logRefusal("cross-site subresource requests from origin " + originText(req),
               "cross-site request refused (not a page opened by the owner): " + why + ", origin " + originText(req),
               now);
    page::setPlainText(resp, 403, kRefusal);
    return;
  }
  resp.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};

  base::Result<page::Form> form = parseForm(req);
  if (!form) {
    page::setPlainText(resp, 400, "请求参数错误\n");
    return;
  }

  if (const std::string& asset = form->get("asset"); !asset.empty()) {
    serveAsset(resp, req, asset, now);
    return;
  }

  if (const std::string_view view = base::trim(form->get("view")); !view.empty()) {
    for (const page::ViewEntry& entry : tables.views) {
      if (entry.name != view) continue;
      serveView(resp, req, *form, entry);
      return;
    }
  }

  const std::string_view action = base::trim(form->get("action"));
  page::ActionFn run = findAction(tables.actions, action);
  // Before the configuration is even read: a refused request leaves no
  // trace but its log line.
  if (run != nullptr && action != kReadOnlyAction) {
    // Only a form posts a body: an image, a link or a script's navigation
    // that names an action in the address (from the announcement, a mail,
    // a browser that sends no Fetch Metadata) must not change anything.
    if (req.method != "POST" || !form->firstFromBody("action")) {
      refuseMethod(resp, req, action);
      return;
    }
    if (const std::string why = crossOriginRefusal(req); !why.empty()) {
      refuse(resp, req, action, why);
      return;
    }
  }

  const state::Config cfg = state::loadConfig();

  page::PageData page;
  page.Title = "Quorvelan";
  page.Version = settings::kVersion;
  page.Config = cfg;
  if (run != nullptr) run(*form, cfg, page);

  // The action may have saved, cleared or switched the account: the page
  // shows what is stored now, not what the action left in page.Config.
  page.Config = state::loadConfig();
  for (page::ContributionFn contribute : tables.contributions) contribute(page);

  const RenderContext context{scriptNonce(), pagePath(req.scriptName), req.method == "POST"};
  resp.status = 200;
  resp.headers.emplace_back("Content-Security-Policy", contentSecurityPolicy(context.scriptNonce));
  resp.headers.emplace_back("Referrer-Policy", "same-origin");
  resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
  resp.body.clear();
  renderPage(resp.body, page, context);
}

}  // namespace frame
