// A stand-in for `vellix mcp` in the MCP tests: reads one JSON message per
// line on standard input and answers requests on standard output. Each
// request's "method" selects how it answers, so one child serves a whole
// scenario:
//   anything else    {"id":ID,"jsonrpc":"2.0","result":{"line":LINE,"pid":P,"seen":N}}
//                    where LINE is the line as received and N counts lines read
//   "initialize"     that result with the capabilities of a child that
//                    offers everything (logging, subscriptions, list
//                    changes, tasks) and "instructions"
//   "test/missing"   an error -32601, as for a method the child does not know
//   "test/crlf"      that reply ended by "\r\n"
//   "test/length"    {"id":ID,"jsonrpc":"2.0","result":"xx..."} padded to
//                    params.bytes bytes, then "\n"
//   "test/unended"   the reply without a line feed, then exit status 0
//   "test/two"       two lines in one write
//   "test/hang"      nothing; keeps reading
//   "test/freeze"    nothing, and nothing to any request after it; keeps reading
//   "test/crash"     the reply, then "boom\n" on standard error and exit status 3
//   "test/slow"      the reply after params.ms milliseconds
//   "test/flood"     params.mib MiB on standard error, then the reply
//   "test/linger"    leaves a process that holds all three standard streams
//                    for params.ms milliseconds, then the reply and exit
//                    status 0
// Lines without "id" (notifications) get no answer, nor do lines without
// "method" (answers to the child's own requests). With VELLIX_TEST_EXIT_IF
// naming a file that exists, it reads nothing: it writes "boom" on
// standard error and exits with status 3, as a tool that crashes at its
// start.
//
// Whatever the method, these params make the child write more first:
//   "before"         an array of texts, each written as a line, with "$ID"
//                    standing for the request's id and "$TOKEN" for its
//                    params._meta.progressToken, as the child got them
//   "flood"          that many stray lines: notifications, replies to other
//                    ids, lines that are no JSON and, every
//                    params.requestEvery lines (if not 0), a request of the
//                    child's own
//   "ask"            a request of the child's own with that method and id
//                    "ask-1"; the next line read is put in the reply's result
//                    as "answer"
// and a tool call whose params.arguments hold "holdMs" first marks its
// params.arguments.file as written for that long (support/writer_mark.h).
// At the end of its input it writes "eof" to the file FAKE_MCP_EOF_FILE
// names, if set, and exits with status 0.
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "support/write_all.h"
#include "support/writer_mark.h"

namespace json = boost::json;

namespace {

void writeAll(int fd, const std::string& bytes) { nv::test::writeAllOrExit(fd, bytes, 1); }

const json::value* param(const json::object& message, const char* name) {
  const json::value* params = message.if_contains("params");
  if (params == nullptr || !params->is_object()) return nullptr;
  return params->as_object().if_contains(name);
}

std::int64_t intParam(const json::object& message, const char* name) {
  const json::value* value = param(message, name);
  return value != nullptr && value->is_int64() ? value->as_int64() : 0;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void writeFlood(std::int64_t lines, std::int64_t requestEvery) {
  std::string batch;
  for (std::int64_t i = 1; i <= lines; ++i) {
    const std::string n = std::to_string(i);
    if (requestEvery > 0 && i % requestEvery == 0) {
      batch += R"({"jsonrpc":"2.0","id":"flood-)" + n + R"(","method":"sampling/createMessage"})";
    } else if (i % 3 == 0) {
      batch += R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":)" + n + "}}";
    } else if (i % 3 == 1) {
      // Negative: no request of the gateway's ever has that id.
      batch += R"({"jsonrpc":"2.0","id":-)" + n + R"(,"result":{}})";
    } else {
      batch += "stray " + n;
    }
    batch += '\n';
    if (batch.size() > 64 * 1024) {
      writeAll(1, batch);
      batch.clear();
    }
  }
  writeAll(1, batch);
}

}  // namespace

int main() {
  if (const char* exitIf = std::getenv("VELLIX_TEST_EXIT_IF");
      exitIf != nullptr && ::access(exitIf, F_OK) == 0) {
    writeAll(2, "boom\n");
    return 3;
  }
  std::string line;
  std::int64_t seen = 0;
  bool frozen = false;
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
    const json::value* methodValue = message.if_contains("method");
    if (id == nullptr || methodValue == nullptr) continue;
    const std::string method =
        methodValue->is_string() ? std::string(methodValue->as_string()) : "";
    frozen = frozen || method == "test/freeze";
    if (frozen) continue;

    if (const json::value* before = param(message, "before"); before && before->is_array()) {
      const json::value* meta = param(message, "_meta");
      const json::value* token =
          meta && meta->is_object() ? meta->as_object().if_contains("progressToken") : nullptr;
      for (const json::value& text : before->as_array()) {
        if (!text.is_string()) continue;
        std::string out(text.as_string());
        replaceAll(out, "$ID", json::serialize(*id));
        replaceAll(out, "$TOKEN", token ? json::serialize(*token) : "null");
        writeAll(1, out + "\n");
      }
    }
    writeFlood(intParam(message, "flood"), intParam(message, "requestEvery"));
    if (const json::value* arguments = param(message, "arguments"); arguments && arguments->is_object()) {
      const json::value* file = arguments->as_object().if_contains("file");
      const json::value* holdMs = arguments->as_object().if_contains("holdMs");
      if (file && file->is_string() && holdMs && holdMs->is_int64()) {
        nv::test::holdAsWriter(std::string(file->as_string()), static_cast<long>(holdMs->as_int64()));
      }
    }
    json::object result{{"line", line}, {"pid", ::getpid()}, {"seen", seen}};
    if (method == "initialize") {
      result["capabilities"] = json::parse(
          R"({"logging":{},"tasks":{"list":{}},"tools":{"listChanged":true},)"
          R"("resources":{"subscribe":true,"listChanged":true},"prompts":{"listChanged":true}})");
      result["instructions"] = "edit documents with the vellix tool";
    }
    if (const json::value* ask = param(message, "ask"); ask && ask->is_string()) {
      writeAll(1, json::serialize(json::object{
                      {"jsonrpc", "2.0"}, {"id", "ask-1"}, {"method", ask->as_string()}}) +
                      "\n");
      std::string answer;
      if (!std::getline(std::cin, answer)) return 5;
      ++seen;
      result["answer"] = answer;
    }

    const std::string reply =
        json::serialize(json::object{{"id", *id}, {"jsonrpc", "2.0"}, {"result", result}});
    if (method == "test/missing") {
      writeAll(1, json::serialize(json::object{
                      {"id", *id},
                      {"jsonrpc", "2.0"},
                      {"error", json::object{{"code", -32601}, {"message", "no such method"}}}}) +
                      "\n");
    } else if (method == "test/crlf") {
      writeAll(1, reply + "\r\n");
    } else if (method == "test/length") {
      const std::string head = json::serialize(json::object{{"id", *id}, {"jsonrpc", "2.0"}});
      // {"id":ID,"jsonrpc":"2.0","result":"..."}: the head less its "}",
      // the 11 bytes of ,"result":", the padding and the 2 bytes of "}.
      const auto bytes = static_cast<std::size_t>(intParam(message, "bytes"));
      const std::size_t fixed = head.size() - 1 + 11 + 2;
      writeAll(1, head.substr(0, head.size() - 1) + R"(,"result":")" +
                      std::string(bytes > fixed ? bytes - fixed : 0, 'x') + "\"}\n");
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
  if (const char* mark = std::getenv("FAKE_MCP_EOF_FILE")) std::ofstream(mark) << "eof\n";
  return 0;
}
