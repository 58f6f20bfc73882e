#include "support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

namespace {

// A free port, kept for the caller: a lock on its byte of one file that every
// test process of this machine shares, held while `lockFd` stays open. Two
// tests side by side may each be told a port is free; only one of them gets
// its lock, and the other takes another port. Where the file cannot be used,
// the port is only free, as it was a moment ago.
unsigned short reservePort(int& lockFd) {
  lockFd = -1;
  const std::string path = (std::filesystem::temp_directory_path() / "nv-test-ports.lock").string();
  for (int tries = 0; tries < 100; ++tries) {
    const unsigned short port = freePort();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return port;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
      lockFd = fd;
      return port;
    }
    const int err = errno;
    ::close(fd);
    if (err != EAGAIN && err != EACCES) return port;  // no such locks here
  }
  return freePort();
}

}  // namespace

std::uint64_t useEveryDescriptorAllowed() {
  static const std::uint64_t allowed = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::uint64_t{0};
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }();
  return allowed;
}

std::string whyFewerDescriptorsThan(std::uint64_t needed) {
  const std::uint64_t allowed = useEveryDescriptorAllowed();
  if (allowed >= needed) return "";
  return "needs " + std::to_string(needed) + " open descriptors in the test and in the service, " +
         "and this user may open " + std::to_string(allowed) + " (ulimit -Hn)";
}

ServerProcess::ServerProcess(EnvMap env, std::string workingDir, std::string binary) {
  useEveryDescriptorAllowed();
  if (!env.count("PORT")) {
    port_ = reservePort(portLock_);
    env["PORT"] = std::to_string(port_);
  } else {
    port_ = static_cast<unsigned short>(std::atoi(env["PORT"].c_str()));
  }
  // Tests reach the service over loopback only, and so may nobody else.
  if (!env.count("VELLIX_LISTEN_HOST")) env["VELLIX_LISTEN_HOST"] = "127.0.0.1";
  if (!env.count("PATH")) {
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/bin:/bin";
  }
  // Sanitizer settings reach the service so that it fails loudly too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name); v && !env.count(name)) env[name] = v;
  }

  char logTemplate[] = "/tmp/nv-server-log-XXXXXX";
  const int logFd = ::mkstemp(logTemplate);
  if (logFd < 0) throw std::runtime_error("mkstemp failed");
  logPath_ = logTemplate;

  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The service starts with the three standard streams only, as it would
  // outside the tests, so its descriptor counts mean something.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  if (binary.empty()) binary = NV_SERVER_BINARY;
  char* argv[] = {binary.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(logFd);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
}

ServerProcess::~ServerProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (portLock_ >= 0) ::close(portLock_);
  ::unlink(logPath_.c_str());
}

bool ServerProcess::waitReady(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string ServerProcess::log() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ServerProcess::logLinesWith(const std::string& needle) const {
  std::vector<std::string> lines;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

bool ServerProcess::waitForLog(const std::string& needle, std::chrono::milliseconds limit) const {
  return waitForLogLines(needle, 1, limit);
}

bool ServerProcess::waitForLogLines(const std::string& needle, std::size_t count,
                                    std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (logLinesWith(needle).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

const std::string& Response::header(const std::string& name) const {
  static const std::string kNone;
  auto it = headers.find(name);
  return it == headers.end() ? kNone : it->second;
}

struct HttpClient::Connection {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

HttpClient::HttpClient(unsigned short port) : connection_(new Connection) {
  connection_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

HttpClient::~HttpClient() { delete connection_; }

void HttpClient::sendRaw(const std::string& bytes) {
  asio::write(connection_->socket, asio::buffer(bytes));
}

void HttpClient::finishSending() {
  boost::system::error_code ec;
  connection_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

Response HttpClient::readResponse(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  http::read(connection_->socket, connection_->buffer, parser);
  Response out;
  auto& message = parser.get();
  out.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = std::move(message.body());
  out.closed = !message.keep_alive();
  return out;
}

std::string HttpClient::readSome() {
  std::string bytes(64 * 1024, '\0');
  boost::system::error_code ec;
  bytes.resize(connection_->socket.read_some(asio::buffer(bytes), ec));
  return bytes;
}

bool HttpClient::serverClosed() {
  char byte;
  boost::system::error_code ec;
  connection_->socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool HttpClient::waitForHangUp(std::chrono::milliseconds limit) {
  pollfd watched{connection_->socket.native_handle(), POLLRDHUP, 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(limit.count()));
  return ready == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Response HttpClient::request(const std::string& method, const std::string& target,
                             const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  const bool namesHost = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    return boost::beast::iequals(header.first, "host");
  });
  if (!namesHost) raw += "Host: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  sendRaw(raw);
  return readResponse(method == "HEAD");
}

Response fetch(unsigned short port, const std::string& method, const std::string& target,
               const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpClient client(port);
  return client.request(method, target, body, headers);
}

std::string exchangeBytes(unsigned short port, const std::string& request) {
  HttpClient client(port);
  client.sendRaw(request);
  std::string reply;
  for (std::string part = client.readSome(); !part.empty(); part = client.readSome()) {
    reply += part;
  }
  const std::size_t date = reply.find("\r\nDate: ");
  if (date != std::string::npos) {
    reply.replace(date + 2, reply.find("\r\n", date + 2) - (date + 2), "Date: *");
  }
  return reply;
}

}  // namespace nv::test
