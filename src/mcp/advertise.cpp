/*
 * Turns the JSON text of the child's initialize result into what clients are told. The text is
 * parsed anew on each call through keptObject, so nothing is cached, and a text that is no object
 * comes back as an error, or as false from offersLogging. The initialize answer edits the child's
 * own result and keeps its other members, while the discover answer is built afresh and takes just
 * the capabilities and instructions from it. Both pass the capabilities through
 * deliveredCapabilities, which works on a copy.
 */
#include "mcp/advertise.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "json/json_out.h"
#include "mcp/era.h"

namespace nv {

namespace {

constexpr std::string_view kServerInfo =
    R"({"name":"nubora-vellix","version":")" NV_SERVICE_VERSION R"("})";

// The error_code overload reports malformed text instead of throwing, so bad JSON and a non-object
// value fail alike.
Result<boost::json::object> keptObject(std::string_view kept) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(kept, ec);
  if (ec || !value.is_object()) return fail(ErrorKind::toolFailure, "vellix mcp initialize result is no object");
  return std::move(value.as_object());
}

// A result without "capabilities" gives an empty object, so both answers carry the member either
// way.
boost::json::value capabilitiesOf(const boost::json::object& kept) {
  const boost::json::value* capabilities = kept.if_contains("capabilities");
  return capabilities ? deliveredCapabilities(*capabilities) : boost::json::object();
}

}  // namespace

std::string_view gatewayServerInfo() { return kServerInfo; }

boost::json::object deliveredCapabilities(const boost::json::value& childCapabilities) {
  if (!childCapabilities.is_object()) return {};
  boost::json::object delivered = childCapabilities.as_object();
  delivered.erase("tasks");
  for (auto& [name, capability] : delivered) {
    if (!capability.is_object()) continue;
    boost::json::object& settings = capability.as_object();
    if (name == "resources") settings.erase("subscribe");
    // Only a "listChanged" that is there is set, so no capability gains a member the child did not
    // declare: {"prompts":{}} stays as it is.
    if (settings.contains("listChanged")) settings["listChanged"] = false;
  }
  return delivered;
}

bool offersLogging(std::string_view kept) {
  auto result = keptObject(kept);
  if (!result) return false;
  const boost::json::value* capabilities = result->if_contains("capabilities");
  return capabilities && capabilities->is_object() && capabilities->as_object().contains("logging");
}

Result<std::string> initializeResultFor(std::string_view kept, std::string_view version) {
  auto result = keptObject(kept);
  if (!result) return result.error();
  (*result)["protocolVersion"] = version;
  (*result)["capabilities"] = capabilitiesOf(*result);
  return encodeJson(*result);
}

Result<std::string> discoverResultFrom(std::string_view kept) {
  auto child = keptObject(kept);
  if (!child) return child.error();
  boost::json::array versions;
  for (std::string_view version : kServedMCPVersions) versions.emplace_back(version);
  boost::json::object result{
      {"resultType", "complete"},
      {"supportedVersions", std::move(versions)},
      {"capabilities", capabilitiesOf(*child)},
      {"_meta", {{"io.modelcontextprotocol/serverInfo", boost::json::parse(kServerInfo)}}},
      {"ttlMs", 0},
      {"cacheScope", "private"},
  };
  if (const boost::json::value* instructions = child->if_contains("instructions");
      instructions && instructions->is_string()) {
    result["instructions"] = *instructions;
  }
  return encodeJson(result);
}

}  // namespace nv
