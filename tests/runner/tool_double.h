// Black-box tests of the tool runner and the endpoints that use it: the
// service started with the test double of the tool (fake_vellix.cpp) and a
// temporary home root, and helpers to run it through "/api/cli".
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process_holdings.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nv::test {

// The built test double.
std::string fakeVellixPath();

// Settings for a service whose home root is `home` and whose tool is the
// double, plus `extra` (which may replace either).
EnvMap doubleEnv(const TempDir& home, EnvMap extra = {});

// {"args":[...]} with "timeoutSeconds" when given.
std::string cliBody(const std::vector<std::string>& args,
                    std::optional<std::int64_t> timeoutSeconds = std::nullopt);

// POST "/api/cli" with cliBody(args, timeoutSeconds).
Response runCli(unsigned short port, const std::vector<std::string>& args,
                std::optional<std::int64_t> timeoutSeconds = std::nullopt);

// What the service holds once it has run the tool once and gone idle: the
// baseline for the checks that it leaks nothing. Adds a test failure when
// the warm-up run fails.
Holdings warmBaseline(const ServerProcess& server);

// The cliResult body parsed; fails the test when it is not one.
struct ParsedResult {
  bool ok = false;
  std::int64_t exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
};
ParsedResult parseResult(const Response& response);

// The rest of each line of `text` that begins with `prefix`, in order.
std::vector<std::string> linesWith(const std::string& text, const std::string& prefix);

// Whether process `pid` exists, a zombie included.
bool processExists(pid_t pid);

// The process id that the double wrote to home/name, or -1.
pid_t readPidFile(const TempDir& home, const std::string& name);

}  // namespace nv::test
