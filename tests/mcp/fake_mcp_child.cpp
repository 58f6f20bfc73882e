// A stand-in for `vellix mcp` in the MCP tests: reads one JSON message per
// line on standard input and answers requests on standard output. Each
// request's "method" selects how it answers, so one child serves a whole
// scenario:
//   anything else    {"id":ID,"jsonrpc":"2.0","result":{"line":LINE,"pid":P,"seen":N}}
//                    where LINE is the line as received and N counts lines read
//   "test/crlf"      that reply ended by "\r\n"
//   "test/empty"     an empty line
//   "test/length"    params.bytes bytes of "x", then "\n"
//   "test/unended"   the reply without a line feed, then exit status 0
//   "test/two"       two lines in one write
//   "test/hang"      nothing; keeps reading
//   "test/crash"     the reply, then "boom\n" on standard error and exit status 3
//   "test/slow"      the reply after params.ms milliseconds
//   "test/flood"     params.mib MiB on standard error, then the reply
//   "test/linger"    leaves a process that holds all three standard streams
//                    for params.ms milliseconds, then the reply and exit
//                    status 0
// Lines without "id" (notifications) get no answer.
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "support/write_all.h"

namespace json = boost::json;

namespace {

void writeAll(int fd, const std::string& bytes) { nv::test::writeAllOrExit(fd, bytes, 1); }

std::int64_t intParam(const json::object& message, const char* name) {
  const json::value* params = message.if_contains("params");
  if (params == nullptr || !params->is_object()) return 0;
  const json::value* value = params->as_object().if_contains(name);
  return value != nullptr && value->is_int64() ? value->as_int64() : 0;
}

}  // namespace

int main() {
  std::string line;
  std::int64_t seen = 0;
  while (std::getline(std::cin, line)) {
    ++seen;
    boost::system::error_code ec;
    json::value parsed = json::parse(line, ec);
    if (ec || !parsed.is_object()) {
      writeAll(1, "{\"error\":\"unreadable line\"}\n");
      continue;
    }
    const json::object& message = parsed.as_object();
    const json::value* id = message.if_contains("id");
    if (id == nullptr) continue;
    const json::value* methodValue = message.if_contains("method");
    const std::string method = methodValue != nullptr && methodValue->is_string()
                                   ? std::string(methodValue->as_string())
                                   : "";

    const std::string reply = json::serialize(json::object{
        {"id", *id},
        {"jsonrpc", "2.0"},
        {"result", json::object{{"line", line}, {"pid", ::getpid()}, {"seen", seen}}}});
    if (method == "test/crlf") {
      writeAll(1, reply + "\r\n");
    } else if (method == "test/empty") {
      writeAll(1, "\n");
    } else if (method == "test/length") {
      writeAll(1, std::string(static_cast<std::size_t>(intParam(message, "bytes")), 'x') + "\n");
    } else if (method == "test/unended") {
      writeAll(1, reply);
      return 0;
    } else if (method == "test/two") {
      writeAll(1, reply + "\n" + reply + "\n");
    } else if (method == "test/hang") {
      continue;
    } else if (method == "test/linger") {
      const pid_t lingering = ::fork();
      if (lingering == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(intParam(message, "ms")));
        std::_Exit(0);
      }
      writeAll(1, reply + "\n");
      return lingering < 0 ? 4 : 0;
    } else if (method == "test/crash") {
      writeAll(1, reply + "\n");
      writeAll(2, "boom\n");
      return 3;
    } else {
      if (method == "test/slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(intParam(message, "ms")));
      } else if (method == "test/flood") {
        const std::string chunk(64 * 1024, 'e');
        for (std::int64_t i = 0; i < intParam(message, "mib") * 16; ++i) writeAll(2, chunk);
      }
      writeAll(1, reply + "\n");
    }
  }
  return 0;
}
