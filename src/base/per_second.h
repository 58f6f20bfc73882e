// Text that changes once a second (log prefixes, Date headers), made at most
// once a second per thread instead of on every use.
#pragma once

#include <ctime>
#include <string>

namespace nv {

// `format(now)` for the current second. Each thread keeps the last text per
// `Format` type, so every call site passing its own lambda has its own cache.
// The reference stays valid until this thread's next call with the same
// `Format`.
template <class Format>
const std::string& perSecondText(Format format) {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = format(now);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace nv
