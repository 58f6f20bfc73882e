#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace nv {
namespace {

std::mutex logMutex;

std::string timestampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void writeAll(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = timestampPrefix();
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex);
  writeAll(line);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace nv
