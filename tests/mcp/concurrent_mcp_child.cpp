// A stand-in for `vellix mcp` that serves its requests side by side, as the
// MCP server SDKs do: each request runs on a thread of its own and its reply
// line is written whole when it is done, so replies come out of order.
//   "initialize"      {"protocolVersion":"2025-06-18","pid":P,...}
//   "tools/call"      waits arguments.ms milliseconds, and with arguments.hold
//                     (a text) until a "test/release" of that name, then
//                     answers {"content":[],"line":LINE}; one that holds
//                     answers nothing once a notifications/cancelled names
//                     it, as the MCP server SDKs do, while one that only
//                     waits answers all the same, as a tool that finishes
//                     its work does; with
//                     params._meta.progressToken it first writes
//                     arguments.progress progress notifications with that
//                     token and arguments.tag as their "message"; then for
//                     each level in arguments.log a notifications/message
//                     at that level with arguments.tag as its "data"; then,
//                     with arguments.ask (a method), a request of its own
//                     with that method, params arguments.askParams (or {})
//                     and id "ask-ID" (ID the call's id as written), and
//                     waits for the response, which goes into the reply's
//                     result as "answer"
//   "test/release"    {"released":NAME}: lets the calls that hold params.name go
//   "test/hang"       nothing
//   "test/long"       a reply of params.bytes bytes
//   "test/deep"       a reply whose result is params.levels arrays, one in another
//   "test/surrogate"  a reply whose result is {"text":"a\ud800b"}, the escape of a
//                     lone surrogate as written
//   "test/cancels"    {"seen":[...]}: the requestIds of every
//                     notifications/cancelled read so far, as written
//   "test/lines"      {"seen":[...]}: every line read so far
// It declares the capabilities tools and logging.
//   anything else     {"line":LINE} after params.ms milliseconds
// With VELLIX_TEST_STRICT=1 in its environment it acts as a strict server:
// a second "initialize" gets an error, and so does every other request
// before "initialize" and "notifications/initialized" have both come.
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/write_all.h"

namespace json = boost::json;

namespace {

std::mutex outputLock;
std::mutex seenLock;
std::vector<std::string> linesSeen;
std::vector<std::string> cancelsSeen;
std::set<std::string> released;  // under seenLock
std::set<std::string> cancelled;  // requestIds as written, under seenLock
std::map<std::string, json::value> answers;  // by id as written, under seenLock
std::condition_variable releasesChanged;

void writeLine(const std::string& line) {
  const std::lock_guard<std::mutex> hold(outputLock);
  nv::test::writeAllOrExit(1, line + "\n", 1);
}

std::int64_t intAt(const json::object& object, const char* name) {
  const json::value* value = object.if_contains(name);
  return value != nullptr && value->is_int64() ? value->as_int64() : 0;
}

const json::object& objectAt(const json::object& object, const char* name) {
  static const json::object kEmpty;
  const json::value* value = object.if_contains(name);
  return value != nullptr && value->is_object() ? value->as_object() : kEmpty;
}

void sleepMs(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string textAt(const json::object& object, const char* name) {
  const json::value* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Waits until the calls that hold `name` are let go, or the call `id`
// (as written) is cancelled.
void holdUntilReleased(const std::string& name, const std::string& id) {
  std::unique_lock<std::mutex> hold(seenLock);
  releasesChanged.wait(hold, [&] { return released.count(name) > 0 || cancelled.count(id) > 0; });
}

// Writes a request of the child's own and waits for the response to it.
json::value ask(const json::value& callId, const json::object& arguments) {
  const std::string id = "ask-" + json::serialize(callId);
  const json::value* params = arguments.if_contains("askParams");
  writeLine(json::serialize(json::object{{"jsonrpc", "2.0"},
                                         {"id", id},
                                         {"method", arguments.at("ask")},
                                         {"params", params ? *params : json::object{}}}));
  const std::string written = json::serialize(json::value(id));
  std::unique_lock<std::mutex> hold(seenLock);
  releasesChanged.wait(hold, [&] { return answers.count(written) > 0; });
  return answers.at(written);
}

bool wasCancelled(const std::string& id) {
  const std::lock_guard<std::mutex> hold(seenLock);
  return cancelled.count(id) > 0;
}

std::string result(const json::value& id, json::value value) {
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}});
}

