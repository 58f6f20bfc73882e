// Black-box test support: the real service binary on a free loopback port,
// and a small HTTP client that shows replies byte for byte.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nv::test {

using EnvMap = std::map<std::string, std::string>;

// The service started as a child process: the binary this build made, or
// `binary` when given. Its environment is exactly `env` plus PORT (unless
// `env` sets it), VELLIX_LISTEN_HOST 127.0.0.1 (unless `env` sets it; an
// empty value gives the service's default) and PATH from the test's own
// environment (unless `env` sets it); standard error goes to a file that
// log() reads.
class ServerProcess {
 public:
  explicit ServerProcess(EnvMap env, std::string workingDir = "", std::string binary = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the service accepts connections; false if it exited first or
  // did not listen within `limit`.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the service has written to standard error so far.
  std::string log() const;
  // Log lines that contain `needle`.
  std::vector<std::string> logLinesWith(const std::string& needle) const;
  // Waits until some log line contains `needle`.
  bool waitForLog(const std::string& needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until at least `count` log lines contain `needle`. Request lines
  // are written just after their reply, so a test that has its reply waits
  // for the line.
  bool waitForLogLines(const std::string& needle, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  unsigned short port_ = 0;
  int portLock_ = -1;  // keeps port_ from the other tests while the service runs
  std::string logPath_;
};

// Raises this process's soft limit on open descriptors to its hard limit,
// once, and gives the limit then in force. Load tests hold a thousand
// connections and more, past the soft limit of 1024 that many machines give
// users other than root; every ServerProcess calls this first, so that the
// service inherits the same limit.
std::uint64_t useEveryDescriptorAllowed();

// Empty when this process and the services it starts may each open `needed`
// descriptors; otherwise why not, for a test to report itself skipped.
std::string whyFewerDescriptorsThan(std::uint64_t needed);

// A loopback port that was free a moment ago. ServerProcess keeps the port
// it takes from the other tests of this machine until it ends.
unsigned short freePort();

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection after the reply

  bool has(const std::string& header) const { return headers.count(header) != 0; }
  const std::string& header(const std::string& name) const;
};

// One keep-alive connection to 127.0.0.1:port.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a request with Host (127.0.0.1 unless `headers` names one), and
  // Content-Length when `body` is not empty, plus `headers`; reads one reply.
  // HEAD replies are read without a body.
  Response request(const std::string& method, const std::string& target,
                   const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sends raw bytes as they are.
  void sendRaw(const std::string& bytes);
  // Tells the server that nothing more will be sent (shuts down sending).
  void finishSending();
  // Reads what has arrived, waiting for at least one byte; empty at the end
  // of the stream or on a failure.
  std::string readSome();
  // Reads one reply (of a HEAD request when `head`).
  Response readResponse(bool head = false);
  // True when the server has closed the connection (reads end of stream).
  bool serverClosed();
  // Waits, reading nothing, until the server has closed or reset the
  // connection; false when `limit` passes first.
  bool waitForHangUp(std::chrono::milliseconds limit);

 private:
  struct Connection;
  Connection* connection_;
};

// One request on a fresh connection.
Response fetch(unsigned short port, const std::string& method, const std::string& target,
               const std::string& body = "",
               const std::vector<std::pair<std::string, std::string>>& headers = {});

// Sends the raw `request` on a fresh connection and gives every byte that
// comes back until the server closes it (so the request should close the
// connection), the Date value masked as "Date: *".
std::string exchangeBytes(unsigned short port, const std::string& request);

}  // namespace nv::test
