#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <climits>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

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

// Writes whole lines in one write(2).
void writeLines(const std::string& lines) {
  if (lines.size() <= PIPE_BUF) {
    std::shared_lock lock(logLock);
    writeAll(lines);
  } else {
    std::unique_lock lock(logLock);
    writeAll(lines);
  }
}

// Appends the line for `message` to `lines`.
void appendLine(std::string& lines, std::string_view message) {
  lines.append(timestampPrefix()).append(message);
  if (message.empty() || message.back() != '\n') lines.push_back('\n');
}

std::string formatLine(std::string_view message) {
  std::string line;
  appendLine(line, message);
  return line;
}

// The lines one thread has queued. Its mutex is the owner's but for
// flushQueuedLogLines, so it is almost never contended.
struct LineQueue {
  std::mutex mutex;
  std::string lines;
  // The owner's: the lines of a turn are swapped into it to be written, so
  // that both strings keep their capacity and a request's line costs no
  // allocation once the first turns have sized them.
  std::string writing;
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  std::string take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, std::string());
  }

  // On the owner's thread only.
  void writeQueued() {
    {
      std::lock_guard lock(mutex);
      writing.swap(lines);
    }
    if (!writing.empty()) writeLines(writing);
    // A burst's worth is not kept for good.
    if (writing.capacity() > kKeptCapacity) {
      writing = std::string();
    } else {
      writing.clear();
    }
  }
};

// Every thread's queue, kept for the life of the process so that
// flushQueuedLogLines reaches the queues of threads that have gone too.
std::mutex queuesLock;
std::vector<std::shared_ptr<LineQueue>>& allQueues() {
  static auto* queues = new std::vector<std::shared_ptr<LineQueue>>();
  return *queues;
}

// Null until the calling thread first queues a line.
thread_local LineQueue* threadQueue = nullptr;

LineQueue& ownQueue() {
  if (threadQueue == nullptr) {
    auto queue = std::make_shared<LineQueue>();
    std::lock_guard lock(queuesLock);
    allQueues().push_back(queue);
    threadQueue = queue.get();
  }
  return *threadQueue;
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = formatLine(message);
  if (threadQueue != nullptr) line.insert(0, threadQueue->take());
  writeLines(line);
}

void logLineAfterTurn(std::string_view message, const boost::asio::any_io_executor& loop) {
  LineQueue& queue = ownQueue();
  bool first;
  {
    std::lock_guard lock(queue.mutex);
    first = queue.lines.empty();
    appendLine(queue.lines, message);
  }
  // Posted work runs after what is ready now, before the loop waits again.
  if (first) boost::asio::post(loop, [&queue] { queue.writeQueued(); });
}

void flushQueuedLogLines() {
  std::lock_guard lock(queuesLock);
  for (const auto& queue : allQueues()) {
    if (const std::string lines = queue->take(); !lines.empty()) writeLines(lines);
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
  flushQueuedLogLines();
  logLine(message);
  std::_Exit(1);
}

}  // namespace nv
