/*
 * Works out which of the machine's own addresses to report. A datagram socket is connected towards
 * a fixed resolver and its source address read back; if that is private it becomes the single IPv4
 * result, otherwise the private addresses found on the interfaces are used. IPv6 candidates come
 * from the same interface scan and are scored, so that at most one is returned. The byte-level
 * class tests underneath treat an IPv4-mapped address as IPv4, and both paths rely on them.
 */
#include "network/addresses.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.h"

namespace network {
namespace {

// The IPv4 bytes of an address in IPv4 form. REQUIRES: isIPv4Form(a).
const std::uint8_t* v4(const IPAddr& a) { return a.len == 4 ? a.b.data() : a.b.data() + 12; }

bool isIPv6Form(const IPAddr& a) { return a.len == 16 && !isIPv4Form(a); }

bool allZero(const IPAddr& a) {
  for (int i = 0; i < a.len; ++i) {
    if (a.b[i] != 0) return false;
  }
  return true;
}

bool isMulticast(const IPAddr& a) {
  // The top four bits 1110 cover first bytes 224 to 239.
  if (isIPv4Form(a)) return (v4(a)[0] & 0xf0) == 0xe0;
  return a.len == 16 && a.b[0] == 0xff;
}

bool isUnspecified(const IPAddr& a) {
  if (isIPv4Form(a)) {
    const std::uint8_t* p = v4(a);
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
  }
  return a.len == 16 && allZero(a);
}

// The length of a mask that is one unbroken run of leading ones, else 0.
int maskPrefixBits(const IPAddr& mask) {
  int bits = 0;
  int i = 0;
  for (; i < mask.len && mask.b[i] == 0xff; ++i) bits += 8;
  if (i < mask.len) {
    std::uint8_t rest = mask.b[i];
    while (rest & 0x80) {
      ++bits;
      rest = static_cast<std::uint8_t>(rest << 1);
    }
    // A bit left over here follows a zero, so the run is broken: 0xa0 shifts once to 0x40 and the
    // mask yields 0.
    if (rest != 0) return 0;
    for (++i; i < mask.len; ++i) {
      if (mask.b[i] != 0) return 0;
    }
  }
  return bits;
}

std::optional<IPAddr> fromSockaddr(const sockaddr* sa) {
  // An interface entry can come without an address or netmask, so null is an ordinary input.
  // Families other than the two below also give nothing.
  if (sa == nullptr) return std::nullopt;
  IPAddr a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.len = 4;
    std::memcpy(a.b.data(), &in->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.len = 16;
    std::memcpy(a.b.data(), &in6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

struct ProbeTarget {
  std::uint8_t ip[4];
  std::uint16_t port;
};
// Two unrelated public resolvers, so that one operator's outage or a
// filtered route to one of them still leaves the other.
constexpr ProbeTarget kProbeTargets[] = {{{223, 5, 5, 5}, 53}, {{1, 1, 1, 1}, 53}};
// Applied to each target separately, so two timeouts in a row take about 2.4 seconds.
constexpr int kProbeTimeoutMs = 1200;

// Waits for a non-blocking connect to finish; true when it succeeded.
bool finishConnect(int fd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a poll interrupted by a signal resumes with the time left
  // rather than the full timeout.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait without limit; zero still checks the socket once.
    if (left < 0) left = 0;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A socket also becomes ready when its connect failed, so readiness alone proves nothing and
    // the outcome is read from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

}  // namespace

// Nothing returns between opening the socket and closing it, so the single close also covers a
// failed connect or getsockname.
std::optional<IPAddr> probeSourceAddress(const std::uint8_t (&ip)[4], std::uint16_t port, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, ip, 4);
  std::optional<IPAddr> source;
  // Connecting a datagram socket only picks the route and the source
  // address; nothing is written, so no packet leaves the machine.
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ||
                   (errno == EINPROGRESS && finishConnect(fd, timeoutMs));
  if (connected) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      source = fromSockaddr(reinterpret_cast<const sockaddr*>(&local));
    }
  }
  ::close(fd);
  return source;
}

std::optional<IPAddr> parseIP(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than the longest
  // IPv6 text cannot be an address.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr a;
  if (text.find(':') != std::string_view::npos) {
    if (::inet_pton(AF_INET6, buf, a.b.data()) != 1) return std::nullopt;
    a.len = 16;
  } else {
    if (::inet_pton(AF_INET, buf, a.b.data()) != 1) return std::nullopt;
    a.len = 4;
  }
  return a;
}

bool isIPv4Form(const IPAddr& a) {
  if (a.len == 4) return true;
  if (a.len != 16) return false;
  // The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes, which is why
  // v4() skips 12.
  for (int i = 0; i < 10; ++i) {
    if (a.b[i] != 0) return false;
  }
  return a.b[10] == 0xff && a.b[11] == 0xff;
}

bool isLoopback(const IPAddr& a) {
  if (isIPv4Form(a)) return v4(a)[0] == 127;
  if (a.len != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (a.b[i] != 0) return false;
  }
  return a.b[15] == 1;
}

bool isLinkLocalUnicast(const IPAddr& a) {
  if (isIPv4Form(a)) return v4(a)[0] == 169 && v4(a)[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  return a.len == 16 && a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
}

bool isPrivate(const IPAddr& a) {
  if (isIPv4Form(a)) {
    const std::uint8_t* p = v4(a);
    // For the 172 block the mask accepts second bytes 16 to 31.
    return p[0] == 10 || (p[0] == 172 && (p[1] & 0xf0) == 16) || (p[0] == 192 && p[1] == 168);
  }
  // Clearing the lowest bit lets both fc and fd match. These addresses are private and also
  // satisfy isULA.
  return a.len == 16 && (a.b[0] & 0xfe) == 0xfc;
}

bool isULA(const IPAddr& a) { return a.len == 16 && (a.b[0] & 0xfe) == 0xfc; }

// Private and unique local addresses pass this test, so a caller that wants publicly routable ones
// must exclude them itself.
bool isGlobalUnicast(const IPAddr& a) {
  if (a.len != 4 && a.len != 16) return false;
  if (isIPv4Form(a)) {
    const std::uint8_t* p = v4(a);
    if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) return false;
  }
  return !isUnspecified(a) && !isLoopback(a) && !isMulticast(a) && !isLinkLocalUnicast(a);
}

std::string ipText(const IPAddr& a) {
  if (isIPv4Form(a)) {
    const std::uint8_t* p = v4(a);
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(p[i]);
    }
    return out;
  }
  if (!isIPv6Form(a)) return {};
  // Written out here rather than with inet_ntop: glibc prints addresses
  // whose first 96 bits are zero (::1.2.3.4) with a dotted tail, which is
  // not the plain compressed form.
  std::uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<std::uint16_t>(a.b[2 * i] << 8 | a.b[2 * i + 1]);
  // Finds the longest run of zero groups. The strict comparison below keeps the first of equal
  // runs, so 2001:db8:0:0:1:0:0:1 shortens at group 2, not group 5.
  int bestStart = -1;
  int bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A lone zero group is written as 0, not shortened. With bestStart at -1 and bestLen at most 1,
  // their sum is never above 0, so the separator test below drops no colon.
  if (bestLen < 2) bestStart = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment supplies the last step. In 2001:db8::1 the run starts at 2 with
      // length 5, so i becomes 6 here and 7 next.
      i += bestLen - 1;
      continue;
    }
    // The group right after the run needs no colon, since "::" already ends in one.
    if (i > 0 && i != bestStart + bestLen) out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int nibble = (words[i] >> shift) & 0xf;
      // Leading zeros are skipped, but the last digit is written regardless, so a zero group still
      // prints as 0.
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

std::string detectPrimaryPrivateIPv4() {
  // The first private source wins; a failed probe or a public source moves on to the next target.
  // An empty result makes scanInterfaces collect from the interfaces instead.
  for (const ProbeTarget& t : kProbeTargets) {
    std::optional<IPAddr> source = probeSourceAddress(t.ip, t.port, kProbeTimeoutMs);
    if (source && isIPv4Form(*source) && isPrivate(*source)) return ipText(*source);
  }
  return {};
}

// The prefixes are matched at the start of the trimmed, lowercased name. "br-" takes in br-3f2a
// but leaves br0 as a real interface, while "lo" also takes in lowpan0.
bool isVirtualInterface(std::string_view name) {
  static constexpr std::string_view kVirtualPrefixes[] = {"docker", "veth", "br-",      "virbr",    "tun",
                                                          "tap",    "wg",   "tailscale", "zerotier", "lo"};
  std::string lower = base::toLower(base::trim(name));
  for (std::string_view prefix : kVirtualPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

std::string selectPrimaryIPv6(const std::vector<ipv6Candidate>& candidates) {
  // Lies below the lowest reachable score of -20, so the first eligible candidate is always
  // accepted.
  int bestScore = -(1 << 30);
  std::string best;
  for (const ipv6Candidate& c : candidates) {
    const IPAddr& ip = c.IP;
    if (ip.len != 16 || isIPv4Form(ip) || !isGlobalUnicast(ip) || isULA(ip) || isVirtualInterface(c.Interface)) {
      continue;
    }
    // An unknown or broken prefix (0) keeps this score and so ranks between a /65 to /127 and a
    // /128.
    int score = 0;
    if (c.PrefixBits >= 1 && c.PrefixBits <= 64) {
      score = 100;
    } else if (c.PrefixBits >= 65 && c.PrefixBits <= 127) {
      score = 40;
    } else if (c.PrefixBits == 128) {
      score = -20;
    }
    // A modified EUI-64 interface identifier comes from the hardware address
    // and stays put, unlike a temporary privacy address.
    if (ip.b[11] == 0xff && ip.b[12] == 0xfe) score += 30;
    std::string text = ipText(ip);
    // Ties go to the smaller text, so the result does not depend on interface order. The
    // comparison is by characters: "2001:db8::10" precedes "2001:db8::9".
    if (score > bestScore || (score == bestScore && text < best)) {
      bestScore = score;
      best = std::move(text);
    }
  }
  return best;
}

LocalAddresses scanInterfaces(const std::string& primaryIPv4, const std::vector<InterfaceAddress>& ifaces) {
  LocalAddresses out;
  // With a probed address the loop below adds no further IPv4 address and only gathers IPv6
  // candidates.
  if (!primaryIPv4.empty()) out.privateIPv4.push_back(primaryIPv4);
  std::vector<ipv6Candidate> candidates;
  for (const InterfaceAddress& ifa : ifaces) {
    if (!ifa.up || ifa.loopback || isVirtualInterface(ifa.name)) continue;
    const IPAddr& ip = ifa.addr;
    // An address without a mask of its own family has no prefix form.
    if ((ip.len != 4 && ip.len != 16) || ifa.mask.len != ip.len) continue;
    if (isLoopback(ip) || isLinkLocalUnicast(ip)) continue;
    if (isIPv4Form(ip)) {
      if (primaryIPv4.empty() && isPrivate(ip)) base::appendUniqueServer(out.privateIPv4, ipText(ip));
      continue;
    }
    // The address is IPv6 here, as the IPv4 form has already continued. A mask with gaps gives
    // prefix 0, which lowers the score but does not drop the address.
    if (isGlobalUnicast(ip) && !isULA(ip)) candidates.push_back({ip, maskPrefixBits(ifa.mask), ifa.name});
  }
  std::string v6 = selectPrimaryIPv6(candidates);
  if (!v6.empty()) out.ipv6.push_back(std::move(v6));
  return out;
}

std::vector<InterfaceAddress> listInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    std::optional<IPAddr> addr = fromSockaddr(ifa->ifa_addr);
    if (!addr) continue;
    InterfaceAddress entry;
    entry.name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    entry.up = (ifa->ifa_flags & IFF_UP) != 0;
    entry.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    entry.addr = *addr;
    // Without a readable netmask the entry keeps a mask of length 0, which scanInterfaces then
    // skips because the lengths differ.
    if (std::optional<IPAddr> mask = fromSockaddr(ifa->ifa_netmask)) entry.mask = *mask;
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

LocalAddresses collectLocalAddresses() {
  std::string primary = detectPrimaryPrivateIPv4();
  return scanInterfaces(primary, listInterfaceAddresses());
}

}  // namespace network
