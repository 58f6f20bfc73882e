// For the test doubles of the tool: writes that either finish or end the
// double, since a double that cannot talk to the service has nothing left to do.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nv::test {

// Writes all of `bytes` to `fd`, continuing partial writes; exits with
// `failureStatus` when a write fails.
inline void writeAllOrExit(int fd, const std::string& bytes, int failureStatus) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(failureStatus);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace nv::test
