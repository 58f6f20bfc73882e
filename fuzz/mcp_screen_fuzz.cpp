// MCP screening: a message that passes never carries a "tools/call" whose
// effective command is "mcp", "install" or "config", nor a text under "file"
// that the tool, which reads it as it stands relative to the home root, would
// resolve outside the home root, nor any other argument text (but the
// command's) that would let the tool open a path outside it. All are worked
// out afresh from Boost.JSON's tree of the same body.
#include <cstdint>
#include <string>
#include <vector>

#include "boost_json.h"
#include "check.h"
#include "home_roots.h"
#include "mcp/message.h"
#include "mcp/screen.h"
#include "oracle.h"

namespace {

const boost::json::value* memberOf(const boost::json::value* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->get_object().if_contains(name);
}

std::string_view textOf(const boost::json::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string())
                                                : std::string_view();
}

void collectTexts(const boost::json::value& value, std::vector<std::string_view>& texts) {
  if (value.is_string()) texts.push_back(value.get_string());
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) collectTexts(item, texts);
  }
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) collectTexts(member.value(), texts);
  }
}

void checkPassed(const boost::json::value& message, const std::string& home,
                 std::string_view body) {
  if (textOf(memberOf(&message, "method")) != "tools/call") return;
  const auto* params = memberOf(&message, "params");
  const auto* arguments = memberOf(params, "arguments");

  std::string_view command = textOf(memberOf(params, "name"));
  if (command == "vellix" && memberOf(arguments, "command") != nullptr &&
      memberOf(arguments, "command")->is_string()) {
    command = textOf(memberOf(arguments, "command"));
  }
  NV_FUZZ_CHECK(command != "mcp" && command != "install" && command != "config", body);

  if (arguments == nullptr || !arguments->is_object()) return;
  for (const auto& argument : arguments->get_object()) {
    if (argument.key() == "command" && argument.value().is_string()) continue;
    std::vector<std::string_view> texts;
    collectTexts(argument.value(), texts);
    for (std::string_view text : texts) {
      if (argument.key() != "file") {
        NV_FUZZ_CHECK(nv::fuzz::argumentStaysInside(text, home), body);
        continue;
      }
      const std::string asToolReadsIt =
          text.starts_with('/') ? std::string(text) : home + "/" + std::string(text);
      NV_FUZZ_CHECK(nv::fuzz::resolvesWithin(asToolReadsIt, home), body);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = nv::readMCPMessage(body);
  if (!read) return 0;
  const nv::JsonNode* message = &read->tree;
  (void)nv::isMCPNotification(*message);

  const auto tree = nv::fuzz::parseWithBoost(body);
  NV_FUZZ_CHECK(tree.has_value(), body);
  // Screening refuses repeated names, so Boost.JSON folded none.
  NV_FUZZ_CHECK(nv::fuzz::memberCount(*message) == nv::fuzz::memberCount(*tree), body);

  for (const std::string& home : nv::fuzz::kHomeRoots) {
    if (nv::validateMCPRequest(*message, home)) checkPassed(*tree, home, body);
  }
  return 0;
}
