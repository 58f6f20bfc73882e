/*
 * Encodes a fixed description of the service from its settings, which the handler sends unchanged
 * with status 200.
 */
#include "http/health.h"

#include <boost/json/object.hpp>

#include "json/json_out.h"
#include "http/reply.h"

namespace nv {

std::string encodeHealth(const Settings& settings) {
  // encodeJson sorts the keys, so the order written here does not show in the body.
  return encodeJson(boost::json::object{{"ok", true},
                                        {"service", "nubora-vellix"},
                                        {"homeRoot", settings.homeRoot},
                                        {"mcp", "/mcp"},
                                        {"vellix", settings.vellixBin}});
}

Reply handleHealth(const std::string& body) { return writeEncodedJSON(200, body); }

}  // namespace nv
