// What the black-box tests of "/mcp" share: the real service with the
// stand-in MCP child (fake_mcp_child.cpp) as its tool, and the messages and
// replies they exchange.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {

namespace json = boost::json;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::size_t kMiB = std::size_t{1} << 20;

inline std::string request(const std::string& id, const std::string& method,
                    const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params +
         "}";
}

inline std::string errorReply(int code, const std::string& message, const std::string& id = "null") {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// What the stand-in child says about the line it got.
struct Echo {
  json::value id;
  std::string line;
  std::int64_t pid = 0;
  std::int64_t seen = 0;
};

inline Echo echoOf(const Response& response) {
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), kJsonType);
  boost::system::error_code ec;
  json::value reply = json::parse(response.body, ec);
  if (ec || !reply.is_object() || !reply.as_object().contains("result")) {
    ADD_FAILURE() << "not an echo: " << response.body;
    return {};
  }
  const json::object& result = reply.at("result").as_object();
  return Echo{reply.at("id"), std::string(result.at("line").as_string()),
              result.at("pid").as_int64(), result.at("seen").as_int64()};
}

// `body` as the child reads it: its "id" and its progress token, if it has
// one, are the gateway's own, as the child `line` shows them.
inline json::value asCarried(const std::string& body, const std::string& line) {
  json::value sent = json::parse(body);
  const json::value seen = json::parse(line);
  sent.as_object()["id"] = seen.at("id");
  boost::system::error_code absent;
  if (const json::value* token = seen.find_pointer("/params/_meta/progressToken", absent)) {
    sent.at("params").at("_meta").as_object()["progressToken"] = *token;
  }
  return sent;
}

class McpEndpoint : public ::testing::Test {
 protected:
  // Starts the service with the stand-in child as vellixBin, unless `env`
  // names another.
  void start(EnvMap env = {}) {
    env.emplace("VELLIX_HOME_ROOT", home_.path());
    env.emplace("VELLIX_BIN", NV_FAKE_MCP_CHILD);
    server_ = std::make_unique<ServerProcess>(std::move(env));
    ASSERT_TRUE(server_->waitReady());
  }

  Response post(const std::string& body, const std::string& target = "/mcp",
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return fetch(server_->port(), "POST", target, body, headers);
  }

  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace nv::test
