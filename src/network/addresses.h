// The NAS's own addresses: the private IPv4 address it reaches the outside
// with (or those of its active, non-virtual interfaces) and one preferred
// global IPv6 address. Never fails; a failure only yields fewer addresses.
// Sends no packet and resolves no name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace network {

// An address as bytes: 4 for IPv4, 16 for IPv6.
struct IPAddr {
  std::uint8_t len = 0;
  std::array<std::uint8_t, 16> b{};
};

std::optional<IPAddr> parseIP(std::string_view text);  // no zone suffix
bool isIPv4Form(const IPAddr& a);  // 4 bytes, or IPv4-mapped
bool isLoopback(const IPAddr& a);
bool isLinkLocalUnicast(const IPAddr& a);
bool isPrivate(const IPAddr& a);
bool isULA(const IPAddr& a);
bool isGlobalUnicast(const IPAddr& a);
// Dotted decimal for the IPv4 form, RFC 5952 for IPv6.
std::string ipText(const IPAddr& a);

struct ipv6Candidate {
  IPAddr IP;
  int PrefixBits = 0;
  std::string Interface;
};

std::string detectPrimaryPrivateIPv4();
bool isVirtualInterface(std::string_view name);
std::string selectPrimaryIPv6(const std::vector<ipv6Candidate>& candidates);

struct LocalAddresses {
  std::vector<std::string> privateIPv4;
  std::vector<std::string> ipv6;
};
LocalAddresses collectLocalAddresses();

// One interface address as the scan sees it (tests inject these).
struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool loopback = false;
  IPAddr addr;
  IPAddr mask;
};
// The scan over a given interface list, with the primary probe's result.
LocalAddresses scanInterfaces(const std::string& primaryIPv4, const std::vector<InterfaceAddress>& ifaces);
// The system's interface addresses in the order it lists them; a failed
// listing is an empty list. Addresses without a mask keep an empty mask.
std::vector<InterfaceAddress> listInterfaceAddresses();

// The source address the system picks for a UDP socket connected to ip:port
// (no datagram is sent), or nothing when the connect fails or times out.
std::optional<IPAddr> probeSourceAddress(const std::uint8_t (&ip)[4], std::uint16_t port, int timeoutMs);

}  // namespace network
