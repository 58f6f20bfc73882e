// Invariant checks for the fuzz targets.
//
// A broken invariant must stop the run the way a crash does, so that
// libFuzzer saves the input as a reproducer: the check prints what broke and
// traps.
#pragma once

#include <string_view>

namespace nv::fuzz {

// Prints `condition`, where it was checked and `input` (quoted), then traps.
[[noreturn]] void invariantBroken(const char* condition, const char* file, int line,
                                  std::string_view input);

}  // namespace nv::fuzz

// Traps unless `condition` holds; `input` is the text the invariant is about.
#define NV_FUZZ_CHECK(condition, input)                                                     \
  do {                                                                                      \
    if (!(condition)) ::nv::fuzz::invariantBroken(#condition, __FILE__, __LINE__, (input)); \
  } while (false)
