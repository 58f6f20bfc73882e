#include "tool/package.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/path_clean.h"
#include "base/unique_fd.h"
#include "tool/failure.h"
#include "tool/xml.h"

namespace vlite {
namespace {

// A package that unpacks beyond this is refused: every command reads each
// entry to its end to check it, and this bounds the time that takes.
constexpr zip_uint64_t kMaxPackageBytes = 256u << 20;

// Opening an archive makes libzip read its whole central directory and keep
// a few hundred bytes for each entry, before anything here can look at it; a
// package that claims more entries than this is refused before it is opened.
constexpr std::uint64_t kMaxEntries = 10000;

std::uint64_t littleEndian(const char* bytes, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The most entries that any end-of-central-directory record at the end of
// the file `fd` (`fileSize` bytes) claims, a 64-bit record included. libzip
// tries every such record it finds in the file's last 64 KiB, so every one
// counts. 0 when the file cannot be read, which libzip then reports.
std::uint64_t claimedEntries(int fd, off_t fileSize) {
  constexpr off_t kTail = 22 + 65535;  // the record and the longest comment
  const off_t start = fileSize > kTail ? fileSize - kTail : 0;
  std::string tail(static_cast<std::size_t>(fileSize - start), '\0');
  if (::pread(fd, tail.data(), tail.size(), start) != static_cast<ssize_t>(tail.size())) return 0;
  constexpr std::string_view kRecord("PK\x05\x06", 4);
  constexpr std::string_view kLocator("PK\x06\x07", 4);
  constexpr std::string_view kRecord64("PK\x06\x06", 4);
  std::uint64_t most = 0;
  for (std::size_t at = tail.find(kRecord); at != std::string::npos && at + 22 <= tail.size();
       at = tail.find(kRecord, at + 1)) {
    most = std::max({most, littleEndian(&tail[at + 8], 2), littleEndian(&tail[at + 10], 2)});
    if (at < 20 || tail.compare(at - 20, 4, kLocator) != 0) continue;
    const std::uint64_t offset = littleEndian(&tail[at - 20 + 8], 8);
    char record[56];
    if (offset < static_cast<std::uint64_t>(fileSize) &&
        ::pread(fd, record, sizeof record, static_cast<off_t>(offset)) ==
            static_cast<ssize_t>(sizeof record) &&
        std::string_view(record, 4) == kRecord64) {
      most = std::max({most, littleEndian(record + 24, 8), littleEndian(record + 32, 8)});
    }
  }
  return most;
}

// libzip's reason for a failure, in the lower case of the tool's messages.
std::string zipReason(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string zipReason(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zipReason(&error);
  zip_error_fini(&error);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isXmlName(std::string_view name) { return name.ends_with(".xml") || name.ends_with(".rels"); }

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

// Reads the entry `index` (the part `name`, `size` bytes unpacked) of the
// archive at `path` to its end, handing each piece to `consume` (which may
// be empty). libzip compares the CRC-32 and the size that the archive
// records with the data only once the end is reached, so a read that stops
// at the recorded size would miss a damaged entry; and an entry that
// unpacks to more than it records is stopped as soon as it does.
template <class Consume>
Result<void> readEntry(zip_t* archive, zip_uint64_t index, const std::string& name,
                       zip_uint64_t size, const std::string& path, Consume consume) {
  const std::string malformed = "malformed package " + path + ": ";
  const std::string damaged = malformed + "part " + name + " is damaged";
  EntryHandle file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(malformed + "part " + name + ": " + zipReason(zip_get_error(archive)));
  char buffer[64 * 1024];
  zip_uint64_t done = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      zip_error_t* error = zip_file_get_error(file.get());
      switch (zip_error_code_zip(error)) {
        case ZIP_ER_CRC:
          return fail(damaged + " (its CRC-32 does not match)");
        case ZIP_ER_INCONS:
          return fail(damaged + " (its size does not match)");
        default:
          return fail(damaged + " (" + zipReason(error) + ")");
      }
    }
    done += static_cast<zip_uint64_t>(n);
    if (done > size) return fail(damaged + " (it unpacks to more than its recorded size)");
    consume(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  if (done != size) return fail(damaged + " (it is shorter than its recorded size)");
  return {};
}

// A temporary file beside its target, removed unless committed.
//
// Every step after the first goes through the folder opened at the start,
// never through the path again: a folder along the path that is renamed,
// or swapped for a link, while the document is written would otherwise
// take the rename, or the removal of the temporary file, somewhere else,
// and leave the file behind. So the document lands in the folder it was
// read from, or nowhere, and the temporary file goes either way.
class TemporaryFile {
 public:
  ~TemporaryFile() {
    if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
  }

  // The file's path through the opened folder (/proc/self/fd/N/NAME), for
  // libzip, which writes a file of its own beside it and renames that over
  // it: through this path both stay in the folder however the path that
  // named it changes.
  const std::string& path() const { return path_; }

  // Opens the folder of `target` and reserves a unique name there with an
  // empty file.
  Result<void> create(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    base_ = slash == std::string::npos ? target : target.substr(slash + 1);
    folder_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) return systemError("create", target, errno);
    const std::string throughFolder = "/proc/self/fd/" + std::to_string(folder_.get()) + "/";
    std::string pattern = throughFolder + "." + base_ + ".tmp-XXXXXX";
    nv::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return systemError("create", target, errno);
    path_ = pattern;
    name_ = pattern.substr(throughFolder.size());
    return {};
  }

  // Gives the finished file the mode (and, where permitted, the owner) of
  // the file it replaces, or the usual mode of a new document, and flushes
  // it to the disk.
  Result<void> finish(const std::string& target, const struct stat* replaced) {
    nv::UniqueFd fd(::openat(folder_.get(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return systemError("write", target, errno);
    mode_t mode = 0;
    if (replaced != nullptr) {
      // Only root may give a file away; anyone else keeps the file as theirs.
      if (::fchown(fd.get(), replaced->st_uid, replaced->st_gid) != 0 && errno != EPERM) {
        return systemError("write", target, errno);
      }
      mode = replaced->st_mode & 07777;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
      return systemError("write", target, errno);
    }
    return {};
  }

  Result<void> commit(const std::string& target) {
    if (::renameat(folder_.get(), name_.c_str(), folder_.get(), base_.c_str()) != 0) {
      return systemError("write", target, errno);
    }
    name_.clear();
    return {};
  }

 private:
  nv::UniqueFd folder_;
  std::string base_;  // the target's name in the folder
  std::string name_;  // the temporary file's name in the folder; empty once committed
  std::string path_;
};

std::string folderOf(std::string_view partName) {
  const std::size_t slash = partName.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(partName.substr(0, slash + 1));
}

std::string resolveTarget(std::string_view sourcePart, std::string_view target) {
  const std::string absolute = target.starts_with('/')
                                   ? std::string(target)
                                   : "/" + folderOf(sourcePart) + std::string(target);
  return nv::cleanPath(absolute).substr(1);
}

std::string_view lastSegment(std::string_view uri) {
  const std::size_t slash = uri.rfind('/');
  return slash == std::string_view::npos ? uri : uri.substr(slash + 1);
}

}  // namespace

Result<Package> Package::read(const std::string& path) {
  // One open for every look at the file: a writer may rename a new document
  // over the name at any moment, and sizes from one file with bytes from the
  // other would read as a damaged package.
  nv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path, errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return systemError("open", path, errno);
  if (S_ISDIR(info.st_mode)) return systemError("open", path, EISDIR);
  const std::string malformed = "malformed package " + path + ": ";
  const std::string tooLarge = path + " is too large for this tool: ";
  if (claimedEntries(fd.get(), info.st_size) > kMaxEntries) {
    return fail(tooLarge + "it has more than " + std::to_string(kMaxEntries) + " entries");
  }

  int code = 0;
  ArchiveHandle archive(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
  if (!archive) {
    if (code == ZIP_ER_OPEN || code == ZIP_ER_READ) return systemError("open", path, errno);
    return fail(malformed + zipReason(code));
  }
  (void)fd.release();  // the archive closed it, reading through a copy of its own
  Package package;
  package.path_ = path;
  zip_uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
      return fail(malformed + zipReason(zip_get_error(archive.get())));
    }
    std::string name = stat.name;
    if (name.ends_with('/')) continue;  // a folder entry, not a part
    if (isXmlName(name) && stat.size > kMaxPartBytes) {
      return fail(tooLarge + "part " + name + " unpacks to " + mebibytes(stat.size) +
                  ", more than the " + mebibytes(kMaxPartBytes) + " it reads of an XML part");
    }
    total += stat.size;
    if (total > kMaxPackageBytes) {
      return fail(tooLarge + "it unpacks to more than " + mebibytes(kMaxPackageBytes));
    }
    if (auto checked = readEntry(archive.get(), index, name, stat.size, path, [](auto) {});
        !checked) {
      return checked.error();
    }
    package.parts_.push_back({std::move(name), std::nullopt, index, stat.size});
  }
  package.archive_ = std::shared_ptr<zip_t>(archive.release(), ArchiveCloser());
  return package;
}

bool Package::contains(std::string_view name) const {
  return std::any_of(parts_.begin(), parts_.end(),
                     [&](const Part& part) { return part.name == name; });
}

Result<std::string> Package::data(std::string_view name) const {
  const auto it = std::find_if(parts_.begin(), parts_.end(),
                               [&](const Part& part) { return part.name == name; });
  if (it == parts_.end()) return fail("missing part " + std::string(name));
  if (it->data) return *it->data;
  if (it->size > kMaxPartBytes) {
    return fail("part " + it->name + " is larger than " + mebibytes(kMaxPartBytes));
  }
  std::string bytes;
  bytes.reserve(it->size);
  auto read = readEntry(archive_.get(), it->index, it->name, it->size, path_,
                        [&](std::string_view piece) { bytes.append(piece); });
  if (!read) return read.error();
  return bytes;
}

void Package::put(std::string name, std::string data) {
  const auto it = std::find_if(parts_.begin(), parts_.end(),
                               [&](const Part& part) { return part.name == name; });
  if (it != parts_.end()) {
    it->data = std::move(data);
    it->size = it->data->size();
  } else {
    const std::uint64_t size = data.size();
    parts_.push_back({std::move(name), std::move(data), 0, size});
  }
}

Result<void> Package::write(const std::string& path, bool replace) const {
  struct stat existing;
  const bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (exists && !replace) return fail(path + " already exists (use --force to replace it)");
  TemporaryFile file;
  if (auto made = file.create(path); !made) return made;

  // libzip writes the archive to a file of its own beside the one named and
  // renames it into place when closed; the name is the reserved one.
  int code = 0;
  ArchiveHandle archive(zip_open(file.path().c_str(), ZIP_TRUNCATE, &code));
  if (!archive) return fail("write " + path + ": " + zipReason(code));
  for (const Part& part : parts_) {
    // A part read and not changed is copied as it is stored, compressed.
    zip_source_t* source =
        part.data ? zip_source_buffer(archive.get(), part.data->data(), part.data->size(), 0)
                  : zip_source_zip(archive.get(), archive_.get(), part.index, 0, 0, -1);
    if (source == nullptr ||
        zip_file_add(archive.get(), part.name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      if (source != nullptr) zip_source_free(source);
      return fail("write " + path + ": " + zipReason(zip_get_error(archive.get())));
    }
  }
  if (zip_close(archive.get()) < 0) {
    return fail("write " + path + ": " + zipReason(zip_get_error(archive.get())));
  }
  (void)archive.release();  // zip_close freed it

  const bool keepsMode = exists && S_ISREG(existing.st_mode);
  if (auto finished = file.finish(path, keepsMode ? &existing : nullptr); !finished) {
    return finished;
  }
  return file.commit(path);
}

std::string relationshipsPartOf(std::string_view partName) {
  const std::size_t slash = partName.rfind('/');
  const std::string_view file =
      slash == std::string_view::npos ? partName : partName.substr(slash + 1);
  return folderOf(partName) + "_rels/" + std::string(file) + ".rels";
}

Result<std::vector<Relationship>> relationshipsOf(const Package& package,
                                                  std::string_view partName) {
  const std::string relsPart = relationshipsPartOf(partName);
  std::vector<Relationship> relationships;
  if (!package.contains(relsPart)) return relationships;
  pugi::xml_document doc;
  if (auto loaded = loadPart(doc, package, relsPart); !loaded) return loaded.error();
  for (pugi::xml_node node : childrenNamed(doc.document_element(), "Relationship")) {
    Relationship relationship;
    relationship.id = node.attribute("Id").value();
    relationship.kind = lastSegment(node.attribute("Type").value());
    relationship.external = std::string_view(node.attribute("TargetMode").value()) == "External";
    const char* target = node.attribute("Target").value();
    relationship.target = relationship.external ? target : resolveTarget(partName, target);
    relationships.push_back(std::move(relationship));
  }
  return relationships;
}

const Relationship* findRelationship(const std::vector<Relationship>& relationships,
                                     std::string_view id) {
  const auto it = std::find_if(relationships.begin(), relationships.end(),
                               [&](const Relationship& r) { return r.id == id; });
  return it == relationships.end() ? nullptr : &*it;
}

Result<std::vector<std::string>> contentTypesOf(const Package& package,
                                                const std::vector<std::string_view>& partNames) {
  pugi::xml_document doc;
  if (auto loaded = loadPart(doc, package, "[Content_Types].xml"); !loaded) return loaded.error();
  std::vector<std::string> types;
  for (std::string_view partName : partNames) {
    const std::string wanted = "/" + std::string(partName);
    const std::size_t dot = partName.rfind('.');
    const std::string_view extension =
        dot == std::string_view::npos ? "" : partName.substr(dot + 1);
    std::optional<std::string> byOverride;
    std::string byExtension;
    for (pugi::xml_node node : doc.document_element().children()) {
      const std::string_view kind = localName(node.name());
      // Part names and extensions compare without regard to ASCII case.
      if (kind == "Override" && equalsIgnoringCase(node.attribute("PartName").value(), wanted)) {
        byOverride = node.attribute("ContentType").value();
        break;
      }
      if (kind == "Default" && equalsIgnoringCase(node.attribute("Extension").value(), extension)) {
        byExtension = node.attribute("ContentType").value();
      }
    }
    types.push_back(byOverride ? std::move(*byOverride) : std::move(byExtension));
  }
  return types;
}

Result<std::string> contentTypeOf(const Package& package, std::string_view partName) {
  auto types = contentTypesOf(package, {partName});
  if (!types) return types.error();
  return std::move(types->front());
}

std::string relationshipsXml(const std::vector<NewRelationship>& relationships) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const NewRelationship& r : relationships) {
    xml += "<Relationship Id=\"";
    xml.append(r.id).append(
        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/");
    xml.append(r.kind).append("\" Target=\"").append(r.target).append("\"/>");
  }
  return xml + "</Relationships>";
}

std::string contentTypesXml(const std::vector<PartType>& overrides) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  for (const PartType& o : overrides) {
    xml += "<Override PartName=\"/";
    xml.append(o.partName).append("\" ContentType=\"").append(o.contentType).append("\"/>");
  }
  return xml + "</Types>";
}

}  // namespace vlite
