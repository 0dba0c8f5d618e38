#include "service/api.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "curl/capped_body.h"
#include "curl/curl_init.h"
#include "curl/trust.h"
#include "runtime/paths.h"

namespace service {

namespace {

constexpr std::size_t kMaxGetBody = 4 * 1024 * 1024;
constexpr std::size_t kMaxPostBody = 1 * 1024 * 1024;
constexpr long kMaxRedirects = 10;

// Plain integer, constant-initialised: only tests change it.
long attemptTimeoutMs = 18000;

// One budget for the whole request, so that a service that never answers
// cannot keep a page past what a front end waits (commonly 60 s) and have it
// cut half-way. It starts with the first API call: nothing slow runs before.
using Clock = std::chrono::steady_clock;
std::chrono::milliseconds requestBudget{50'000};
struct RequestState {
  std::optional<Clock::time_point> deadline;
  // Bases that failed at the network level in this request: a second call
  // would only wait for the same time-out again.
  // Each with the error it failed with, which stands for it in later calls,
  // and how it failed (a TLS failure ends later calls too).
  std::map<std::string, std::pair<base::Error, int>, std::less<>> unreachable;
};
RequestState& requestState() {
  static RequestState state;
  return state;
}

// Less than this is no attempt: not even a loopback exchange fits, and the
// "timed out" it would end with hides that the budget was spent.
constexpr long kLeastAttemptMs = 50;

// Milliseconds left for one attempt: the per-attempt limit or what remains of
// the request's budget, whichever is smaller; 0 when (next to) nothing remains.
long attemptLimitMs() {
  RequestState& st = requestState();
  if (!st.deadline) st.deadline = Clock::now() + requestBudget;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*st.deadline - Clock::now()).count();
  if (left < kLeastAttemptMs) return 0;
  return std::min<long>(attemptTimeoutMs, static_cast<long>(left));
}

constexpr std::string_view kCredentialMarkers[] = {
    "账号或密码",       "账号密码",        "用户名或密码",          "密码错误",
    "密码不正确",       "用户不存在",      "账号不存在",            "认证失败",
    "登录失败",         "password error",  "invalid password",      "wrong password",
    "incorrect password", "username error", "invalid username",     "invalid credential",
    "authentication failed", "unauthorized", "forbidden",           "user not found",
    "account not found", "client not found", "client does not exist", "http 401",
    "http 403",
};
static_assert(std::size(kCredentialMarkers) == 25);

// curl_global_init sets up TLS, which costs a few milliseconds; a page view
// that never calls the API should not pay it. A function-local static makes
// the first call do it exactly once, even with several threads.
bool curlReady() { return curl::ensureCurlInitialized(); }

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct Answer {
  long status = 0;
  std::string body;
};

// How an attempt failed, as far as the choice of the next base cares.
enum Failure : int {
  kNoFailure,
  kAnswered,        // an HTTP answer that was not a success
  kNameNotFound,    // the host name did not resolve
  kTls,             // certificate or handshake: someone else may be on the path
  kNetwork,         // connection, time-out, a dropped exchange
  kOther,           // a malformed address, a budget used up...
};

struct Request {
  std::string url;
  long timeoutMs = 0;
  std::string_view base;  // the key under which a network failure is remembered
  const std::string* postBody = nullptr;  // nullptr: GET
  std::size_t bodyCap = 0;
  std::string resolve;  // a CURLOPT_RESOLVE entry "host:port:address", or empty
  Failure failure = kNoFailure;  // set by perform
};

// Name resolution, connection, TLS and time-outs: the base is out of reach.
// A malformed address or a cut body says nothing about the base.
Failure classify(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return kNameNotFound;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return kTls;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return kNetwork;
    default:
      return kOther;
  }
}

// One attempt against one address; transport failures come back as the
// platform's own error text.
[[nodiscard]] base::Result<Answer> perform(Request& req) {
  req.timeoutMs = attemptLimitMs();
  req.failure = kOther;
  if (req.timeoutMs <= 0) return base::fail("request time budget used up");
  if (!curlReady()) return base::fail(curl::curlSetupError());
  CurlHandle h(curl_easy_init());
  if (!h) return base::fail("curl_easy_init failed");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl::CappedBody sink(req.bodyCap);
  HeaderList headers;
  HeaderList resolve;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl::trustCertificates(c);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::CappedBody::append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!req.resolve.empty()) {
    resolve.reset(curl_slist_append(nullptr, req.resolve.c_str()));
    if (!resolve) return base::fail("curl_slist_append failed");
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  }
  if (req.postBody != nullptr) {
    // "Expect:" off: curl would otherwise wait for a 100 answer on larger
    // bodies, which many servers never send.
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
      curl_slist* head = curl_slist_append(headers.get(), line);
      if (head == nullptr) return base::fail("curl_slist_append failed");
      // The head only changes from nullptr to the first node.
      if (head != headers.get()) headers.reset(head);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.postBody->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.postBody->size()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (!sink.endedWell(rc, CURLE_WRITE_ERROR)) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    req.failure = classify(rc);
    if (req.failure != kOther) requestState().unreachable.emplace(req.base, std::pair(base::Error(text), req.failure));
    return base::fail(std::move(text));
  }
  req.failure = kNoFailure;
  Answer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.text);
  return answer;
}

