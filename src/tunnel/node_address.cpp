#include "tunnel/node_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/host_port.h"
#include "base/text.h"
#include "network/addresses.h"
#include "service/api.h"

namespace tunnel {
namespace {

constexpr std::chrono::milliseconds kResolveLimit{2000};
// Lookups of one start that run side by side; a resolver that never answers
// then costs one limit per eight names, not one per name.
constexpr std::size_t kParallelLookups = 8;

// A test hook, built on first use so that nothing runs before main.
ResolverFn& resolverHook() {
  static ResolverFn fn;
  return fn;
}


// host:port or [host]:port: only a bracketed host may hold colons, the port
// follows the last colon, and a stray bracket anywhere fails the split.
constexpr base::HostPortRules kNodeAddress{.strictBrackets = true};

struct CanonicalIP {
  std::string text;
  bool v4 = false;  // IPv4, or IPv4-mapped IPv6
};

// The canonical text of an IP literal without zone, or nothing when the text
// is no IP literal.
std::optional<CanonicalIP> canonicalIP(std::string_view text) {
  std::optional<network::IPAddr> ip = network::parseIP(text);
  if (!ip) return std::nullopt;
  return CanonicalIP{network::ipText(*ip), network::isIPv4Form(*ip)};
}

// The system resolver, bounded: an asynchronous lookup that is given up after
// the limit. A lookup that cannot be cancelled still owns its request block,
// which is then left to the end of this short-lived process.
bool systemResolve(std::string_view host, std::vector<std::string>& addresses, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return false;
  struct Lookup {
    std::string name;
    addrinfo hints{};
    gaicb cb{};
  };
  auto* lookup = new Lookup;
  lookup->name = std::string(host);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->name.c_str();
  lookup->cb.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->cb};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete lookup;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (::gai_error(&lookup->cb) == EAI_INPROGRESS) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::gai_suspend(list, 1, &ts);
  }
  int err = ::gai_error(&lookup->cb);
  if (err == EAI_INPROGRESS) {
    int cancel = ::gai_cancel(&lookup->cb);
    if (cancel == EAI_NOTCANCELED) return false;  // still in use: leaked on purpose
    if (cancel == EAI_ALLDONE && lookup->cb.ar_result != nullptr) ::freeaddrinfo(lookup->cb.ar_result);
    delete lookup;
    return false;
  }
  if (err != 0) {
    delete lookup;
    return false;
  }
  char text[INET6_ADDRSTRLEN];
  for (const addrinfo* ai = lookup->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (addr != nullptr && ::inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeaddrinfo(lookup->cb.ar_result);
  delete lookup;
  return true;
}

// The canonical address the host name stands for, or the host in lower case.
// The lookup gets at most `limit` (and no more than 2 s).
std::string resolvedHostText(std::string_view host, std::chrono::milliseconds limit) {
  std::vector<std::string> addresses;
  bool ok = false;
  if (!host.empty() && limit > std::chrono::milliseconds::zero()) {
    ok = resolverHook() ? resolverHook()(host, addresses) : systemResolve(host, addresses, std::min(limit, kResolveLimit));
  }
  if (!ok) return base::toLower(host);
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const std::string& a : addresses) {
    std::optional<CanonicalIP> ip = canonicalIP(a);
    if (!ip) continue;
    (ip->v4 ? v4 : v6).push_back(std::move(ip->text));
  }
  if (!v4.empty()) return *std::min_element(v4.begin(), v4.end());
  if (!v6.empty()) return *std::min_element(v6.begin(), v6.end());
  return base::toLower(host);
}

std::string identityWithin(std::string_view address, std::chrono::milliseconds limit) {
  std::string_view text = base::trim(address);
  const auto split = base::splitHostPort(text, kNodeAddress);
  if (!split) return base::toLower(text);
  std::string host;
  if (std::optional<CanonicalIP> ip = canonicalIP(split->host)) {
    host = std::move(ip->text);
  } else {
    host = resolvedHostText(split->host, limit);
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::string(*split->port);
}


}  // namespace

std::vector<std::string> reconcileServerEndpoints(const std::vector<std::string>& wanted,
                                                  const std::vector<std::string>& running,
                                                  const IdentityFn& identity) {
  // A lookup may take seconds: each distinct text is resolved once.
  std::map<std::string, std::string, std::less<>> identities;
  auto identityOf = [&](std::string_view text) -> const std::string& {
    auto it = identities.find(text);
    if (it == identities.end()) it = identities.emplace(std::string(text), identity(text)).first;
    return it->second;
  };

  std::map<std::string, std::string, std::less<>> runningText;
  for (const std::string& raw : running) {
    std::string_view text = base::trim(raw);
    if (text.empty()) continue;
    runningText.emplace(identityOf(text), std::string(text));  // the first one wins
  }
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  for (const std::string& raw : wanted) {
    std::string_view text = base::trim(raw);
    if (text.empty()) continue;
    const std::string& id = identityOf(text);
    if (!seen.insert(id).second) continue;
    auto it = runningText.find(id);
    out.push_back(it != runningText.end() ? it->second : std::string(text));
  }
  return out;
}

std::string serverEndpointIdentity(std::string_view address) {
  return identityWithin(address, std::min(service::requestTimeLeft(), kResolveLimit));
}

// The identities of the wanted nodes, looked up before the lock is taken: a
// name lookup may take seconds, and other requests (a stop among them) wait
// for the lock. Running nodes are mostly the same texts. The lookups run
// side by side, eight at a time, each within what is left of the request's
// budget; a lookup that no longer fits is not made (the name stands for
// itself).
IdentityFn identitiesLookedUpBefore(const std::vector<std::string>& nodes, std::size_t most) {
  std::vector<std::string> texts;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : nodes) {
    std::string_view text = base::trim(raw);
    if (text.empty() || texts.size() >= most || !seen.emplace(text).second) continue;
    texts.emplace_back(text);
  }
  std::vector<std::string> identities(texts.size());
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + service::requestTimeLeft();
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < texts.size();) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      identities[i] = identityWithin(texts[i], std::min(left, kResolveLimit));
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t n = 1; n < std::min(texts.size(), kParallelLookups); ++n) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads (a process limit): fewer lookups side by side
    }
  }
  work();
  for (std::thread& t : workers) t.join();
  auto known = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (std::size_t i = 0; i < texts.size(); ++i) known->emplace(std::move(texts[i]), std::move(identities[i]));
  return [known](std::string_view text) {
    auto it = known->find(text);
    return it != known->end() ? it->second : serverEndpointIdentity(text);
  };
}

void setResolverForTest(ResolverFn fn) { resolverHook() = std::move(fn); }

}  // namespace tunnel
