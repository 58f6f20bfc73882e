// The whole server on one connection: the input's bytes, cut into pieces,
// reach the service's own connection code, route table and handlers (with a
// stand-in tool that answers at once) over a socket pair, as a client would
// send them. Checks that nothing escapes the connection, that what comes
// back is a sequence of HTTP/1.1 responses with one final response for
// every request a handler saw (plus at most one refusal at the end), and
// that the connection's task ends once the input has ended.
//
// The last input byte chooses the cuts (see Pieces); the rest is sent.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check.h"
#include "http/server.h"
#include "service.h"
#include "settings/settings.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Longer than any handler takes with the stand-in tool, shorter than the
// fuzzer's own time-out per input.
constexpr auto kEndLimit = std::chrono::seconds(8);

std::string makeTempDir(const char* pattern) {
  std::string path = std::filesystem::temp_directory_path() / pattern;
  if (::mkdtemp(path.data()) == nullptr) std::abort();
  return path;
}

// A home root with a document and a folder in it, a skill file, and the
// stand-in tool; fixed for the whole run. The home root keeps what earlier
// inputs made in it.
const nv::Settings& fuzzSettings() {
  static const nv::Settings settings = [] {
    static const std::string home = makeTempDir("nv-server-fuzz-home-XXXXXX");
    static const std::string skill = makeTempDir("nv-server-fuzz-skill-XXXXXX");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
      std::filesystem::remove_all(skill, ignored);
    });
    std::filesystem::create_directory(home + "/Reports");
    std::ofstream(home + "/Reports/a.docx") << "PK";
    std::ofstream(skill + "/SKILL.md") << "# skill\n";
    nv::Settings s;
    s.homeRoot = home;
    s.vellixBin = NV_FUZZ_TOOL;
    s.skillPath = skill + "/SKILL.md";
    s.defaultTimeout = std::chrono::seconds(3);
    return s;
  }();
  return settings;
}

// Piece lengths from the cut byte: 1 + a pseudo-random number below
// 2^(cut % 16), but no fewer than 1/256 of the input per piece, so that a
// large input is not sent byte by byte. Cut byte 0 and 16 send single bytes
// (inputs under 256 bytes).
class Pieces {
 public:
  Pieces(std::uint8_t cut, std::size_t total)
      : state_(cut * 2654435761u + 1),
        range_(std::max<std::size_t>(std::size_t{1} << (cut % 16), total / 256)) {}

  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % range_;
  }

 private:
  std::uint32_t state_;
  std::size_t range_;
};

// The client's end of the connection, non-blocking, and what it has read.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  ~Client() { ::close(fd_); }

  // Sends `bytes`, running `io` while the socket is full. False once the
  // server has closed its end.
  bool send(asio::io_context& io, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EINTR) {
        if (io.run_one_for(std::chrono::milliseconds(10)) == 0) drain();
      } else {
        return false;
      }
      drain();
    }
    return true;
  }

  void endInput() { ::shutdown(fd_, SHUT_WR); }

  // Reads what has arrived; true at the end of the server's output.
  bool drain() {
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        return true;
      } else if (errno != EINTR) {
        return errno != EAGAIN;
      }
    }
  }

  const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
};

// Parses `output` as the responses to the requests in `methods` (which the
// handler saw, in order), each possibly after interim 100 responses, and at
// most one more response: a refusal before routing.
void checkResponses(const std::string& output, const std::vector<std::string>& methods,
                    std::string_view input) {
  std::string_view rest = output;
  std::size_t finals = 0;
  while (!rest.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    // A response to HEAD has a Content-Length but no body.
    if (finals < methods.size() && methods[finals] == "HEAD") parser.skip(true);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec == http::error::need_more && used > 0) continue;
      NV_FUZZ_CHECK(!ec, input);  // need_more here: the output ends inside a response
      NV_FUZZ_CHECK(used > 0 || parser.is_done(), input);
    }
    const auto& response = parser.get();
    NV_FUZZ_CHECK(response.version() == 11, input);
    if (response.result_int() != 100) ++finals;
  }
  NV_FUZZ_CHECK(finals == methods.size() || finals == methods.size() + 1, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size - 1);
  const nv::Settings& settings = fuzzSettings();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  Client client(fds[1]);
  asio::io_context io(1);
  std::vector<std::string> methods;
  bool ended = false;
  {
    // The check of where paths lead, as a confined service has it; the
    // kernel's bound is left out, since it would hold the fuzzer too.
    const nv::Handler service =
        nv::buildService(settings, nv::PathCheck(settings.homeRoot, settings.confinePaths),
                         io.get_executor())
            .handler;
    const nv::Handler recorded = [&](nv::Request& request) {
      methods.push_back(request.method);
      return service(request);
    };
    nv::StreamSocket server(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    asio::co_spawn(io, nv::serveConnection(std::move(server), recorded, settings.clientLimits),
                   [&](std::exception_ptr escaped) {
                     NV_FUZZ_CHECK(!escaped, input);
                     ended = true;
                   });

    Pieces pieces(data[size - 1], input.size());
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min(pieces.next(), input.size() - at);
      if (!client.send(io, input.substr(at, n))) break;
      at += n;
      io.poll();
      client.drain();
    }
    client.endInput();

    const auto deadline = Clock::now() + kEndLimit;
    while (!ended && Clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(10));
      client.drain();
    }
    NV_FUZZ_CHECK(ended, input);
  }
  // The service is gone: its MCP child, if any, sees its input end and exits.
  io.run_for(kEndLimit);
  NV_FUZZ_CHECK(io.stopped(), input);
  NV_FUZZ_CHECK(client.drain(), input);  // the server's end is closed
  checkResponses(client.received(), methods, input);
  return 0;
}
