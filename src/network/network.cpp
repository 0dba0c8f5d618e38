#include "network/network.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "service/api.h"
#include "base/json.h"
#include "base/text.h"
#include "build_settings.h"
#include "network/addresses.h"
#include "runtime/log.h"
#include "curl/curl_init.h"
#include "state/timestamps.h"

namespace network {
namespace {

constexpr std::size_t kEchoBodyLimit = 128;
constexpr long kEchoTimeoutMs = 5000;
constexpr char kConeNAT[] = "Cone NAT (推测)";
constexpr char kUnknownNAT[] = "Unknown";
// Shown in place of the NAT type when the request's budget left no time to
// ask the echo services.
constexpr char kVoteSkipped[] = "未检测（本次请求时间已用完）";
// Less than this left of the request's budget: no echo service could answer.
constexpr long kMinVoteMs = 200;
constexpr char kReportPath[] = "/client/network/report";
constexpr char kFallbackPath[] = "/api/clientnetwork";

// Replaceable by tests only; the product uses the build setting and 5 s.
struct EchoSettings {
  std::optional<std::vector<std::string>> services;
  long timeoutMs = kEchoTimeoutMs;
  std::function<void()> exchangeEnded;
};
EchoSettings& echoSettings() {
  static EchoSettings settings;
  return settings;
}

std::vector<std::string> echoServices() {
  if (echoSettings().services) return *echoSettings().services;
  std::vector<std::string> out;
  std::string_view all = settings::kEchoServices;
  while (!all.empty()) {
    std::size_t semi = all.find(';');
    std::string_view one = base::trim(all.substr(0, semi));
    if (!one.empty()) out.emplace_back(one);
    all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
  }
  return out;
}


// One echo query: its easy handle and what has arrived of its body.
struct EchoTransfer {
  CURL* easy = nullptr;
  std::string body;
  bool capped = false;  // we stopped it after kEchoBodyLimit bytes
};

std::size_t collectEchoBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<EchoTransfer*>(user);
  std::size_t n = size * count;
  std::size_t room = kEchoBodyLimit - t->body.size();
  t->body.append(data, n < room ? n : room);
  if (t->body.size() < kEchoBodyLimit) return n;
  // Returning less than was offered makes curl abort the transfer, so the
  // rest of a large answer is never read.
  t->capped = true;
  return 0;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// A body that reached us counts even when the transfer then failed: a read
// error (or our own cap) only shortens what was read. A transfer that failed
// before any body byte arrived gives no answer.
bool answered(const EchoTransfer& t, CURLcode rc) { return rc == CURLE_OK || t.capped || !t.body.empty(); }

std::string joinComma(const std::vector<std::string>& items) { return base::join(items, ","); }

struct Ack {
  std::int64_t Status = 0;
  std::string Msg;
};
constexpr base::json::Field<Ack> kAckFields[] = {
    {"status", [](const base::json::Value& v, Ack& r) { return base::json::get(v, r.Status); }},
    {"msg", [](const base::json::Value& v, Ack& r) { return base::json::get(v, r.Msg); }},
};

void appendStringArray(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    base::json::appendQuoted(out, items[i]);
  }
  out += ']';
}

std::vector<std::string> queryEchoServices(const std::vector<std::string>& services, long timeoutMs) {
  std::vector<std::string> answers;
  if (services.empty()) return answers;
  curl::ensureCurlInitialized();
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return answers;
  std::vector<EchoTransfer> transfers(services.size());
  for (std::size_t i = 0; i < services.size(); ++i) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) continue;
    EchoTransfer& t = transfers[i];
    t.easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, services[i].c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectEchoBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
      curl_easy_cleanup(easy);
      t.easy = nullptr;
    }
  }

  // All queries run at once in this thread; each is bounded by its own
  // time limit, so the loop ends when the slowest one gives up.
  int running = 0;
  do {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      EchoTransfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t != nullptr && answered(*t, msg->data.result)) {
        std::string_view text = base::trim(t->body);
        if (isPublicIPv4(text)) answers.emplace_back(text);
      }
      if (echoSettings().exchangeEnded) echoSettings().exchangeEnded();
    }
    if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  } while (running > 0);

  for (EchoTransfer& t : transfers) {
    if (t.easy == nullptr) continue;
    curl_multi_remove_handle(multi.get(), t.easy);
    curl_easy_cleanup(t.easy);
  }
  return answers;
}

// Each echo exchange's limit: its own, or what is left of the request's
// budget, whichever is smaller.
long voteTimeMs() {
  return std::min<long>(echoSettings().timeoutMs, static_cast<long>(service::requestTimeLeft().count()));
}

}  // namespace

bool skipPublicIP() {
  const char* v = std::getenv("QUORVELAN_SKIP_PUBLIC_IP");
  return v != nullptr && base::trim(v) == "1";
}

void setEchoServicesForTest(std::vector<std::string> services) { echoSettings().services = std::move(services); }
void setEchoTimeoutMsForTest(long ms) { echoSettings().timeoutMs = ms; }
void setEchoExchangeEndedHookForTest(std::function<void()> hook) { echoSettings().exchangeEnded = std::move(hook); }
void resetEchoForTest() { echoSettings() = EchoSettings{}; }

