#include "http/health.h"

#include <boost/json/object.hpp>

#include "http/reply.h"

namespace nv {

Reply handleHealth(const Settings& settings) {
  return writeJSON(200, boost::json::object{{"ok", true},
                                            {"service", "nubora-vellix"},
                                            {"homeRoot", settings.homeRoot},
                                            {"mcp", "/mcp"},
                                            {"vellix", settings.vellixBin}});
}

}  // namespace nv
