#include "alert/send.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include "alert/store.h"
#include "curl/capped_body.h"
#include "curl/curl_init.h"
#include "runtime/log.h"
#include "service/api.h"

namespace alert {
namespace {

constexpr std::size_t kMaxAnswer = 64 * 1024;
long sendTimeoutMs = 10'000;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A plain-HTTP receiver is allowed by its name (.local, .lan) or address;
// the address the name led to must be a LAN one too, or the secret URL
// would travel in clear to wherever a resolver pointed it.
struct LanGuard {
  std::string refused;  // the outside address a connect was refused for
};
curl_socket_t openLanSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* guard = static_cast<LanGuard*>(user);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  if (address->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  if (raw == nullptr || ::inet_ntop(address->family, raw, text, sizeof text) == nullptr || !lanAddress(text)) {
    guard->refused = raw != nullptr ? text : "?";
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Status send(const Channel& channel, const Message& message) {
  // A hand-edited store must not send a secret where a saved one could not go.
  TRY(validate(channel));
  const Request req = buildRequest(channel, message, nowMs());
  const bool plain = splitUrl(req.url).scheme == "http";
  if (!curl::ensureCurlInitialized()) return base::fail(curl::curlSetupError());
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return base::fail("curl_easy_init failed");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl::CappedBody sink(kMaxAnswer);
  LanGuard guard;
  // "Expect:" off: curl would wait for a 100 answer that few receivers send.
  std::vector<std::string> lines = {"Expect:"};
  for (const auto& [name, value] : req.headers) lines.push_back(name + ": " + value);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : lines) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return base::fail("curl_slist_append failed");
    // The head only changes from nullptr to the first node.
    if (head != headers.get()) headers.reset(head);
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, sendTimeoutMs);
  curl_easy_setopt(c, CURLOPT_USERAGENT, service::kUserAgent);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::CappedBody::append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (plain) {
    // A proxy would see the URL in clear, and a LAN receiver is never
    // behind one.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openLanSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &guard);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (!guard.refused.empty()) {
    return base::fail("局域网接收端的名字指向了外部地址 " + guard.refused + "，提醒未发出");
  }
  if (!sink.endedWell(rc, CURLE_WRITE_ERROR)) {
    return base::fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return readAnswer(channel.kind, status, sink.text);
}

Message testMessage() {
  Message m;
  m.event = "test";
  m.title = "Quorvelan 测试提醒";
  m.text = "这是一条测试提醒，收到说明这个提醒渠道可以用。";
  return m;
}

TestResult sendTest(const Channel& channel) {
  const base::Status st = send(channel, testMessage());
  if (st) {
    runtime::writeLog("测试提醒已发送：" + shortName(channel));
    return {true, kTestSent};
  }
  const Channel also[] = {channel};
  runtime::writeLog(maskSecrets("测试提醒发送失败：" + shortName(channel) + "：" + st.error().text(), also));
  return {false, maskSecrets(st.error().text(), also)};
}

TestResult sendTestStored(std::string_view id) {
  const Settings s = loadSettings();
  for (const Channel& c : s.channels) {
    if (c.id == id) return sendTest(c);
  }
  return {false, "找不到这个提醒渠道"};
}

void setSendTimeoutMsForTest(long ms) { sendTimeoutMs = ms; }

}  // namespace alert
