/*
 * Fills buffers with random bytes from the kernel and writes bytes as URL-safe text, without
 * shared state.
 */
#include "base/random.h"

#include <sys/random.h>

namespace nv {

void fillRandom(std::span<std::uint8_t> out) {
  for (std::size_t got = 0; got < out.size();) {
    // May return fewer bytes than asked, or -1 when a signal interrupts it; `got` grows just by
    // what arrived, and the loop asks for the rest.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  text.reserve((bytes.size() * 4 + 2) / 3);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = bytes.size() - at;
    std::uint32_t group = std::uint32_t{bytes[at]} << 16;
    if (left > 1) group |= std::uint32_t{bytes[at + 1]} << 8;
    if (left > 2) group |= bytes[at + 2];
    // One leftover byte gives two characters, two give three: 0xFF alone becomes "_w".
    const std::size_t chars = left >= 3 ? 4 : left + 1;
    for (std::size_t i = 0; i < chars; ++i) text += kAlphabet[(group >> (18 - 6 * i)) & 63];
  }
  return text;
}

}  // namespace nv
