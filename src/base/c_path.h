// Handing paths to the C library.
//
// Client paths may hold NUL bytes (a decoded "%00" is an ordinary byte of a
// name to the sandbox), but a C string ends at the first NUL: a system call
// given such a path would silently act on its beginning, which is a
// different file. Every file-system call of the service takes its path
// through cPath, which refuses those paths instead.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

// `path` as a C string, or the client's failure "op PATH: invalid argument"
// (systemError with EINVAL) when `path` holds a NUL byte. The pointer
// belongs to `path` and stays valid while `path` lives unchanged.
Result<const char*> cPath(const std::string& path, std::string_view op);

}  // namespace nv