std::string addressOf(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

base::Error httpStatusError(long status) {
  char text[32];
  std::snprintf(text, sizeof text, "HTTP %ld", status);
  return base::Error(text);
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Scheme (lower case), host as written (an IPv6 address with its brackets)
// and port of a base; an empty scheme when the base cannot be read.
struct BaseAddress {
  std::string scheme;
  std::string host;
  std::string port;
};
BaseAddress splitBase(std::string_view base) {
  BaseAddress out;
  const std::size_t sep = base.find("://");
  if (sep == std::string_view::npos) return out;
  std::string_view authority = base.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return out;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return out;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return out;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  out.scheme = base::toLower(base.substr(0, sep));
  out.host = std::string(host);
  if (port.empty()) port = out.scheme == "https" ? "443" : "80";
  out.port = std::string(port);
  return out;
}

bool isAddressLiteral(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
  if (host.empty()) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Which bases a call tries, in order. The password travels in the login's
// query and the login's answer (nodes, key) steers the tunnel, so a
// plain-HTTP base is a way round TLS that nobody on the path may choose for
// us. The report keeps to the same road: it carries the client ID, which is
// all the service asks of a report. So:
//  - A TLS failure (a certificate that does not verify, a broken handshake)
//    ends the call with that error, in this and in every later call of the
//    request: whoever presents a bad certificate must not get the request
//    again elsewhere.
//  - A plain-HTTP base after an HTTPS base is never asked in clear. It
//    stands for the service's address, for a NAS that cannot resolve the
//    service's name: when every HTTPS base before it failed at name
//    resolution, that address is asked over HTTPS with the service's name
//    kept for SNI and the certificate check, and however that ends (no
//    connection, a handshake that never completes), plain HTTP does not
//    follow. Any other failure of the HTTPS bases skips it outright.
//  - A plain-HTTP base with no HTTPS base before it (a test's stand-in, an
//    installer's own list) is tried as given.
class BasePlan {
 public:
  // What to do with the next base: skip it, try it, or try the service's
  // name over HTTPS at its address instead (then resolveEntry and httpsBase
  // are set).
  enum class Step { skip, tryIt, httpsByAddress };
  Step next(const std::string& base) {
    const BaseAddress addr = splitBase(base);
    if (addr.scheme != "http" || !sawHttps_) return Step::tryIt;
    if (!onlyNameFailures_) return Step::skip;
    const BaseAddress https = splitBase(httpsBase_);
    if (!isAddressLiteral(addr.host) || https.host.empty() || isAddressLiteral(https.host)) return Step::skip;
    std::string address = addr.host;
    if (address.front() == '[') address = address.substr(1, address.size() - 2);
    resolveEntry = https.host + ":" + https.port + ":" + address;
    return Step::httpsByAddress;
  }
  // How the attempt on a base (or the remembered failure of one) ended.
  void record(const std::string& base, Failure failure) {
    if (splitBase(base).scheme != "https") return;
    sawHttps_ = true;
    if (failure == kNameNotFound) {
      httpsBase_ = base;
    } else {
      onlyNameFailures_ = false;
    }
  }
  const std::string& httpsBase() const { return httpsBase_; }
  std::string resolveEntry;

 private:
  bool sawHttps_ = false;
  bool onlyNameFailures_ = true;
  std::string httpsBase_;  // the last HTTPS base that failed at name resolution
};

// The key under which the HTTPS attempt by address is remembered.
std::string byAddressKey(const std::string& resolveEntry) { return "https by address " + resolveEntry; }

struct Refusal {
  std::string Msg;
};
constexpr base::json::Field<Refusal> kRefusalFields[] = {
    {"msg", [](const base::json::Value& v, Refusal& r) { return base::json::get(v, r.Msg); }},
};

struct Acknowledgement {
  std::int64_t Status = 0;
  std::string Msg;
};
constexpr base::json::Field<Acknowledgement> kAcknowledgementFields[] = {
    {"status", [](const base::json::Value& v, Acknowledgement& r) { return base::json::get(v, r.Status); }},
    {"msg", [](const base::json::Value& v, Acknowledgement& r) { return base::json::get(v, r.Msg); }},
};

bool isUnreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '_' || ch == '.' || ch == '~';
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto ch = static_cast<unsigned char>(c);
    if (isUnreserved(ch)) {
      out.push_back(c);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0x0F]);
    }
  }
}

// One perform, or the failure remembered for that key in this request.
[[nodiscard]] base::Result<Answer> performOnce(Request& req, const std::string& key) {
  if (auto gone = requestState().unreachable.find(key); gone != requestState().unreachable.end()) {
    req.failure = static_cast<Failure>(gone->second.second);
    return std::unexpected(gone->second.first);
  }
  req.base = key;
  return perform(req);
}

