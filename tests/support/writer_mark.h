// What the tool doubles do to show two writers of one file at once: each
// writer marks the file it writes, as the kernel resolves its path, for a
// while, and a writer that finds another's mark there notes an overlap.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace nv::test {

// The file in the tool's working directory (the home) that lists overlaps.
inline constexpr const char* kOverlapLog = "overlaps.log";

// Marks the file at `path` as being written for `ms` milliseconds.
inline void holdAsWriter(const std::string& path, long ms) {
  char real[PATH_MAX];
  const std::string marker =
      std::string(::realpath(path.c_str(), real) != nullptr ? real : path.c_str()) + ".writing";
  const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) std::ofstream(kOverlapLog, std::ios::app) << "overlap on " << marker << "\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (fd >= 0) {
    ::close(fd);
    ::unlink(marker.c_str());
  }
}

}  // namespace nv::test
