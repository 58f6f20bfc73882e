/*
 * Cuts the name before quoting it, so escapes can lengthen the result and "..." follows the
 * closing quote.
 */
#include "mcp/stray_log.h"

#include "json/json_out.h"

namespace nv {

std::string loggedMethod(std::string_view method) {
  constexpr std::size_t kShown = 64;
  std::string quoted;
  appendJsonString(quoted, method.substr(0, kShown));
  if (method.size() > kShown) quoted += "...";
  return quoted;
}

}  // namespace nv
