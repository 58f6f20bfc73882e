// Random bytes from the kernel, and the URL-safe text form of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nv {

// Fills `out` from the kernel's random source (getrandom), waiting for it to
// be seeded; never fails.
void fillRandom(std::span<std::uint8_t> out);

// `bytes` in base64url (RFC 4648 section 5) without padding.
std::string base64url(std::span<const std::uint8_t> bytes);

}  // namespace nv
