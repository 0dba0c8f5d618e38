#include "diagnostic/outside.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/text.h"
#include "curl/curl_init.h"
#include "curl/trust.h"
#include "diagnostic/diagnostic.h"
#include "service/api.h"
#include "tunnel/client_log.h"

namespace diagnostic {
namespace {

constexpr long kLimitMs = 5000;
// Less than this is no request: the line says the budget was spent.
constexpr long kLeastMs = 50;

// The service's server answers these itself when the tunnel's far end,
// the NAS, does not take the request.
bool isGatewayStatus(long status) { return status == 502 || status == 503 || status == 504; }

bool contains(std::string_view text, std::string_view what) {
  return base::toLower(text).find(what) != std::string::npos;
}

constexpr char kHintNameNotFound[] =
    "公网地址的域名无法解析：新开通或刚修改的地址可能尚未生效，请稍后重新检测；若一直如此，请到服务网站核对该地址。";
constexpr char kHintNasUnreachable[] =
    "服务器收到了请求，但连不到 NAS：请确认隧道已连接（“会话”一行正常），以及该地址对应的 NAS 网页服务正在运行。";
constexpr char kHintNoAnswer[] =
    "公网地址没有应答：服务的服务器可能暂时无法访问，或所在网络拦截了出站连接，请稍后重新检测。";
constexpr char kHintCertificate[] =
    "证书校验失败：该地址的 HTTPS 证书不受信任、与域名不符或已过期，请到服务网站检查该地址的证书，或先使用 HTTP 地址。";

struct Url {
  std::string request;               // what is asked: no user:password@, no fragment
  std::vector<std::string> secrets;  // the user, the password and the query's values
};

// The address as it is asked, or nothing for an address that is not one:
// http or https (the line's own scheme when it names none), a host, and
// its path and query as given.
std::optional<Url> requestUrl(const AccessAddress& address) {
  const std::string_view text = base::trim(address.text);
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\') return std::nullopt;
  }
  std::string scheme = address.lineScheme;
  std::string_view rest = text;
  if (const std::size_t sep = text.find("://"); sep != std::string_view::npos) {
    scheme = base::toLower(text.substr(0, sep));
    rest = text.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  rest = rest.substr(0, rest.find('#'));
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = rest.substr(authorityEnd);
  Url url;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    url.secrets.emplace_back(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.secrets.emplace_back(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  if (const std::size_t q = tail.find('?'); q != std::string_view::npos) {
    std::string_view query = tail.substr(q + 1);
    while (!query.empty()) {
      const std::string_view pair = query.substr(0, query.find('&'));
      if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) url.secrets.emplace_back(pair.substr(eq + 1));
      query.remove_prefix(std::min(pair.size() + 1, query.size()));
    }
  }
  std::erase_if(url.secrets, [](const std::string& s) { return s.empty(); });
  url.request = scheme + "://" + std::string(authority) + (tail.starts_with('/') ? "" : "/") + std::string(tail);
  return url;
}

// Only the status matters: the first byte of a body ends the transfer.
std::size_t stopAtBody(char*, std::size_t, std::size_t, void*) { return 0; }

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct Probe {
  std::unique_ptr<CURL, CurlDeleter> handle;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;
  bool added = false;
};

ReachResult failedBeforeRequest(std::string detail) {
  ReachResult r;
  r.outcome.curlCode = CURLE_FAILED_INIT;
  r.outcome.detail = std::move(detail);
  r.reach = Reach::other;
  return r;
}

}  // namespace

Reach classifyReach(const ReachOutcome& o) {
  // A status line came back: whatever followed, the far end spoke HTTP.
  if (o.status > 0) return isGatewayStatus(o.status) ? Reach::nasUnreachable : Reach::answered;
  switch (o.curlCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Reach::nameNotFound;
    // The server took the connection and the tunnel's far end dropped it:
    // what the tunnel server does when its target on the NAS is down.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Reach::nasUnreachable;
    case CURLE_SSL_CONNECT_ERROR:
      // The same drop in the middle of a handshake; any other handshake
      // failure is the certificate's or the TLS set-up's.
      if (o.osErrno == ECONNRESET || contains(o.detail, "ssl_error_syscall") || contains(o.detail, "unexpected eof") ||
          contains(o.detail, "reset by peer")) {
        return Reach::nasUnreachable;
      }
      return Reach::certificate;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CACERT_BADFILE:
      return Reach::certificate;
    case CURLE_OPERATION_TIMEDOUT:
      return contains(o.detail, "resolving timed out") ? Reach::nameNotFound : Reach::noAnswer;
    case CURLE_COULDNT_CONNECT:
      return Reach::noAnswer;
    default:
      return Reach::other;
  }
}

std::vector<AccessAddress> accessAddresses(const service::SmartDnsServersResponse& resp, std::string_view clientID) {
  // The account view's merged list: Clients before Info, each id once, at
  // most kMaxSubClients entries; the selected one is the first with the id.
  std::unordered_set<std::int64_t> seen;
  const page::ClientInfo* selected = nullptr;
  const std::string id(base::trim(clientID));
  for (const std::vector<page::ClientInfo>* list : {&resp.Clients, &resp.Info}) {
    for (const page::ClientInfo& c : *list) {
      const std::int64_t cid = c.ClientID();
      if (cid <= 0 || seen.contains(cid) || seen.size() == service::kMaxSubClients) continue;
      seen.insert(cid);
      if (selected == nullptr && std::to_string(cid) == id) selected = &c;
    }
  }
  std::vector<AccessAddress> out;
  if (selected == nullptr || id.empty()) return out;
  if (const std::string http = selected->DisplayHostHost(); !base::trim(http).empty()) out.push_back({http, "http"});
  if (const std::string https = selected->DisplayHTTPS(); !base::trim(https).empty()) out.push_back({https, "https"});
  return out;
}

std::string shownAddress(std::string_view text) {
  text = base::trim(text);
  std::string out;
  std::size_t from = 0;
  const std::size_t sep = text.find("://");
  const std::size_t authorityFrom = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t authorityEnd = std::min(text.find_first_of("/?#", authorityFrom), text.size());
  if (const std::size_t at = text.substr(0, authorityEnd).rfind('@');
      at != std::string_view::npos && at >= authorityFrom) {
    out.append(text.substr(0, authorityFrom)).append("****@");
    from = at + 1;
  }
  const std::size_t q = text.find('?', from);
  const std::size_t fragment = std::min(text.find('#', from), text.size());
  if (q == std::string_view::npos || q > fragment) return out.append(text.substr(from));
  out.append(text.substr(from, q + 1 - from));
  std::string_view query = text.substr(q + 1, fragment - q - 1);
  bool first = true;
  while (true) {
    const std::string_view pair = query.substr(0, query.find('&'));
    if (!first) out += '&';
    first = false;
    const std::size_t eq = pair.find('=');
    out.append(pair.substr(0, eq));
    if (eq != std::string_view::npos) out.append(eq + 1 < pair.size() ? "=****" : "=");
    if (pair.size() >= query.size()) break;
    query.remove_prefix(pair.size() + 1);
  }
  return out.append(text.substr(fragment));
}

std::vector<ReachResult> checkPublicAccess(std::span<const AccessAddress> addresses) {
  std::vector<ReachResult> results(addresses.size());
  if (addresses.empty()) return results;
  const long left = static_cast<long>(service::requestTimeLeft().count());
  const long limit = std::min(kLimitMs, left);
  if (limit < kLeastMs) {
    std::ranges::fill(results, failedBeforeRequest("已跳过：本次请求的时间已用完"));
    return results;
  }
  if (!curl::ensureCurlInitialized()) {
    std::ranges::fill(results, failedBeforeRequest(curl::curlSetupError()));
    return results;
  }
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) {
    std::ranges::fill(results, failedBeforeRequest("curl_multi_init failed"));
    return results;
  }
  std::vector<std::unique_ptr<Probe>> probes;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    probes.push_back(std::make_unique<Probe>());
    Probe& p = *probes.back();
    const std::optional<Url> url = requestUrl(addresses[i]);
    if (!url) {
      results[i] = failedBeforeRequest("地址无法识别");
      results[i].outcome.curlCode = CURLE_URL_MALFORMAT;
      continue;
    }
    p.url = url->request;
    p.handle.reset(curl_easy_init());
    CURL* c = p.handle.get();
    if (c == nullptr) {
      results[i] = failedBeforeRequest("curl_easy_init failed");
      continue;
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, p.errbuf);
    curl_easy_setopt(c, CURLOPT_URL, p.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(c, CURLOPT_USERAGENT, service::kUserAgent);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The NAS's page commonly sends its visitor to a login: that answer is
    // the proof, not the page behind it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl::trustCertificates(c);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stopAtBody);
    curl_easy_setopt(c, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    p.added = curl_multi_add_handle(multi.get(), c) == CURLM_OK;
    if (!p.added) results[i] = failedBeforeRequest("curl_multi_add_handle failed");
  }
  // Each transfer ends by its own limit; the loop's own bound only guards
  // against a transfer that never reports its end.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(limit + 2000);
  int running = 0;
  curl_multi_perform(multi.get(), &running);
  while (running > 0 && Clock::now() < giveUp) {
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    curl_multi_perform(multi.get(), &running);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    const auto i = reinterpret_cast<std::size_t>(priv);
    if (i >= probes.size()) continue;
    Probe& p = *probes[i];
    ReachResult& r = results[i];
    r.outcome.curlCode = msg->data.result;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &r.outcome.status);
    curl_easy_getinfo(msg->easy_handle, CURLINFO_OS_ERRNO, &r.outcome.osErrno);
    curl_off_t micros = 0;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_TOTAL_TIME_T, &micros);
    r.seconds = static_cast<double>(micros) / 1e6;
    if (msg->data.result != CURLE_OK) {
      r.outcome.detail = p.errbuf[0] != '\0' ? p.errbuf : curl_easy_strerror(msg->data.result);
    }
    p.added = false;
    curl_multi_remove_handle(multi.get(), msg->easy_handle);
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    Probe& p = *probes[i];
    if (!p.added) continue;
    // Still under way past every limit: told as no answer.
    curl_multi_remove_handle(multi.get(), p.handle.get());
    results[i].outcome.curlCode = CURLE_OPERATION_TIMEDOUT;
    results[i].outcome.detail = "no answer within the limit";
    results[i].seconds = static_cast<double>(limit) / 1000;
  }
  for (ReachResult& r : results) r.reach = classifyReach(r.outcome);
  return results;
}

