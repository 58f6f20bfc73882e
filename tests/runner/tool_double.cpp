#include "tool_double.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace nv::test {

std::string fakeVellixPath() { return FAKE_VELLIX_BINARY; }

EnvMap doubleEnv(const TempDir& home, EnvMap extra) {
  EnvMap env{{"VELLIX_HOME_ROOT", home.path()}, {"VELLIX_BIN", fakeVellixPath()}};
  for (auto& [name, value] : extra) env[name] = value;
  return env;
}

std::string cliBody(const std::vector<std::string>& args,
                    std::optional<std::int64_t> timeoutSeconds) {
  boost::json::object body;
  boost::json::array list;
  for (const auto& a : args) list.emplace_back(a);
  body["args"] = std::move(list);
  if (timeoutSeconds) body["timeoutSeconds"] = *timeoutSeconds;
  return boost::json::serialize(body);
}

Response runCli(unsigned short port, const std::vector<std::string>& args,
                std::optional<std::int64_t> timeoutSeconds) {
  return fetch(port, "POST", "/api/cli", cliBody(args, timeoutSeconds));
}

ParsedResult parseResult(const Response& response) {
  ParsedResult parsed;
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(response.body, ec);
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

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool processExists(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::vector<std::string> openDescriptors(pid_t pid) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::pair<int, std::string>> found;
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return {};
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target);
    found.emplace_back(std::atoi(entry->d_name),
                       std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  std::vector<std::string> described;
  for (const auto& [fd, target] : found) described.push_back(std::to_string(fd) + " " + target);
  return described;
}

std::vector<std::string> idleDescriptors(pid_t pid) {
  std::vector<std::string> described;
  const bool idle = eventually([&] {
    described = openDescriptors(pid);
    return std::count_if(described.begin(), described.end(), [](const std::string& d) {
             return d.find(" socket:") != std::string::npos;
           }) == 1;
  });
  EXPECT_TRUE(idle) << "connections stay open: " << ::testing::PrintToString(described);
  return described;
}

pid_t readPidFile(const TempDir& home, const std::string& name) {
  std::ifstream file(home.path() + "/" + name);
  pid_t pid = -1;
  file >> pid;
  return pid;
}

}  // namespace nv::test
