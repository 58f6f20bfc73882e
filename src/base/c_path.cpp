/*
 * Searches the whole std::string for a NUL before lending out its own buffer.
 */
#include "base/c_path.h"

#include <cerrno>

namespace nv {

Result<const char*> cPath(const std::string& path, std::string_view op) {
  if (path.find('\0') != std::string::npos)
    return systemError(ErrorKind::clientInput, op, path, EINVAL);
  return path.c_str();
}

}  // namespace nv
