// The three document formats, each in its own file. Only document.cpp uses
// these; everyone else goes through document.h.
//
// Every function takes the package and the name of its main part. Content
// readers fail with a bare reason, which document.cpp prefixes with the
// package's path. Checkers add one line per structural problem to
// `problems` and leave well-formedness, relationship targets and content
// types to the generic checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool/document.h"

namespace vlite {

// Keeps what a content reader collects within what the tool can show: the
// rendered page and its JSON copy grow with the number of items and, up to
// six times over, with their text. A spreadsheet can repeat one shared
// string in every cell, so the text is counted as the items are made.
class ContentLimit {
 public:
  static constexpr std::size_t kMaxItems = 200000;
  static constexpr std::size_t kMaxTextBytes = 4u << 20;

  // `noun` names the items in the message ("paragraphs").
  explicit ContentLimit(std::string_view noun) : noun_(noun) {}

  // Appends `item` to `items`, or fails without appending once the document
  // would pass either limit ("it has more than 200000 paragraphs").
  Result<void> append(std::vector<Item>& items, Item item);

  // Whether an append failed, so that the failure is the limit's.
  bool exceeded() const { return exceeded_; }

 private:
  std::string_view noun_;
  bool exceeded_ = false;
  std::size_t items_ = 0;
  std::size_t textBytes_ = 0;
};

Package newDocx();
Result<std::vector<Section>> docxContent(const Package& package, std::string_view mainPart,
                                         ContentLimit& limit);
Result<void> appendDocxParagraph(Package& package, std::string_view mainPart,
                                 std::string_view text);
void checkDocx(const Package& package, std::string_view mainPart,
               std::vector<std::string>& problems);

Package newXlsx();
Result<std::vector<Section>> xlsxContent(const Package& package, std::string_view mainPart,
                                         ContentLimit& limit);
void checkXlsx(const Package& package, std::string_view mainPart,
               std::vector<std::string>& problems);

Package newPptx();
Result<std::vector<Section>> pptxContent(const Package& package, std::string_view mainPart,
                                         ContentLimit& limit);
void checkPptx(const Package& package, std::string_view mainPart,
               std::vector<std::string>& problems);

// The parts that the items of a list in the main part point at through their
// "r:id" attribute, in the list's order: `itemElement` children of the
// `listElement` child of the root, such as the sheets of a workbook or the
// slides of a presentation. Fails when the main part or its relationships
// cannot be read, or when an item's id has no internal relationship.
struct ListedPart {
  std::string name;  // the item's "name" attribute, when it has one
  std::string part;
};
Result<std::vector<ListedPart>> listedParts(const Package& package, std::string_view mainPart,
                                            std::string_view listElement,
                                            std::string_view itemElement);

// Adds a problem when the listed parts cannot be found (as listedParts
// fails), or when `required` and the list is empty, naming the item `what`
// ("sheet"). Missing target parts are left to the relationship check.
void checkListedParts(const Package& package, std::string_view mainPart,
                      std::string_view listElement, std::string_view itemElement,
                      std::string_view what, bool required, std::vector<std::string>& problems);

}  // namespace vlite
