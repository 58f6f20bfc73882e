// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

namespace nv::test {

class TempDir {
 public:
  // In the system's temporary folder.
  TempDir();
  // In the existing folder `parent`.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to path()/relative, making parent directories.
  void write(const std::string& relative, const std::string& content) const;
  // Makes path()/relative and its parents.
  void mkdirs(const std::string& relative) const;

 private:
  std::string path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace nv::test
