#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/per_second.h"

namespace nv {
namespace {

// Every line goes out in one write(2). The kernel keeps a write of at most
// PIPE_BUF bytes whole against other writes to the same pipe, file or
// terminal, so such lines share the lock; a longer line could be split on a
// pipe, so it holds the lock alone and nothing lands inside it. Sharing
// keeps the request log from serialising the event loops on a mutex.
std::shared_mutex logLock;

// Made once a second: localtime_r takes the C library's time-zone lock on
// every call.
const std::string& timestampPrefix() {
  return perSecondText([](std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
  });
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
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(logLock);
    writeAll(line);
  } else {
    std::unique_lock lock(logLock);
    writeAll(line);
  }
}

void logFault(std::string_view where, std::exception_ptr fault) {
  std::string line(where);
  line += ": ";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    line += e.what();
  } catch (...) {
    line += "unknown exception";
  }
  logLine(line);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace nv