// The attempt on one base as the plan says: nothing (req.failure stays
// kNoFailure and no answer), the base itself, or HTTPS by the base's
// address. A failure replaces last; req.failure tells how the attempt
// ended.
[[nodiscard]] base::Result<Answer> attempt(BasePlan& plan, const std::string& base, std::string_view path,
                             std::string_view query, Request& req, base::Error& last) {
  auto urlFor = [&](const std::string& b) {
    std::string url = addressOf(b, path);
    if (!query.empty()) url.append("?").append(query);
    return url;
  };
  base::Result<Answer> answer = base::fail("skipped");
  switch (plan.next(base)) {
    case BasePlan::Step::skip:
      return answer;
    case BasePlan::Step::httpsByAddress:
      req.url = urlFor(plan.httpsBase());
      req.resolve = plan.resolveEntry;
      answer = performOnce(req, byAddressKey(plan.resolveEntry));
      req.resolve.clear();
      break;
    case BasePlan::Step::tryIt:
      req.url = urlFor(base);
      answer = performOnce(req, base);
      break;
  }
  if (!answer) {
    last = std::move(answer.error());
  } else if (!isSuccess(answer->status)) {
    req.failure = kAnswered;
  }
  plan.record(base, req.failure);
  return answer;
}

}  // namespace

base::Error apiConnectionError(base::Error cause) {
  return base::Error(base::ErrorKind::apiConnection, "网络连接失败，请检查网络和 DNS 后重试", "",
                     std::make_shared<const base::Error>(std::move(cause)));
}

base::Error apiCredentialError(std::string message) {
  return base::Error(base::ErrorKind::apiCredential, "账号或密码错误，请重新输入", std::move(message), nullptr);
}

base::Error apiResponseError(std::string message) {
  std::string text = base::trim(message).empty() ? std::string("服务器响应异常，请稍后重试") : message;
  return base::Error(base::ErrorKind::apiResponse, std::move(text), std::move(message), nullptr);
}

bool isCredentialErrorMessage(std::string_view message) {
  std::string_view trimmed = base::trim(message);
  if (trimmed.empty()) return false;
  std::string lower = base::toLower(trimmed);
  for (std::string_view marker : kCredentialMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string encodeQuery(const Params& params) {
  std::vector<const Params::value_type*> sorted;
  sorted.reserve(params.size());
  for (const auto& entry : params) sorted.push_back(&entry);
  // Stable, so two entries with the same key keep their values' order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* entry : sorted) {
    for (const std::string& value : entry->second) {
      if (!out.empty()) out.push_back('&');
      appendEscaped(out, entry->first);
      out.push_back('=');
      appendEscaped(out, value);
    }
  }
  return out;
}

base::Result<std::string> fetchAPIBytes(std::string_view path, const Params& params) {
  std::string query = params.empty() ? std::string() : encodeQuery(params);
  bool loginPath = path == kLoginPath;
  base::Error last("没有可用的 API 地址");
  BasePlan plan;
  for (const std::string& base : runtime::apiBases()) {
    Request req;
    req.bodyCap = kMaxGetBody;
    base::Result<Answer> answer = attempt(plan, base, path, query, req, last);
    if (req.failure == kTls) return std::unexpected(apiConnectionError(std::move(last)));
    if (!answer) continue;
    if (isSuccess(answer->status)) return std::move(answer->body);
    if (loginPath && (answer->status == 401 || answer->status == 403)) {
      Refusal refusal;
      if (base::json::readDocument(answer->body, kRefusalFields, refusal) && isCredentialErrorMessage(refusal.Msg)) {
        return std::unexpected(apiCredentialError(std::move(refusal.Msg)));
      }
    }
    last = httpStatusError(answer->status);
  }
  return std::unexpected(apiConnectionError(std::move(last)));
}

base::Status postNetworkJSON(std::string_view path, std::string_view payload) {
  const std::string body(payload);
  base::Error last("网络信息上报失败");
  BasePlan plan;
  for (const std::string& base : runtime::apiBases()) {
    Request req;
    req.postBody = &body;
    req.bodyCap = kMaxPostBody;
    base::Result<Answer> answer = attempt(plan, base, path, "", req, last);
    if (req.failure == kTls) return std::unexpected(std::move(last));
    if (!answer) continue;
    if (!isSuccess(answer->status)) {
      last = httpStatusError(answer->status);
      continue;
    }
    Acknowledgement ack;
    if (base::json::readDocument(answer->body, kAcknowledgementFields, ack) && ack.Status == 1) return {};
    last = base::Error("上报接口未确认成功");
  }
  return std::unexpected(std::move(last));
}

void setAttemptTimeoutMsForTest(long ms) { attemptTimeoutMs = ms; }

void startRequestBudget() { requestState() = RequestState{}; }

std::chrono::milliseconds requestTimeLeft() {
  RequestState& st = requestState();
  if (!st.deadline) st.deadline = Clock::now() + requestBudget;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*st.deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

void setRequestBudgetForTest(std::chrono::milliseconds budget) {
  requestBudget = budget;
  startRequestBudget();
}

}  // namespace service
