#include "tool_double.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>

namespace nv::test {

std::string fakeVellixPath() { return FAKE_VELLIX_BINARY; }

EnvMap doubleEnv(const TempDir& home, EnvMap extra) {
  EnvMap env{{"VELLIX_HOME_ROOT", home.path()}, {"VELLIX_BIN", fakeVellixPath()}};
  // Assigns rather than inserts, since insert would keep the two defaults when `extra` names them.
  for (auto& [name, value] : extra) env[name] = value;
  return env;
}

std::string cliBody(const std::vector<std::string>& args,
                    std::optional<std::int64_t> timeoutSeconds) {
  boost::json::object body;
  boost::json::array list;
  for (const auto& a : args) list.emplace_back(a);
  body["args"] = std::move(list);
  // Tests presence, not value: a limit of 0 is sent, and only an absent one omits the key.
  if (timeoutSeconds) body["timeoutSeconds"] = *timeoutSeconds;
  return boost::json::serialize(body);
}

Response runCli(unsigned short port, const std::vector<std::string>& args,
                std::optional<std::int64_t> timeoutSeconds) {
  return fetch(port, "POST", "/api/cli", cliBody(args, timeoutSeconds));
}

Holdings warmBaseline(const ServerProcess& server) {
  EXPECT_EQ(runCli(server.port(), {"view", "out:warm"}).status, 200u);
  idleDescriptors(server.pid());
  return holdingsOf(server.pid());
}

ParsedResult parseResult(const Response& response) {
  ParsedResult parsed;
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(response.body, ec);
  // An error reply is valid JSON but has no exitCode. It is caught here, before at() would throw,
  // and the caller gets the default values.
  if (ec || !value.is_object() || !value.as_object().contains("exitCode")) {
    ADD_FAILURE() << "not a cliResult: " << response.body;
    return parsed;
  }
  const auto& object = value.as_object();
  parsed.ok = object.at("ok").as_bool();
  parsed.exitCode = object.at("exitCode").as_int64();
  parsed.stdoutText = std::string(object.at("stdout").as_string());
  parsed.stderrText = std::string(object.at("stderr").as_string());
  return parsed;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

bool processExists(pid_t pid) {
  struct stat st {};
  // The /proc entry stays until the parent has collected the process, which is why a zombie
  // counts.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

pid_t readPidFile(const TempDir& home, const std::string& name) {
  std::ifstream file(home.path() + "/" + name);
  pid_t pid = -1;
  // A missing or still empty file leaves -1, while text that is no number gives 0, so callers wait
  // for a value above 0.
  file >> pid;
  return pid;
}

}  // namespace nv::test
