// The three ways `view` shows a document's content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/document.h"

namespace vlite {

enum class ViewMode { text, outline, html };

// The mode named exactly "text", "outline" or "html"; nullopt otherwise.
std::optional<ViewMode> parseViewMode(std::string_view name);

// The content of the document `file` of `type`, shown as:
// - text: one line per item; a cell's line is its reference, a tab and its
//   value. Sheets and slides are headed by "[title]" and set apart by an
//   empty line; a docx's single body needs no heading.
// - outline: the file and its type, then one line per section with the
//   number of its items.
// - html: a self-contained page (no script, no external resource; a
//   content security policy says so to the browser) in which all document
//   text is escaped.
// Every line of text and outline ends with a line feed.
std::string renderView(ViewMode mode, std::string_view file, DocType type,
                       const std::vector<Section>& sections);

// `text` with &, <, >, " and ' replaced by character references, safe in
// element content and in quoted attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace vlite
