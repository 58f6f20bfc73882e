// decodeRecord with the records of "/api/cli" and "/api/mkdir", against the
// body rules restated over Boost.JSON's tree: names match without regard to
// ASCII case, the last match in text order wins, null leaves a field alone,
// any matching member of the wrong kind fails the whole body.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "boost_json.h"
#include "check.h"
#include "json/json_in.h"

namespace {

bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The fields of both records, each starting from a value no body can give
// by omission, so that "left alone" shows.
struct Record {
  std::vector<std::string> args = {"untouched"};
  std::int64_t timeoutSeconds = -7;
  std::string path = "untouched";
};

// Binds one member's value the way the rules say; false for a wrong kind.
bool bindExpected(std::string_view field, const boost::json::value& value, Record& record) {
  if (value.is_null()) return true;
  if (field == "args") {
    if (!value.is_array()) return false;
    std::vector<std::string> texts;
    for (const auto& item : value.get_array()) {
      if (item.is_null()) {
        texts.emplace_back();
      } else if (item.is_string()) {
        texts.emplace_back(item.get_string());
      } else {
        return false;
      }
    }
    record.args = std::move(texts);
    return true;
  }
  if (field == "timeoutSeconds") {
    if (!value.is_int64()) return false;
    record.timeoutSeconds = value.get_int64();
    return true;
  }
  if (!value.is_string()) return false;
  record.path = std::string(value.get_string());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool cliRecord = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  Record decoded;
  std::vector<nv::JsonField> fields;
  if (cliRecord) {
    fields = {{"args", &decoded.args}, {"timeoutSeconds", &decoded.timeoutSeconds}};
  } else {
    fields = {{"path", &decoded.path}};
  }
  const auto result = nv::decodeRecord(body, fields);

  const auto tree = nv::fuzz::parseWithBoost(body.empty() ? std::string_view("{}") : body);
  if (!tree) {
    NV_FUZZ_CHECK(!result, body);
    return 0;
  }
  // Boost.JSON folds repeated names, so it can only judge bodies without them.
  const auto ownTree = nv::parseJson(body.empty() ? std::string_view("{}") : body);
  NV_FUZZ_CHECK(ownTree.has_value(), body);
  if (nv::fuzz::memberCount(*ownTree) != nv::fuzz::memberCount(*tree)) return 0;

  Record expected;
  bool wellTyped = tree->is_null() || tree->is_object();
  if (const auto* object = tree->if_object()) {
    for (const auto& member : *object) {
      for (const nv::JsonField& field : fields) {
        if (!sameIgnoringAsciiCase(member.key(), field.name)) continue;
        wellTyped = bindExpected(field.name, member.value(), expected) && wellTyped;
        break;
      }
    }
  }
  NV_FUZZ_CHECK(result.has_value() == wellTyped, body);
  if (result) {
    NV_FUZZ_CHECK(decoded.args == expected.args, body);
    NV_FUZZ_CHECK(decoded.timeoutSeconds == expected.timeoutSeconds, body);
    NV_FUZZ_CHECK(decoded.path == expected.path, body);
  }
  return 0;
}
