// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), for the few values the
// service derives from a secret (small inputs, computed rarely), and the
// comparison of secrets.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace nv {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `message`.
Sha256Digest sha256(std::span<const std::uint8_t> message);

// HMAC-SHA256 of `message` under `key` (a key longer than the 64-byte block
// is hashed first, as RFC 2104 says).
Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// The bytes of a text, for the two functions above. A view of `text`.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether `given` equals `expected`, in a time that depends on their
// lengths only, never on where they first differ: for comparing a secret,
// or a value derived from one, with what a client sent.
bool equalInConstantTime(std::string_view given, std::string_view expected);

}  // namespace nv
