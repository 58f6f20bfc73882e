// The MCP bridge's LineReader over a real pipe, fed in chunks of random size
// so that lines and carriage returns straddle reads. Lines never hold a line
// feed; each is shorter than the buffer's largest size; the lines with the
// terminators the reader removed rebuild the input read so far; the input
// ends exactly when the reader says so; and a line is cut exactly when it
// would not fit with its break, keeping the full buffer and skipping the
// rest up to its line feed.
//
// The child's other lines are interleaved: the stream opens with a reply,
// and after each line feed of the input comes a stray line (a notification,
// progress, a request of the child's own, a reply, a line that is no JSON
// object). Each of them reaches the bridge whole and the scanner finds in
// it what it holds. The scanner and the service's JSON parser agree on
// every line, and a line the scanner takes stays so with the caller's id
// and token spliced in.
//
// Input: byte 0 sets the limit (maxBodyBytes), byte 1 the largest chunk
// (2^(byte 1 % 17) bytes, or more for long streams), bytes 2-3 seed the chunk
// sizes; the rest is the stream, where 0xFE, b, hi, lo stands for
// hi * 256 + lo copies of b, and 0xFF, b, hi, lo for 32 times as many, so
// that lines of a mebibyte and more fit in a small input. The stream stops
// at 3 MiB or 4,096 lines.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "json/json_in.h"
#include "mcp/lines.h"
#include "json/json_scan.h"

namespace {

namespace asio = boost::asio;
constexpr std::size_t kMiB = std::size_t{1} << 20;
// Keep one run to milliseconds: a few mebibytes, and no more lines than a
// few thousand, since every line is parsed (a repeated line feed would make
// millions).
constexpr std::size_t kLongestStream = 3 * kMiB;
constexpr std::size_t kMostLines = 4096;

constexpr std::string_view kReply = R"({"jsonrpc":"2.0","id":"r1","result":{}})";

// A stray line and what the scanner finds in it: "-" for no message, else
// the names of the members found, in this order: id, method, result, error,
// token (params.progressToken).
struct Stray {
  std::string_view line;
  std::string_view found;
};
constexpr Stray kStrays[] = {
    {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"r1"}})", "method"},
    {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t"}})",
     "method token"},
    {R"({"jsonrpc":"2.0","id":"r1","method":"roots/list"})", "id method"},
    {R"({"jsonrpc":"2.0","id":"r2","result":{"id":"r1"}})", "id result"},
    {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "id error"},
    {R"({"jsonrpc":"2.0","id":"r1"})", "id"},
    {R"({"jsonrpc":"2.0","id":"r1","id":"r2","result":{}})", "-"},
    {R"([{"jsonrpc":"2.0","id":"r1","result":{}}])", "-"},
    {R"("r1")", "-"},
};

std::string found(const nv::ScannedMessage& m) {
  if (!m.valid) return "-";
  std::string names;
  const auto add = [&](const char* name, bool present) {
    if (present) names += std::string(names.empty() ? "" : " ") + name;
  };
  add("id", m.id.has_value());
  add("method", m.method.has_value());
  add("result", m.result.has_value());
  add("error", m.error.has_value());
  add("token", m.progressToken.has_value());
  return names;
}

// Whether `node` is an object whose names are unique.
bool objectOfUniqueNames(const nv::JsonNode& node) {
  if (node.kind != nv::JsonNode::Kind::kObject) return false;
  for (std::size_t i = 0; i < node.members.size(); ++i) {
    for (std::size_t j = i + 1; j < node.members.size(); ++j) {
      if (node.members[i].name == node.members[j].name) return false;
    }
  }
  return true;
}

