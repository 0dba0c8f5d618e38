// SHA-256, HMAC-SHA256 and base64, for the signatures some webhook
// receivers ask for. The page program does not link the TLS library (it is
// in the network module, loaded on the first network call), and a signature
// is a pure function of its inputs that its tests must reach without any
// module: so the few lines are here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// Standard alphabet, with '=' padding.
std::string base64Encode(std::string_view bytes);
inline std::string base64Encode(const Sha256Digest& d) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
std::string hexEncode(const Sha256Digest& d);

}  // namespace base
