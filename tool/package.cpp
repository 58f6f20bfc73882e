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
#include "tool/xml.h"

namespace vlite {
namespace {

using nv::fail;
using nv::systemError;

// Everything is held in memory, so a package that inflates beyond this is
// refused rather than allowed to exhaust the machine.
constexpr zip_uint64_t kMaxPackageBytes = 256u << 20;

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

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceFreer>;

Result<std::string> readEntry(zip_t* archive, zip_uint64_t index, zip_uint64_t size,
                              const std::string& malformed) {
  EntryHandle file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(malformed + zipReason(zip_get_error(archive)));
  std::string data(size, '\0');
  zip_uint64_t done = 0;
  while (done < size) {
    const zip_int64_t n = zip_fread(file.get(), data.data() + done, size - done);
    if (n < 0) return fail(malformed + zipReason(zip_file_get_error(file.get())));
    if (n == 0) break;
    done += static_cast<zip_uint64_t>(n);
  }
  if (done != size) return fail(malformed + "entry shorter than recorded");
  return data;
}

// The archive's bytes, built in memory so that nothing touches the disk
// until the whole package exists.
Result<std::string> archiveBytes(const std::vector<Part>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  SourceHandle buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return fail("build archive: " + zipReason(&error));
  zip_source_keep(buffer.get());  // the archive takes a reference of its own
  ArchiveHandle archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(buffer.get());
    return fail("build archive: " + zipReason(&error));
  }
  for (const Part& part : parts) {
    zip_source_t* source = zip_source_buffer(archive.get(), part.data.data(), part.data.size(), 0);
    if (source == nullptr ||
        zip_file_add(archive.get(), part.name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      if (source != nullptr) zip_source_free(source);
      return fail("build archive: " + zipReason(zip_get_error(archive.get())));
    }
  }
  if (zip_close(archive.get()) < 0) {
    return fail("build archive: " + zipReason(zip_get_error(archive.get())));
  }
  (void)archive.release();  // zip_close freed it

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_open(buffer.get()) < 0 || zip_source_stat(buffer.get(), &stat) < 0) {
    return fail("build archive: " + zipReason(zip_source_error(buffer.get())));
  }
  std::string bytes(stat.size, '\0');
  const zip_int64_t n = zip_source_read(buffer.get(), bytes.data(), stat.size);
  zip_source_close(buffer.get());
  if (n < 0 || static_cast<zip_uint64_t>(n) != stat.size) {
    return fail("build archive: short read from memory");
  }
  return bytes;
}

// A temporary file beside its target, removed unless committed.
class TemporaryFile {
 public:
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Result<void> create(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string pattern = dir + "." + base + ".tmp-XXXXXX";
    fd_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd_) return systemError("create", target, errno);
    path_ = pattern;
    return {};
  }

  Result<void> writeAll(std::string_view bytes, const std::string& target) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return systemError("write", target, errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // mkostemp makes the file private; a document gets the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_.get(), 0666 & ~mask) != 0 || ::fsync(fd_.get()) != 0) {
      return systemError("write", target, errno);
    }
    if (::close(fd_.release()) != 0) return systemError("write", target, errno);
    return {};
  }

  Result<void> commit(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return systemError("write", target, errno);
    path_.clear();
    return {};
  }

 private:
  nv::UniqueFd fd_;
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
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return systemError("open", path, errno);
  if (S_ISDIR(info.st_mode)) return systemError("open", path, EISDIR);
  const std::string malformed = "malformed package " + path + ": ";

  int code = 0;
  ArchiveHandle archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    if (code == ZIP_ER_OPEN || code == ZIP_ER_READ) return systemError("open", path, errno);
    return fail(malformed + zipReason(code));
  }
  Package package;
  zip_uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
      return fail(malformed + zipReason(zip_get_error(archive.get())));
    }
    const std::string name = stat.name;
    if (name.ends_with('/')) continue;  // a folder entry, not a part
    total += stat.size;
    if (total > kMaxPackageBytes) return fail(malformed + "too large to open");
    auto data = readEntry(archive.get(), index, stat.size, malformed);
    if (!data) return data.error();
    package.put(name, std::move(*data));
  }
  return package;
}

const std::string* Package::find(std::string_view name) const {
  const auto it = std::find_if(parts_.begin(), parts_.end(),
                               [&](const Part& part) { return part.name == name; });
  return it == parts_.end() ? nullptr : &it->data;
}

void Package::put(std::string name, std::string data) {
  const auto it = std::find_if(parts_.begin(), parts_.end(),
                               [&](const Part& part) { return part.name == name; });
  if (it != parts_.end()) {
    it->data = std::move(data);
  } else {
    parts_.push_back({std::move(name), std::move(data)});
  }
}

Result<void> Package::write(const std::string& path, bool replace) const {
  struct stat info;
  if (!replace && ::lstat(path.c_str(), &info) == 0) {
    return fail(path + " already exists (use --force to replace it)");
  }
  auto bytes = archiveBytes(parts_);
  if (!bytes) return bytes.error();
  TemporaryFile file;
  if (auto made = file.create(path); !made) return made;
  if (auto written = file.writeAll(*bytes, path); !written) return written;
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
  if (package.find(relsPart) == nullptr) return relationships;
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

Result<std::string> contentTypeOf(const Package& package, std::string_view partName) {
  pugi::xml_document doc;
  if (auto loaded = loadPart(doc, package, "[Content_Types].xml"); !loaded) return loaded.error();
  const std::string wanted = "/" + std::string(partName);
  const std::size_t dot = partName.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : partName.substr(dot + 1);
  std::string byExtension;
  for (pugi::xml_node node : doc.document_element().children()) {
    const std::string_view kind = localName(node.name());
    // Part names and extensions compare without regard to ASCII case.
    if (kind == "Override" && equalsIgnoringCase(node.attribute("PartName").value(), wanted)) {
      return std::string(node.attribute("ContentType").value());
    }
    if (kind == "Default" && equalsIgnoringCase(node.attribute("Extension").value(), extension)) {
      byExtension = node.attribute("ContentType").value();
    }
  }
  return byExtension;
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
