// The log of what the MCP child writes that reaches no client: a line for
// each such message, in short and capped (base/capped_log.h), so that a
// child which writes without end cannot flood the log.
#pragma once

#include <string>
#include <string_view>

#include "base/capped_log.h"

namespace nv {

// Logs "vellix mcp: WHAT" for each note, and "vellix mcp: N more dropped
// lines went unlogged" past the cap.
class StrayLog : public CappedLog {
 public:
  StrayLog() : CappedLog("vellix mcp: ", "dropped lines") {}
};

// `method` as a log line shows it: JSON-quoted (so control characters are
// escaped), its first 64 bytes only.
std::string loggedMethod(std::string_view method);

}  // namespace nv
