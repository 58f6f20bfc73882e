// An Office Open XML package held in memory: the parts of one zip archive.
//
// A document is read whole, changed in memory and written back whole. Writing
// goes to a temporary file beside the target that is renamed over it only
// once it is complete, so a failed write never leaves a partial document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vlite {

using nv::Result;

struct Part {
  std::string name;  // the zip entry name: no leading "/" ("word/document.xml")
  std::string data;
};

class Package {
 public:
  // Reads every part of the zip archive at `path` (relative paths resolve
  // against the working directory). Fails with "open PATH: reason" when the
  // file cannot be read, and with "malformed package PATH: reason" when it is
  // no zip archive.
  static Result<Package> read(const std::string& path);

  // The part's bytes, or nullptr when the package has no such part. The
  // pointer stays valid until the next put().
  const std::string* find(std::string_view name) const;

  // Replaces the part of that name, or appends it.
  void put(std::string name, std::string data);

  const std::vector<Part>& parts() const { return parts_; }

  // Writes the package as a zip archive to `path`. Unless `replace` is set
  // an existing file is refused with "PATH already exists". On failure the
  // file at `path` is as it was before and no temporary file remains.
  Result<void> write(const std::string& path, bool replace) const;

 private:
  std::vector<Part> parts_;
};

// One relationship of a part, its target resolved to a part name.
struct Relationship {
  std::string id;
  std::string kind;    // the last segment of the type URI ("officeDocument")
  std::string target;  // a part name for internal targets, as written otherwise
  bool external = false;
};

// Where the relationships of `partName` live: "_rels/.rels" for the package
// itself (an empty part name), "word/_rels/document.xml.rels" for
// "word/document.xml".
std::string relationshipsPartOf(std::string_view partName);

// The relationships of `partName` (empty for the package). A missing
// relationships part means none; one that is not well-formed XML fails.
Result<std::vector<Relationship>> relationshipsOf(const Package& package,
                                                  std::string_view partName);

// The relationship with `id`, or nullptr; valid as long as `relationships`.
const Relationship* findRelationship(const std::vector<Relationship>& relationships,
                                     std::string_view id);

// The content type that [Content_Types].xml gives `partName` (its Override,
// else the Default of its extension); empty when it gives none. Fails when
// [Content_Types].xml is missing or not well-formed.
Result<std::string> contentTypeOf(const Package& package, std::string_view partName);

// Builders for the two package-level parts of new documents.
struct NewRelationship {
  std::string_view id;
  std::string_view kind;    // last segment of the relationship type URI
  std::string_view target;  // relative to the source part's folder
};
std::string relationshipsXml(const std::vector<NewRelationship>& relationships);

struct PartType {
  std::string_view partName;  // without the leading "/"
  std::string_view contentType;
};
// Defaults for ".rels" and ".xml", then one Override per entry.
std::string contentTypesXml(const std::vector<PartType>& overrides);

}  // namespace vlite
