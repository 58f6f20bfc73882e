// Documents of the three kinds the stand-in knows: making new ones, reading
// their text, adding a paragraph, and checking a package's soundness.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/package.h"

namespace vlite {

enum class DocType { docx, xlsx, pptx };

// "docx", "xlsx" or "pptx".
std::string_view typeName(DocType type);

// The type named exactly "docx", "xlsx" or "pptx"; nullopt for anything else.
std::optional<DocType> parseType(std::string_view name);

// The type that the file name's extension implies (letter case ignored).
std::optional<DocType> typeOfPath(std::string_view path);

// A package read from disk and identified by its main part.
struct Document {
  Package package;
  DocType type = DocType::docx;
  std::string mainPart;  // "word/document.xml", "xl/workbook.xml", ...
};

// Reads the package at `path` and finds its main part through the package
// relationships and its type through that part's content type. Fails with
// the message of Package::read, or "malformed package PATH: reason".
Result<Document> openDocument(const std::string& path);

// A minimal package of `type` that office suites open: a docx with an empty
// body, an xlsx with one empty sheet, a pptx with one blank slide.
Package newPackage(DocType type);

// The readable content of a document, the same for every kind: a docx has
// one section "body" of paragraphs, an xlsx one section per sheet whose items
// are the cells that hold a value (labelled with their reference, "B2"), a
// pptx one section per slide ("Slide 1") of its non-empty text paragraphs.
struct Item {
  std::string label;  // empty except for cells
  std::string text;
};
struct Section {
  std::string title;
  std::vector<Item> items;
};

// Fails with "malformed package PATH: reason" naming `path` when a part that
// the content depends on is missing or unreadable.
Result<std::vector<Section>> readContent(const Document& document, const std::string& path);

// Appends a paragraph holding `text` to the body of a docx. `text` must
// satisfy isXmlText (the caller checks). Fails for a body that cannot be
// found; the document is then unchanged.
Result<void> appendParagraph(Document& document, std::string_view text);

// The outcome of checking a package; valid when `problems` is empty.
struct Validation {
  std::optional<DocType> type;  // known once the main part is identified
  std::size_t partCount = 0;
  std::vector<std::string> problems;
};

// Checks that `path` is a zip package with content types, package
// relationships, a main part of a known type and the parts it requires,
// that every XML part is well-formed, that every internal relationship
// points at an existing part and that every part has a content type.
// Fails only when the file cannot be read at all ("open PATH: reason").
Result<Validation> validatePackage(const std::string& path);

}  // namespace vlite
