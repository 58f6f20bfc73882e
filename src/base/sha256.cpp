/*
 * Computes SHA-256 digests and HMACs, and compares texts without stopping at the first difference.
 * Message bytes gather in a 64-byte block, and each full block is mixed into eight running words,
 * which are written out big-endian once the padding has completed the last block. The HMAC runs
 * that same path twice, the second time over the first digest. All state lives on the stack of the
 * call, so calls on different threads do not affect each other.
 */
#include "base/sha256.h"

#include <bit>
#include <cstring>
#include <initializer_list>


namespace nv {

namespace {

constexpr std::size_t kBlock = 64;

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// The running state of one digest.
struct State {
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

  // Reads exactly 64 bytes from `block` and updates `h` in place, so blocks must come in message
  // order.
  void compress(const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
             (std::uint32_t{block[4 * i + 2]} << 8) | block[4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 =
          std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 =
          std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
                  k = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = k + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                               ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) +
                               ((a & b) ^ (a & c) ^ (b & c));
      k = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::uint32_t out[8] = {a, b, c, d, e, f, g, k};
    // The rounds' result is added to the previous state, not put in its place; the sums wrap
    // modulo 2^32, as the algorithm requires.
    for (int i = 0; i < 8; ++i) h[i] += out[i];
  }
};

// The digest of the concatenation of `parts`.
Sha256Digest digestOf(std::initializer_list<std::span<const std::uint8_t>> parts) {
  State state;
  std::uint8_t block[kBlock];
  std::size_t filled = 0;
  std::uint64_t length = 0;
  auto feed = [&](std::span<const std::uint8_t> bytes) {
    length += bytes.size();
    for (std::uint8_t byte : bytes) {
      // `filled` carries over from one part to the next, so where the parts are split has no
      // effect on the digest.
      block[filled++] = byte;
      if (filled == kBlock) {
        state.compress(block);
        filled = 0;
      }
    }
  };
  for (auto part : parts) feed(part);
  // Padding: one bit, zeros, then the length in bits, big-endian, so that
  // the whole is a multiple of the block.
  const std::uint64_t bits = length * 8;
  // `bits` is taken before this point because feed adds the padding bytes to `length` too.
  const std::uint8_t one = 0x80;
  feed({&one, 1});
  // Zeros run up to offset 56, leaving 8 bytes for the length. A 3-byte message needs 52 of them;
  // after 60 bytes and the 0x80, three zeros complete the block and 56 more go into a second one.
  const std::uint8_t zero = 0;
  while (filled != kBlock - 8) feed({&zero, 1});
  std::uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  // These 8 bytes fill the block exactly, which triggers the last compress; `state.h` is final
  // only after this.
  feed(tail);

  Sha256Digest digest;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(state.h[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> message) { return digestOf({message}); }

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  // The zeros set here are the padding of a key shorter than the block; a key of exactly 64 bytes
  // is used as it is.
  std::uint8_t padded[kBlock] = {};
  if (key.size() > kBlock) {
    const Sha256Digest hashed = sha256(key);
    std::memcpy(padded, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(padded, key.data(), key.size());
  }
  std::uint8_t inner[kBlock];
  std::uint8_t outer[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = padded[i] ^ 0x36;
    outer[i] = padded[i] ^ 0x5c;
  }
  // Passing the pad and the message as two parts hashes them as one text without copying the
  // message.
  const Sha256Digest innerDigest = digestOf({inner, message});
  return digestOf({outer, innerDigest});
}

bool equalInConstantTime(std::string_view given, std::string_view expected) {
  // Differences are only ever OR-ed in, so a bit once set stays set. The length has to count by
  // itself: a shorter `given` is read as if followed by zero bytes, and "ab" would otherwise equal
  // "ab" plus a zero byte.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char other = i < given.size() ? given[i] : '\0';
    difference |= static_cast<unsigned char>(expected[i] ^ other);
  }
  return difference == 0;
}

}  // namespace nv
