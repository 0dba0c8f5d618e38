/*
 * Checks the SHA-256, HMAC and base64 functions against published vectors. Digests are compared as
 * hex, so hexEncode is exercised along with the hash behind it; the table loops use EXPECT_EQ,
 * which lets the remaining cases run after a mismatch.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// FIPS 180-2's examples, and the lengths around the padding's block edge
// (55, 56 and 64 bytes: one block, two blocks, a whole block then padding).
TEST(Sha256, KnownDigests) {
  // Padding adds one marker byte and an 8-byte length: 55 + 9 = 64 fills one block, 56 + 9 = 65
  // needs a second. The million-byte input is 15625 whole blocks, so it too ends in a block of
  // padding alone.
  const struct {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(sha256(c.data)), c.hex) << c.data.size() << " bytes";
}

// RFC 4231's cases (5, a truncated output, left out), a key longer than a
// block among them.
TEST(HmacSha256, Rfc4231) {
  // Keys shorter than the 64-byte block are filled up with zeros, here from 4, 20 and 25 bytes;
  // the 131-byte keys are first replaced by their 32-byte digest.
  const struct {
    std::string key;
    std::string message;
    const char* hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacSha256(c.key, c.message)), c.hex) << c.message;
}

// RFC 4648's examples: every padding length.
TEST(Base64, Rfc4648) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(std::string_view(in)), out) << in;
  // The vectors above never produce the alphabet's last two symbols. Bytes fb ff split into the
  // 6-bit groups 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60: '+', '/' and
  // '8', then one '='.
  EXPECT_EQ(base64Encode(std::string_view("\xfb\xff", 2)), "+/8=");
}

}  // namespace
}  // namespace base