// The scanner and the parser agree: a line the scanner takes is one the
// parser takes, also with a caller's id and token put in place; an object
// of unique top-level names that the parser takes, the scanner takes; and
// one the scanner finds too deep, the parser refuses for its depth.
void checkScan(const std::string& line) {
  const nv::ScannedMessage m = nv::scanMessage(line);
  const auto parsed = nv::parseJson(line);
  NV_FUZZ_CHECK(m.valid == (parsed && objectOfUniqueNames(*parsed)), line);
  if (m.tooDeep) {
    NV_FUZZ_CHECK(!parsed && parsed.error().message == "exceeded max depth", line);
  }
  if (!m.valid) return;
  std::string spliced = line;
  if (m.progressToken) spliced = nv::splice(spliced, *m.progressToken, R"("caller's \" token")");
  const nv::ScannedMessage again = nv::scanMessage(spliced);
  NV_FUZZ_CHECK(again.valid, spliced);
  if (again.id) spliced = nv::splice(spliced, *again.id, "1.5e300");
  NV_FUZZ_CHECK(nv::parseJson(spliced).has_value(), spliced);
}

struct Plan {
  std::int64_t maxBodyBytes = 0;
  std::size_t capacity = 0;  // the buffer's largest size for maxBodyBytes
  std::vector<std::string> chunks;
  std::string stream;
  std::vector<std::pair<std::size_t, const Stray*>> strays;  // where each begins, in order
};

Plan makePlan(const std::uint8_t* data, std::size_t size) {
  Plan plan;
  const unsigned limit = data[0];
  plan.maxBodyBytes = limit < 128 ? std::int64_t{limit} * 8192 - 1
                                  : std::int64_t(kMiB) + std::int64_t{limit - 128} * 8192;
  plan.capacity = std::max<std::size_t>(
      kMiB, static_cast<std::size_t>(std::max<std::int64_t>(plan.maxBodyBytes, 0)));
  std::minstd_rand sizes(1u + data[2] * 256u + data[3]);
  plan.stream.append(kReply);
  plan.stream += '\n';
  std::size_t lines = 1;
  for (std::size_t i = 4;
       i < size && plan.stream.size() < kLongestStream && lines < kMostLines; ++i) {
    if (data[i] >= 0xFE && i + 3 < size) {
      std::size_t count =
          (std::size_t{data[i + 2]} * 256 + data[i + 3]) * (data[i] == 0xFF ? 32 : 1);
      if (data[i + 1] == '\n') {
        count = std::min(count, kMostLines - lines);
        lines += count;
      }
      plan.stream.append(count, static_cast<char>(data[i + 1]));
      i += 3;
    } else {
      plan.stream.push_back(static_cast<char>(data[i]));
      if (data[i] == '\n') ++lines;
    }
    if (plan.stream.back() == '\n') {
      ++lines;
      const Stray& stray = kStrays[sizes() % std::size(kStrays)];
      plan.strays.emplace_back(plan.stream.size(), &stray);
      plan.stream.append(stray.line);
      plan.stream += '\n';
    }
  }
  const std::size_t largest = std::size_t{1} << (data[1] % 17);
  // At most about a thousand chunks, or a mebibyte a byte at a time would
  // take seconds.
  const std::size_t smallest = 1 + plan.stream.size() / 1024;
  for (std::size_t at = 0; at < plan.stream.size();) {
    const std::size_t n =
        std::min(plan.stream.size() - at, std::max(smallest, 1 + sizes() % largest));
    plan.chunks.push_back(plan.stream.substr(at, n));
    at += n;
  }
  return plan;
}

struct Outcome {
  std::vector<nv::OutputLine> lines;
  bool ended = false;   // readLine gave nullopt
  std::string failure;  // readLine failed with this message
};

asio::awaitable<void> writeChunks(asio::posix::stream_descriptor& sink,
                                  const std::vector<std::string>& chunks) {
  boost::system::error_code ec;
  for (const std::string& chunk : chunks) {
    co_await asio::async_write(sink, asio::buffer(chunk),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // the reader gave up and closed its end
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  sink.close();
}

asio::awaitable<void> readLines(std::optional<nv::LineReader>& reader, Outcome& outcome) {
  for (;;) {
    auto line = co_await reader->readLine();
    if (!line) {
      outcome.failure = line.error().message;
      break;
    }
    if (!*line) {
      outcome.ended = true;
      break;
    }
    outcome.lines.push_back(std::move(**line));
  }
  reader.reset();  // closes the read end, so a blocked writer stops
}

Outcome run(const Plan& plan) {
  int fds[2];
  NV_FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
  asio::io_context io;
  std::optional<nv::LineReader> reader;
  reader.emplace(asio::posix::stream_descriptor(io, fds[0]), plan.maxBodyBytes);
  asio::posix::stream_descriptor sink(io, fds[1]);
  Outcome outcome;
  asio::co_spawn(io, writeChunks(sink, plan.chunks), asio::detached);
  asio::co_spawn(io, readLines(reader, outcome), asio::detached);
  io.run();
  return outcome;
}

void check(const Plan& plan, const Outcome& outcome) {
  const std::string& in = plan.stream;
  std::size_t at = 0;  // input consumed by the lines so far
  auto stray = plan.strays.begin();
  for (const nv::OutputLine& read : outcome.lines) {
    const std::string& line = read.text;
    checkScan(line);
    const std::size_t rawEnd = std::min(in.find('\n', at), in.size());
    if (read.cut) {
      // The line and its break did not fit: the full buffer is kept, the
      // rest skipped up to the line feed.
      NV_FUZZ_CHECK(rawEnd - at >= plan.capacity, line.substr(0, 64));
      NV_FUZZ_CHECK(line.size() == plan.capacity, line.substr(0, 64));
      NV_FUZZ_CHECK(in.compare(at, line.size(), line) == 0, line.substr(0, 64));
      NV_FUZZ_CHECK(line.size() + read.skipped == rawEnd - at, line.substr(0, 64));
      at = std::min(rawEnd + 1, in.size());
      continue;
    }
    NV_FUZZ_CHECK(line.find('\n') == std::string::npos, line);
    if (at == 0) {
      NV_FUZZ_CHECK(line == kReply && found(nv::scanMessage(line)) == "id result", line);
    } else if (stray != plan.strays.end() && stray->first == at) {
      NV_FUZZ_CHECK(line == stray->second->line &&
                        found(nv::scanMessage(line)) == stray->second->found,
                    line);
      ++stray;
    }
    // The line as sent, with its break, fitted the buffer.
    NV_FUZZ_CHECK(rawEnd - at < plan.capacity, line);
    NV_FUZZ_CHECK(in.compare(at, line.size(), line) == 0, line);
    at += line.size();
    if (in.compare(at, 1, "\n") == 0) {
      // One carriage return before a line feed is removed with it.
      NV_FUZZ_CHECK(!line.ends_with('\r'), line);
      at += 1;
    } else if (in.compare(at, 2, "\r\n") == 0) {
      at += 2;
    } else {
      // The last line, cut by the end of the input.
      NV_FUZZ_CHECK(in.size() - at <= 1 && (at == in.size() || in[at] == '\r'), line);
      NV_FUZZ_CHECK(&read == &outcome.lines.back(), line);
      at = in.size();
    }
  }
  NV_FUZZ_CHECK(outcome.ended, outcome.failure);
  NV_FUZZ_CHECK(at == in.size(), in.substr(at, 64));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const Plan plan = makePlan(data, size);
  check(plan, run(plan));
  return 0;
}
