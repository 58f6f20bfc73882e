// SHA-256 and HMAC-SHA256 against the published test vectors (FIPS 180-4's
// examples, RFC 4231), and the comparison of secrets.
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nv {
namespace {

// High half of each byte first, so 0xba gives 11 and 10, hence "ba", and a digest reads in the
// order the published ones are written.
std::string hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// Parentheses ask for `count` copies of `byte`; braces would mean a list of two elements.
std::vector<std::uint8_t> repeated(std::uint8_t byte, std::size_t count) {
  return std::vector<std::uint8_t>(count, byte);
}

TEST(Sha256, MatchesThePublishedDigests) {
  // Padding adds at least 9 bytes, one marker and an 8-byte length, to fill blocks of 64. The
  // empty text is therefore one block of padding alone, and the last text, 112 bytes, leaves 48
  // for its second block, where 48 + 9 still fits.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding needs a block of its own.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& [message, digest] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(hex(sha256(bytesOf(message))), digest);
  }
  // A million bytes are exactly 15625 blocks of 64, so the padding fills one more block by itself.
  EXPECT_EQ(hex(sha256(repeated('a', 1000000))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HmacSha256, MatchesRfc4231) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string mac;
  };
  // Named, so that the key's begin() and end() below belong to the same string.
  const std::string jefe = "Jefe";
  // HMAC fills keys shorter than the 64-byte block with zeros, which the keys of 20, 4 and 25
  // bytes exercise; the 131-byte ones take the other path.
  const Case cases[] = {
      {repeated(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{jefe.begin(), jefe.end()}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
        0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19},
       std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Keys longer than a block are hashed first.
      {repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hex(hmacSha256(c.key, bytesOf(c.data))), c.mac);
  }
}

// Tests the answers, not the time taken. The unequal texts differ in length at either end, or in
// just the first or last character at equal length, so a comparison that skips an end or stops at
// the shorter text fails. The one with a trailing zero byte would pass for equal if the texts were
// compared as C strings.
TEST(EqualInConstantTime, IsEqualityOfTheWholeTexts) {
  const std::string secret = "0123456789abcdef";
  EXPECT_TRUE(equalInConstantTime(secret, secret));
  EXPECT_TRUE(equalInConstantTime("", ""));
  for (const std::string& other : {std::string(""), secret.substr(1), secret + "0",
                                   "X" + secret.substr(1), secret.substr(0, 15) + "X",
                                   secret + std::string(1, '\0')}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(equalInConstantTime(other, secret));
  }
}

}  // namespace
}  // namespace nv
