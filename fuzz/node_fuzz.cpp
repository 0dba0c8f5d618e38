// Node addresses: the file-name token safeServerName and the comparison
// identity serverEndpointIdentity.
//
// The identity resolves host names. This target answers those lookups
// itself through the tunnel module's resolver hook: every name gets made-up
// addresses derived from its text, so no query leaves the process and the
// results are reproducible. (fuzz/run.sh also runs it without a network.)
//
// Properties:
//  - the token equals a plain reading of the rule: letters and digits kept,
//    any other character (one per UTF-8 sequence or invalid byte) one "_",
//    cut at 120, underscores trimmed, "default" when empty;
//  - the identity of an identity is itself (when it has no blanks at its
//    edges);
//  - an IP literal with a port gets its canonical text (RFC 5952; dotted
//    decimal for IPv4-mapped addresses);
//  - a host name with a port gets the first of its (made-up) IPv4 addresses
//    in byte order of their texts, else the first IPv6 one, else the name in
//    lower case.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/text.h"
#include "fuzz_util.h"
#include "tunnel/node_address.h"
#include "tunnel/start.h"
#include "tunnel/process.h"

namespace {

// --- the made-up resolver ---------------------------------------------------

struct FakeAnswer {
  std::vector<in_addr> v4;
  std::vector<in6_addr> v6;  // some of them IPv4-mapped
};

std::uint64_t hashName(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Names are looked up ignoring letter case, as the name system does.
FakeAnswer fakeAnswer(std::string_view name) {
  FakeAnswer a;
  std::uint64_t h = hashName(base::toLower(name));
  if (h % 7 == 0) return a;  // a name that does not resolve
  int n4 = static_cast<int>(h % 4), n6 = static_cast<int>((h >> 2) % 3);
  for (int i = 0; i < n4; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    in_addr v;
    v.s_addr = static_cast<std::uint32_t>(h >> 32);
    a.v4.push_back(v);
  }
  for (int i = 0; i < n6; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    in6_addr v{};
    std::memcpy(v.s6_addr, &h, sizeof h);
    std::uint64_t h2 = h * 31;
    std::memcpy(v.s6_addr + 8, &h2, sizeof h2);
    if ((h >> 60) == 0) {  // now and then an IPv4-mapped one
      std::memset(v.s6_addr, 0, 10);
      v.s6_addr[10] = v.s6_addr[11] = 0xff;
    }
    a.v6.push_back(v);
  }
  return a;
}

bool fakeResolve(std::string_view host, std::vector<std::string>& addresses) {
  FakeAnswer a = fakeAnswer(host);
  if (a.v4.empty() && a.v6.empty()) return false;
  char text[INET6_ADDRSTRLEN];
  for (const in_addr& v : a.v4) addresses.emplace_back(inet_ntop(AF_INET, &v, text, sizeof text));
  for (const in6_addr& v : a.v6) addresses.emplace_back(inet_ntop(AF_INET6, &v, text, sizeof text));
  return true;
}

}  // namespace

namespace {

// --- the token ---------------------------------------------------------------

// Length of the UTF-8 sequence at s[i], 1 for an invalid byte.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](std::size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  unsigned c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 1;
  }
  return 1;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string referenceToken(std::string_view node) {
  std::string t;
  for (std::size_t i = 0; i < node.size() && t.size() < 120;) {
    t.push_back(alnum(node[i]) ? node[i] : '_');
    i += sequenceLength(node, i);
  }
  std::size_t b = t.find_first_not_of('_');
  if (b == std::string::npos) return "default";
  return t.substr(b, t.find_last_not_of('_') - b + 1);
}

// --- the identity -------------------------------------------------------------

std::string ipv4Text(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

bool isMapped(const in6_addr& a) {
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, 12) == 0;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equals) as "::".
std::string ipv6Text(const in6_addr& a) {
  if (isMapped(a)) return ipv4Text(a.s6_addr + 12);
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = (a.s6_addr[2 * i] << 8u) | a.s6_addr[2 * i + 1];
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) best = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string withPort(const std::string& host, std::string_view port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::string(port);
}

std::string expectedForName(const std::string& name, std::string_view port) {
  FakeAnswer a = fakeAnswer(name);
  std::vector<std::string> v4, v6;
  for (const in_addr& v : a.v4) v4.push_back(ipv4Text(reinterpret_cast<const std::uint8_t*>(&v.s_addr)));
  for (const in6_addr& v : a.v6) (isMapped(v) ? v4 : v6).push_back(ipv6Text(v));
  std::sort(v4.begin(), v4.end());
  std::sort(v6.begin(), v6.end());
  if (!v4.empty()) return withPort(v4.front(), port);
  if (!v6.empty()) return withPort(v6.front(), port);
  return withPort(base::toLower(name), port);
}

// True for an IP address literal, which is never looked up.
bool ipLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string portText(FuzzedDataProvider& in) { return std::to_string(in.ConsumeIntegralInRange<unsigned>(0, 65535)); }

void checkIdentity(const std::string& address, const std::string& want) {
  const std::string got = tunnel::serverEndpointIdentity(address);
  FUZZ_CHECK(got == want, "identity of %s is %s, want %s", fuzz::show(address).c_str(), fuzz::show(got).c_str(),
             fuzz::show(want).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tunnel::setResolverForTest(fakeResolve);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string token = tunnel::safeServerName(raw);
  const std::string want = referenceToken(raw);
  FUZZ_CHECK(token == want, "token of %s is %s, want %s", fuzz::show(raw).c_str(), fuzz::show(token).c_str(),
             fuzz::show(want).c_str());

  // (A bracketed host may keep blanks at its edges in the identity, which
  // trimming would then take off: such identities are not compared again.)
  const std::string id = tunnel::serverEndpointIdentity(raw);
  const std::string again = tunnel::serverEndpointIdentity(id);
  FUZZ_CHECK(again == id || base::trim(id) != id, "identity of %s is %s, whose identity is %s", fuzz::show(raw).c_str(),
             fuzz::show(id).c_str(), fuzz::show(again).c_str());

  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {  // IPv4 literal
      std::uint8_t b[4];
      for (auto& x : b) x = in.ConsumeIntegral<std::uint8_t>();
      const std::string port = portText(in);
      checkIdentity(ipv4Text(b) + ":" + port, ipv4Text(b) + ":" + port);
      break;
    }
    case 1: {  // IPv6 literal, written in full and in upper case
      in6_addr a{};
      for (auto& x : a.s6_addr) x = in.ConsumeIntegral<std::uint8_t>();
      if (in.ConsumeBool()) std::memset(a.s6_addr, 0, in.ConsumeIntegralInRange<int>(0, 16));
      char full[64];
      std::snprintf(full, sizeof full, "%X:%X:%X:%X:%X:%X:%X:%X", (a.s6_addr[0] << 8) | a.s6_addr[1],
                    (a.s6_addr[2] << 8) | a.s6_addr[3], (a.s6_addr[4] << 8) | a.s6_addr[5],
                    (a.s6_addr[6] << 8) | a.s6_addr[7], (a.s6_addr[8] << 8) | a.s6_addr[9],
                    (a.s6_addr[10] << 8) | a.s6_addr[11], (a.s6_addr[12] << 8) | a.s6_addr[13],
                    (a.s6_addr[14] << 8) | a.s6_addr[15]);
      const std::string port = portText(in);
      checkIdentity("[" + std::string(full) + "]:" + port, withPort(ipv6Text(a), port));
      break;
    }
    case 2: {  // host name
      std::string name = in.ConsumeRandomLengthString(40);
      std::erase_if(name, [](char c) { return !(alnum(c) || c == '-' || c == '.'); });
      if (name.empty() || ipLiteral(name)) break;
      const std::string port = portText(in);
      checkIdentity(name + ":" + port, expectedForName(name, port));
      break;
    }
  }
  return 0;
}
