/*
 * Works out which office format a package holds and hands reading, changing and checking to the
 * code for that format. openDocument reads the package and follows its relationships to the main
 * part, and the Document it returns carries what readContent and appendParagraph need. Those calls
 * stop at the first error, whereas validatePackage gathers problems in a list and goes on where it
 * can. Some tables are indexed by the numeric value of DocType, so their row order matters.
 */
#include "tool/document.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "tool/failure.h"
#include "tool/formats.h"
#include "tool/xml.h"

namespace vlite {
namespace {

struct TypeInfo {
  DocType type;
  std::string_view name;
  std::string_view mainContentType;
};

// typeName indexes this table by the enum value, so the rows must keep the order of DocType.
// parseType and identify search it instead.
constexpr std::array<TypeInfo, 3> kTypes{{
    {DocType::docx, "docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
    {DocType::xlsx, "xlsx",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
    {DocType::pptx, "pptx",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"},
}};

struct MainPart {
  std::string name;
  DocType type;
};

// Follows the package's officeDocument relationship to the main part and
// tells the document's type from that part's content type.
Result<MainPart> identify(const Package& package) {
  if (!package.contains("_rels/.rels")) return fail("missing part _rels/.rels");
  auto relationships = relationshipsOf(package, "");
  if (!relationships) return relationships.error();
  // The first internal match wins. External relationships are passed over because their targets
  // lie outside the package and could not be looked up in it.
  const auto main = std::find_if(relationships->begin(), relationships->end(), [](const auto& r) {
    return r.kind == "officeDocument" && !r.external;
  });
  if (main == relationships->end()) return fail("no officeDocument relationship in _rels/.rels");
  if (!package.contains(main->target)) return fail("missing part " + main->target);
  auto contentType = contentTypeOf(package, main->target);
  if (!contentType) return contentType.error();
  for (const TypeInfo& info : kTypes) {
    // An exact comparison, so the main part of a template or macro-enabled document does not match
    // and ends in the error below.
    if (*contentType == info.mainContentType) return MainPart{main->target, info.type};
  }
  return fail("main part " + main->target + " has content type \"" + *contentType +
              "\", not that of a docx, xlsx or pptx document");
}

// The part whose relationships `relsPart` holds: the reverse of
// relationshipsPartOf. Empty for the package's own relationships.
std::string sourceOfRelationships(std::string_view relsPart) {
  // Needs a name that isRelationshipsPart accepts; without the marker the offsets below would be
  // meaningless. "word/_rels/document.xml.rels" splits into "word/" and "document.xml.rels" and
  // gives "word/document.xml".
  const std::size_t marker = relsPart.rfind("_rels/");
  const std::string_view folder = relsPart.substr(0, marker);
  std::string_view file = relsPart.substr(marker + 6);
  file.remove_suffix(5);  // ".rels"
  return std::string(folder) + std::string(file);
}

// The marker must be a whole folder name with the file directly inside it. "my_rels/a.rels" fails
// because "y" stands before the marker, and "_rels/sub/a.rels" fails because another slash
// follows.
bool isRelationshipsPart(std::string_view name) {
  const std::size_t marker = name.rfind("_rels/");
  return name.ends_with(".rels") && marker != std::string_view::npos &&
         (marker == 0 || name[marker - 1] == '/') &&
         name.find('/', marker + 6) == std::string_view::npos;
}

// Goes by the name's ending alone, in lower case, and not by the declared content type.
bool isXmlPart(std::string_view name) { return name.ends_with(".xml") || name.ends_with(".rels"); }

void checkRelationshipTargets(const Package& package, std::vector<std::string>& problems) {
  for (const Part& part : package.parts()) {
    if (!isRelationshipsPart(part.name)) continue;
    // relationshipsOf wants the part that owns the relationships, not the part that stores them,
    // hence the conversion.
    auto relationships = relationshipsOf(package, sourceOfRelationships(part.name));
    if (!relationships) continue;  // reported as not well-formed
    for (const Relationship& r : *relationships) {
      if (!r.external && !package.contains(r.target)) {
        problems.push_back(part.name + ": " + r.id + " points at missing part " + r.target);
      }
    }
  }
}

void checkContentTypes(const Package& package, std::vector<std::string>& problems) {
  if (!package.contains("[Content_Types].xml")) {
    problems.push_back("missing part [Content_Types].xml");
    // Stops here so that the missing part is reported once, not again for every part left without
    // a type.
    return;
  }
  // Views into the package's own part names, valid while the package is unchanged. The list leaves
  // out the part that declares the types.
  std::vector<std::string_view> names;
  for (const Part& part : package.parts()) {
    if (part.name != "[Content_Types].xml") names.push_back(part.name);
  }
  auto contentTypes = contentTypesOf(package, names);
  if (!contentTypes) return;  // reported as not well-formed
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Relies on the result having one entry per name, in the same order; an empty entry means that
    // no type was declared.
    if ((*contentTypes)[i].empty()) {
      problems.push_back("part " + std::string(names[i]) + " has no content type");
    }
  }
}

}  // namespace

// Adds an item only if both limits still hold afterwards; otherwise the list stays as it was and
// exceeded_ is set. The totals belong to the object, so they run on over all the lists filled
// through it.
Result<void> ContentLimit::append(std::vector<Item>& items, Item item) {
  const std::size_t text = item.label.size() + item.text.size();
  if (items_ == kMaxItems) {
    exceeded_ = true;
    return fail("it has more than " + std::to_string(kMaxItems) + " " + std::string(noun_));
  }
  // Compares with the room left, because adding text to the total first could overflow. With a
  // limit of 100 and 90 used, 10 more bytes fit and 11 are refused.
  if (text > kMaxTextBytes - textBytes_) {
    exceeded_ = true;
    // Shifting by 20 bits turns bytes into MiB.
    return fail("it has more than " + std::to_string(kMaxTextBytes >> 20) + " MiB of text");
  }
  ++items_;
  textBytes_ += text;
  items.push_back(std::move(item));
  return {};
}

std::string_view typeName(DocType type) { return kTypes[static_cast<std::size_t>(type)].name; }

std::optional<DocType> parseType(std::string_view name) {
  for (const TypeInfo& info : kTypes) {
    if (name == info.name) return info.type;
  }
  return std::nullopt;
}

std::optional<DocType> typeOfPath(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // A dot followed by a slash belongs to a folder, so "v1.2/report" has no extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string extension(path.substr(dot + 1));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes outside ASCII can have.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parseType(extension);
}

Result<Document> openDocument(const std::string& path) {
  auto package = Package::read(path);
  if (!package) return package.error();
  auto main = identify(*package);
  // identify sees only the package, so the path is added to its message here.
  if (!main) return fail("malformed package " + path + ": " + main.error().message);
  return Document{std::move(*package), main->type, std::move(main->name)};
}

Package newPackage(DocType type) {
  switch (type) {
    case DocType::docx:
      return newDocx();
    case DocType::xlsx:
      return newXlsx();
    case DocType::pptx:
      return newPptx();
  }
  return {};
}

// The path serves only for the messages.
Result<std::vector<Section>> readContent(const Document& document, const std::string& path) {
  struct Reader {
    Result<std::vector<Section>> (*read)(const Package&, std::string_view, ContentLimit&);
    std::string_view items;
  };
  // In the order of DocType.
  constexpr std::array<Reader, 3> kReaders{
      {{docxContent, "paragraphs"}, {xlsxContent, "cells with a value"}, {pptxContent, "texts"}}};
  // As with typeName, the enum value is the index, so a new DocType needs a row at the matching
  // place.
  const Reader& reader = kReaders[static_cast<std::size_t>(document.type)];
  ContentLimit limit(reader.items);
  auto content = reader.read(document.package, document.mainPart, limit);
  // Asked before the general error check, since a reader stopped by the limit also returns an
  // error and a merely large document would be called malformed. It depends on readers passing a
  // failed append on: a success after exceeding the limit would leave no error to read.
  if (limit.exceeded()) {
    return fail(path + " is too large for this tool: " + content.error().message);
  }
  if (!content) return fail("malformed package " + path + ": " + content.error().message);
  return content;
}

Result<void> appendParagraph(Document& document, std::string_view text) {
  if (document.type != DocType::docx) return fail("paragraphs can only be added to a docx");
  return appendDocxParagraph(document.package, document.mainPart, text);
}

// Returns an error only when the path is not a regular file. A file that cannot be read as a
// package is itself a finding, returned with no type set.
Result<Validation> validatePackage(const std::string& path) {
  Validation validation;
  auto package = Package::read(path);
  if (!package) {
    std::error_code ec;
    // The error_code overload reports trouble by returning false instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return package.error();
    validation.problems.push_back(package.error().message);
    return validation;
  }
  validation.partCount = package->parts().size();

  checkContentTypes(*package, validation.problems);
  for (const Part& part : package->parts()) {
    pugi::xml_document doc;
    if (!isXmlPart(part.name)) continue;
    // Parsed only to learn whether the part is well-formed; the tree is dropped after each round.
    if (auto loaded = loadPart(doc, *package, part.name); !loaded) {
      validation.problems.push_back(loaded.error().message);
    }
  }
  checkRelationshipTargets(*package, validation.problems);

  auto main = identify(*package);
  // The format's own checks start from the main part, so they are skipped if it cannot be
  // identified.
  if (main) {
    validation.type = main->type;
    switch (main->type) {
      case DocType::docx:
        checkDocx(*package, main->name, validation.problems);
        break;
      case DocType::xlsx:
        checkXlsx(*package, main->name, validation.problems);
        break;
      case DocType::pptx:
        checkPptx(*package, main->name, validation.problems);
        break;
    }
  } else {
    validation.problems.push_back(main.error().message);
  }
  // Several checks trip over the same broken part; say so once.
  std::vector<std::string> distinct;
  // Keeps the first occurrence of each message, so the order of the checks above is the order of
  // the report.
  for (std::string& problem : validation.problems) {
    if (std::find(distinct.begin(), distinct.end(), problem) == distinct.end()) {
      distinct.push_back(std::move(problem));
    }
  }
  validation.problems = std::move(distinct);
  return validation;
}

// Resolves the entries of a list in the main part to the parts behind them, in document order.
// Each entry's id is looked up in the main part's relationships, and one bad entry fails the whole
// call.
Result<std::vector<ListedPart>> listedParts(const Package& package, std::string_view mainPart,
                                            std::string_view listElement,
                                            std::string_view itemElement) {
  pugi::xml_document doc;
  if (auto loaded = loadPart(doc, package, mainPart); !loaded) return loaded.error();
  auto relationships = relationshipsOf(package, mainPart);
  if (!relationships) return relationships.error();
  std::vector<ListedPart> parts;
  const pugi::xml_node list = childNamed(doc.document_element(), listElement);
  for (pugi::xml_node item : childrenNamed(list, itemElement)) {
    const std::string_view id = prefixedAttribute(item, "id");
    const Relationship* relationship = findRelationship(*relationships, id);
    if (relationship == nullptr || relationship->external) {
      return fail(std::string(mainPart) + " lists " + std::string(itemElement) + " \"" +
                  std::string(id) + "\" without a relationship");
    }
    // In pugixml a missing attribute reads as an empty string, so an entry without a name is still
    // listed.
    parts.push_back({item.attribute("name").value(), relationship->target});
  }
  return parts;
}

void checkListedParts(const Package& package, std::string_view mainPart,
                      std::string_view listElement, std::string_view itemElement,
                      std::string_view what, bool required, std::vector<std::string>& problems) {
  auto parts = listedParts(package, mainPart, listElement, itemElement);
  if (!parts) {
    problems.push_back(parts.error().message);
  } else if (required && parts->empty()) {
    problems.push_back(std::string(mainPart) + " lists no " + std::string(what));
  }
}

}  // namespace vlite
