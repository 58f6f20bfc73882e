// The stand-in's failures. It reports each one and ends with its exit code,
// and never answers a client as the service does, so every failure it makes
// is of the one kind that is the tool's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vlite {

inline nv::Error fail(std::string message) {
  return nv::fail(nv::ErrorKind::toolFailure, std::move(message));
}

inline nv::Error systemError(std::string_view op, std::string_view path, int err) {
  return nv::systemError(nv::ErrorKind::toolFailure, op, path, err);
}

}  // namespace vlite