page::DiagnosticResult publicAccessLine(const AccessAddress& address, const ReachResult& result) {
  const std::optional<Url> url = requestUrl(address);
  const std::vector<std::string> secrets = url ? url->secrets : std::vector<std::string>{};
  const std::string detail = tunnel::maskSecrets(result.outcome.detail, secrets);
  page::DiagnosticResult line{"公网访问 " + shownAddress(address.text), false, "", "", ""};
  if (result.outcome.curlCode != CURLE_FAILED_INIT && result.outcome.curlCode != CURLE_URL_MALFORMAT) {
    line.Latency = latencyText(result.seconds);
  }
  char status[48];
  std::snprintf(status, sizeof status, "（HTTP %ld）", result.outcome.status);
  switch (result.reach) {
    case Reach::answered:
      line.OK = true;
      line.Message = std::string("可从公网访问") + status;
      break;
    case Reach::nameNotFound:
      line.Message = "域名无法解析";
      line.Hint = kHintNameNotFound;
      break;
    case Reach::nasUnreachable:
      line.Message = std::string("服务器连不到 NAS") + (result.outcome.status > 0 ? status : "（连接被断开）");
      line.Hint = kHintNasUnreachable;
      break;
    case Reach::noAnswer:
      if (result.outcome.curlCode == CURLE_OPERATION_TIMEDOUT) {
        line.Message = "无应答（5 秒内没有回应）";
      } else if (result.outcome.osErrno == ECONNREFUSED) {
        line.Message = "无应答（连接被拒绝）";
      } else if (result.outcome.osErrno == ENETUNREACH || result.outcome.osErrno == EHOSTUNREACH) {
        line.Message = "无应答（网络不可达）";
      } else {
        line.Message = "无应答（无法建立连接）";
      }
      line.Hint = kHintNoAnswer;
      break;
    case Reach::certificate:
      line.Message = "证书校验失败：" + detail;
      line.Hint = kHintCertificate;
      break;
    case Reach::other:
      line.Message = "访问失败：" + detail;
      break;
  }
  return line;
}

}  // namespace diagnostic
