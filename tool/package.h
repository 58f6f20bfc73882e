// An Office Open XML package: the parts of one zip archive.
//
// Reading a package checks every entry against the CRC-32 and size that the
// archive records, but keeps only the part names: a part's bytes are read
// again from the archive when asked for, and a part that nobody changed is
// copied into a new archive as it stands, still compressed. What the tool
// holds in memory is therefore the parts it parses or changes, one at a time,
// never the images and other large parts a document may carry.
//
// Writing goes to a temporary file beside the target that is renamed over it
// only once it is complete, so a failed write never leaves a partial
// document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct zip;  // libzip's archive

namespace vlite {

using nv::Result;

// The largest part, unpacked, that the tool reads into memory. XML parts are
// the only ones it reads, and a parsed part costs several times its bytes.
constexpr std::uint64_t kMaxPartBytes = 16u << 20;

struct Part {
  std::string name;                 // the zip entry name: no leading "/" ("word/document.xml")
  std::optional<std::string> data;  // set by put(); otherwise the bytes are in the archive read
  std::uint64_t index = 0;          // the part's entry in the archive read, when not put()
  std::uint64_t size = 0;           // unpacked bytes
};

class Package {
 public:
  // Opens the zip archive at `path` (relative paths resolve against the
  // working directory) and reads every entry to its end to check it. Fails
  // with "open PATH: reason" when the file cannot be read; with "malformed
  // package PATH: reason" when it is no zip archive or an entry is damaged
  // (naming the part); with "PATH is too large for this tool: reason" when it
  // unpacks to more than 256 MiB or an XML part to more than kMaxPartBytes.
  // The archive stays open for as long as a copy of the package exists.
  static Result<Package> read(const std::string& path);

  bool contains(std::string_view name) const;

  // The bytes of the part. Fails with "missing part NAME", with "part NAME
  // is larger than 16 MiB" beyond kMaxPartBytes, and as read() does when the
  // archive's copy turns out damaged.
  Result<std::string> data(std::string_view name) const;

  // Replaces the part of that name, or appends it.
  void put(std::string name, std::string data);

  const std::vector<Part>& parts() const { return parts_; }

  // Writes the package as a zip archive to `path`. Unless `replace` is set
  // an existing file is refused with "PATH already exists". A regular file
  // that is replaced passes its mode on to the new file, and its owner and
  // group where the process may set them; a symbolic link at `path` is
  // replaced by the new file and its target left alone, so that a write
  // never reaches beyond the path it was given. On failure the file at
  // `path` is as it was before and no temporary file remains.
  Result<void> write(const std::string& path, bool replace) const;

 private:
  std::shared_ptr<struct zip> archive_;  // the archive read, for parts not put()
  std::string path_;                     // its path, for messages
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

// The content types of all of `partNames`, in their order, reading
// [Content_Types].xml once.
Result<std::vector<std::string>> contentTypesOf(const Package& package,
                                                const std::vector<std::string_view>& partNames);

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
