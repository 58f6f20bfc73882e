// XML helpers for package parts.
//
// Office documents bind their vocabularies to prefixes that producers choose
// freely ("w:p" in one file, "p" with a default namespace in another), so the
// readers here match elements and attributes by local name and never by a
// fixed prefix.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tool/package.h"

namespace vlite {

// Parses the part `partName` of `package` into `doc`, keeping white space in
// text and the XML declaration so that a changed part is written back
// faithfully. Fails as Package::data does, with "part NAME is not well-formed
// XML: reason", or with "part NAME has too many elements to open" when the
// trees of all documents alive at once would pass 96 MiB: linking this
// module makes every parse in the process count against that budget. A
// well-formed part has exactly one root element.
Result<void> loadPart(pugi::xml_document& doc, const Package& package, std::string_view partName);

// The part of an element or attribute name after its prefix ("body" for
// "w:body"). The view is valid as long as the node.
std::string_view localName(const char* qualifiedName);

// The first child element of `parent` whose local name is `name`; an empty
// node when there is none.
pugi::xml_node childNamed(pugi::xml_node parent, std::string_view name);

// The child elements of `parent` whose local name is `name`, in order.
std::vector<pugi::xml_node> childrenNamed(pugi::xml_node parent, std::string_view name);

// The value of the first attribute whose local name is `name` and that has a
// prefix, such as "r:id"; empty when there is none. Unprefixed attributes are
// skipped because "id" without a prefix means something else in several
// vocabularies.
std::string_view prefixedAttribute(pugi::xml_node node, std::string_view name);

// The character data directly inside `node` (text and CDATA children).
std::string textOf(pugi::xml_node node);

// The document as compact XML text, its declaration kept as parsed.
std::string toXml(const pugi::xml_document& doc);

// Whether `text` is valid UTF-8 made only of characters that XML 1.0 allows
// (no control characters other than tab, line feed and carriage return).
bool isXmlText(std::string_view text);

}  // namespace vlite