std::string error(const json::value& id, const std::string& message) {
  return json::serialize(json::object{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", -32600}, {"message", message}}}});
}

json::array copyOf(const std::vector<std::string>& texts) {
  const std::lock_guard<std::mutex> hold(seenLock);
  json::array out;
  for (const std::string& text : texts) out.emplace_back(text);
  return out;
}

void serve(json::object message, std::string line) {
  const json::value id = message.at("id");
  const std::string method(message.at("method").as_string());
  const json::object& params = objectAt(message, "params");
  if (method == "tools/call") {
    const json::object& arguments = objectAt(params, "arguments");
    if (const json::value* token = objectAt(params, "_meta").if_contains("progressToken")) {
      for (std::int64_t i = 1; i <= intAt(arguments, "progress"); ++i) {
        writeLine(json::serialize(json::object{
            {"jsonrpc", "2.0"},
            {"method", "notifications/progress"},
            {"params", json::object{{"progressToken", *token},
                                    {"progress", i},
                                    {"message", arguments.contains("tag") ? arguments.at("tag")
                                                                          : json::value()}}}}));
      }
    }
    if (const json::value* levels = arguments.if_contains("log"); levels && levels->is_array()) {
      for (const json::value& level : levels->as_array()) {
        writeLine(json::serialize(json::object{
            {"jsonrpc", "2.0"},
            {"method", "notifications/message"},
            {"params", json::object{{"level", level},
                                    {"logger", "double"},
                                    {"data", arguments.contains("tag") ? arguments.at("tag")
                                                                       : json::value()}}}}));
      }
    }
    json::value answer;
    if (arguments.contains("ask")) answer = ask(id, arguments);
    sleepMs(intAt(arguments, "ms"));
    if (const std::string name = textAt(arguments, "hold"); !name.empty()) {
      const std::string written = json::serialize(id);
      holdUntilReleased(name, written);
      if (wasCancelled(written)) return;
    }
    json::object done{{"content", json::array{}}, {"line", line}};
    if (arguments.contains("ask")) done["answer"] = std::move(answer);
    writeLine(result(id, std::move(done)));
  } else if (method == "test/release") {
    const std::string name = textAt(params, "name");
    {
      const std::lock_guard<std::mutex> hold(seenLock);
      released.insert(name);
    }
    releasesChanged.notify_all();
    writeLine(result(id, json::object{{"released", name}}));
  } else if (method == "test/hang") {
  } else if (method == "test/deep") {
    const auto levels = static_cast<std::size_t>(intAt(params, "levels"));
    writeLine(R"({"jsonrpc":"2.0","id":)" + json::serialize(id) + R"(,"result":)" +
              std::string(levels, '[') + std::string(levels, ']') + "}");
  } else if (method == "test/surrogate") {
    writeLine(R"({"jsonrpc":"2.0","id":)" + json::serialize(id) +
              R"(,"result":{"text":"a\ud800b"}})");
  } else if (method == "test/long") {
    writeLine(result(id, json::string(std::string(static_cast<std::size_t>(intAt(params, "bytes")), 'x'))));
  } else if (method == "test/cancels") {
    writeLine(result(id, json::object{{"seen", copyOf(cancelsSeen)}}));
  } else if (method == "test/lines") {
    writeLine(result(id, json::object{{"seen", copyOf(linesSeen)}}));
  } else {
    sleepMs(intAt(params, "ms"));
    writeLine(result(id, json::object{{"line", line}}));
  }
}

}  // namespace

int main() {
  const char* strictSetting = std::getenv("VELLIX_TEST_STRICT");
  const bool strict = strictSetting != nullptr && std::string(strictSetting) == "1";
  bool initialized = false;
  bool ready = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    {
      const std::lock_guard<std::mutex> hold(seenLock);
      linesSeen.push_back(line);
    }
    boost::system::error_code ec;
    json::value parsed = json::parse(line, ec);
    if (ec || !parsed.is_object()) continue;
    json::object& message = parsed.as_object();
    const json::value* method = message.if_contains("method");
    if (method == nullptr && message.contains("id")) {
      {
        const std::lock_guard<std::mutex> hold(seenLock);
        answers[json::serialize(message.at("id"))] = message;
      }
      releasesChanged.notify_all();
      continue;
    }
    if (method == nullptr || !method->is_string()) continue;
    if (!message.contains("id")) {
      if (*method == "notifications/initialized") ready = initialized;
      if (*method == "notifications/cancelled") {
        const std::string requestId = json::serialize(objectAt(message, "params").at("requestId"));
        {
          const std::lock_guard<std::mutex> hold(seenLock);
          cancelsSeen.push_back(requestId);
          cancelled.insert(requestId);
        }
        releasesChanged.notify_all();
      }
      continue;
    }
    const json::value id = message.at("id");
    if (*method == "initialize") {
      if (strict && initialized) {
        writeLine(error(id, "initialize: already initialized"));
        continue;
      }
      initialized = true;
      writeLine(result(id, json::object{{"protocolVersion", "2025-06-18"},
                                        {"capabilities", json::object{{"tools", json::object{}},
                                                                      {"logging", json::object{}}}},
                                        {"serverInfo", json::object{{"name", "double"}}},
                                        {"pid", ::getpid()}}));
      continue;
    }
    if (strict && !ready) {
      writeLine(error(id, "not initialized"));
      continue;
    }
    std::thread(serve, std::move(message), line).detach();
  }
  // Let the replies under way go out before the process ends.
  sleepMs(200);
  return 0;
}