page::NetworkInfo getNetworkInfo() {
  page::NetworkInfo info;
  info.NATType = kUnknownNAT;
  LocalAddresses local = collectLocalAddresses();
  info.PrivateIPs = std::move(local.privateIPv4);
  info.IPv6Addresses = std::move(local.ipv6);
  if (!skipPublicIP() && voteTimeMs() < kMinVoteMs) {
    info.NATType = kVoteSkipped;
    return info;
  }
  info.PublicIP = detectPublicIP();
  if (!info.PublicIP.empty()) {
    info.NATType = kConeNAT;
    info.P2PSupported = true;
  }
  return info;
}

std::string detectPublicIP() {
  if (skipPublicIP()) return {};
  long ms = voteTimeMs();
  if (ms < kMinVoteMs) return {};
  return votePublicIP(queryEchoServices(echoServices(), ms));
}

std::string votePublicIP(const std::vector<std::string>& answers) {
  std::vector<std::pair<std::string_view, int>> counts;
  std::string_view leader;
  int leaderCount = 0;
  for (const std::string& answer : answers) {
    int* count = nullptr;
    for (auto& [text, n] : counts) {
      if (text == answer) count = &n;
    }
    if (count == nullptr) count = &counts.emplace_back(answer, 0).second;
    ++*count;
    if (leaderCount == 0 || *count > leaderCount) {
      leader = answer;
      leaderCount = *count;
    }
  }
  return std::string(leader);
}

bool isPublicIPv4(std::string_view text) {
  std::optional<IPAddr> ip = parseIP(base::trim(text));
  return ip && isIPv4Form(*ip) && isGlobalUnicast(*ip) && !isPrivate(*ip) && !isLoopback(*ip) &&
         !isLinkLocalUnicast(*ip);
}

std::string reportDocument(std::string_view clientID, const page::NetworkInfo& info) {
  base::Result<std::int64_t> numeric = state::strconvAtoi(base::trim(clientID));
  // Seven fixed keys, written in ascending byte order by hand: the bytes
  // sent are then fixed by this function alone, whatever a general writer
  // would choose.
  std::string out = "{\"client_id\":";
  out += std::to_string(numeric ? *numeric : 0);
  out += ",\"ipv6_addresses\":";
  appendStringArray(out, info.IPv6Addresses);
  out += ",\"nat_type\":";
  base::json::appendQuoted(out, info.NATType);
  out += ",\"p2p_port\":";
  out += std::to_string(info.P2PPort);
  out += ",\"p2p_supported\":";
  out += info.P2PSupported ? "true" : "false";
  out += ",\"private_ips\":";
  appendStringArray(out, info.PrivateIPs);
  out += ",\"public_ip\":";
  base::json::appendQuoted(out, info.PublicIP);
  out += '}';
  return out;
}

service::Params fallbackReportParams(std::string_view clientID, const page::NetworkInfo& info) {
  service::Params params = {
      {"client_id", {std::string(base::trim(clientID))}},
      {"private_ips", {joinComma(info.PrivateIPs)}},
      {"ipv6_addresses", {joinComma(info.IPv6Addresses)}},
      {"public_ip", {info.PublicIP}},
      {"p2p_supported", {info.P2PSupported ? "1" : "0"}},
      {"p2p_port", {"0"}},
      {"nat_type", {info.NATType}},
      {"client_type", {"fnos"}},
      {"client_name", {"raDU Vedaze"}},
      {"client_version", {settings::kVersion}},
      {"platform", {"fnOS/Linux"}},
  };
  if (!info.IPv6Addresses.empty()) params.push_back({"ipv6_addr", {info.IPv6Addresses.front()}});
  return params;
}

base::Status reportNetworkInfo(std::string_view clientID, const page::NetworkInfo& info) {
  std::string_view id = base::trim(clientID);
  if (id.empty()) return base::fail("缺少客户端 ID");
  // The JSON report is the service's preferred road; when it fails for any
  // reason the older GET interface still takes the same facts.
  if (!service::postNetworkJSON(kReportPath, reportDocument(id, info))) {
    base::Result<std::string> body = service::fetchAPIBytes(kFallbackPath, fallbackReportParams(id, info));
    if (!body) return std::unexpected(body.error());
    Ack ack;
    if (!base::json::readDocument(*body, kAckFields, ack) || ack.Status != 1) {
      return base::fail("网络信息上报未确认成功");
    }
  }
  state::saveReportTime();
  return {};
}

void actionReport(const page::Form& /*form*/, const state::Config& cfg, page::PageData& page) {
  page::NetworkInfo info = getNetworkInfo();
  base::Status st = reportNetworkInfo(cfg.ClientID, info);
  if (st) {
    runtime::writeActivity("已上报网络信息");
    page.Message = "网络信息上报成功";
    page.MessageType = "";
  } else {
    runtime::writeActivity("网络信息上报失败", st.error().text());
    page.Message = "上报失败：" + st.error().text();
    page.MessageType = "error";
  }
}

void fillNetwork(page::PageData& page) { page.Network = getNetworkInfo(); }

}  // namespace network
