#include "tool/xml.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/utf8.h"
#include "tool/failure.h"

namespace vlite {
namespace {

// A parsed tree costs some 40 to 64 bytes per element, attribute and piece
// of text, so a part of empty elements takes more than ten times its size.
// Every tree the parser builds is allocated here, and all trees alive at
// once may hold at most kMaxTreeBytes; beyond that the parser fails the
// part as out of memory.
constexpr std::size_t kMaxTreeBytes = 96u << 20;
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);
std::atomic<std::size_t> treeBytes{0};

void* allocateTree(std::size_t size) {
  if (size > kMaxTreeBytes || treeBytes.fetch_add(size) + size > kMaxTreeBytes) {
    treeBytes.fetch_sub(size);
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(kBlockHeader + size));
  if (block == nullptr) {
    treeBytes.fetch_sub(size);
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + kBlockHeader;
}

void deallocateTree(void* pointer) {
  if (pointer == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  treeBytes.fetch_sub(size);
  std::free(block);
}

// Installed before main() runs and before anything can have parsed, as the
// parser requires: memory must be freed by the functions that allocated it.
[[maybe_unused]] const bool treeBudgetInstalled = [] {
  pugi::set_memory_management_functions(allocateTree, deallocateTree);
  return true;
}();

// The readers walk a tree by recursion, one stack frame per level, so a part
// nested deeper than any real document is refused before they see it. The
// walk itself does not recurse.
constexpr int kMaxDepth = 256;

struct DepthCheck : pugi::xml_tree_walker {
  bool for_each(pugi::xml_node&) override { return depth() < kMaxDepth; }
};

}  // namespace

Result<void> loadPart(pugi::xml_document& doc, const Package& package, std::string_view partName) {
  auto data = package.data(partName);
  if (!data) return data.error();
  const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(data->data(), data->size(), options, pugi::encoding_auto);
  if (parsed.status == pugi::status_out_of_memory) {
    return fail("part " + std::string(partName) +
                " has too many elements to open: its parsed form would pass " +
                std::to_string(kMaxTreeBytes >> 20) + " MiB");
  }
  const std::string prefix = "part " + std::string(partName) + " is not well-formed XML: ";
  if (!parsed) {
    return fail(prefix + parsed.description() + " at offset " + std::to_string(parsed.offset));
  }
  // The parser accepts fragments; a document has one root and no loose text.
  int roots = 0;
  for (pugi::xml_node child : doc.children()) {
    if (child.type() == pugi::node_element) ++roots;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      if (std::string_view(child.value()).find_first_not_of(" \t\r\n") != std::string_view::npos) {
        return fail(prefix + "text outside the root element");
      }
    }
  }
  if (roots != 1) return fail(prefix + "expected exactly one root element");
  if (DepthCheck check; !doc.traverse(check)) {
    return fail("part " + std::string(partName) + " nests elements more than " +
                std::to_string(kMaxDepth) + " deep");
  }
  return {};
}

std::string_view localName(const char* qualifiedName) {
  const char* colon = std::strchr(qualifiedName, ':');
  return colon == nullptr ? std::string_view(qualifiedName) : std::string_view(colon + 1);
}

pugi::xml_node childNamed(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name) return child;
  }
  return {};
}

std::vector<pugi::xml_node> childrenNamed(pugi::xml_node parent, std::string_view name) {
  std::vector<pugi::xml_node> found;
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name)
      found.push_back(child);
  }
  return found;
}

std::string_view prefixedAttribute(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute attribute : node.attributes()) {
    const char* qualified = attribute.name();
    if (std::strchr(qualified, ':') != nullptr && localName(qualified) == name) {
      return attribute.value();
    }
  }
  return {};
}

std::string textOf(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

std::string toXml(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(out).str();
}

bool isXmlText(std::string_view text) {
  while (!text.empty()) {
    const nv::Utf8Rune rune = nv::decodeUtf8(text);
    if (rune.length == 0) return false;
    const char32_t c = rune.code;
    if (c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    text.remove_prefix(rune.length);
  }
  return true;
}

}  // namespace vlite
