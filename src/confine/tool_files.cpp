#include "confine/tool_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "runner/launch.h"

namespace nv {

namespace {

// The kernel reads no more of a script's first line than this.
constexpr std::size_t kShebangLimit = 256;

// `path` with every link followed, or empty when it does not exist.
std::string realPathOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string resolved(real);
  ::free(real);
  return resolved;
}

std::string_view folderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view baseNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The words of `line`, separated by blanks and tabs.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  while (true) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return words;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return words;
    line.remove_prefix(end);
  }
}

// The "#!" line of the file at `path` without "#!" and the line break;
// empty when the file is no script.
std::string shebangOf(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return "";
  std::array<char, kShebangLimit> head;
  const ssize_t n = ::read(file.get(), head.data(), head.size());
  if (n < 2 || head[0] != '#' || head[1] != '!') return "";
  const std::string_view line(head.data() + 2, static_cast<std::size_t>(n) - 2);
  return std::string(line.substr(0, line.find('\n')));
}

// The program a command word names: through PATH when it has no "/".
std::string programOf(std::string_view word) {
  if (word.find('/') != std::string_view::npos) return realPathOf(std::string(word));
  auto found = resolveExecutable(std::string(word));
  return found ? realPathOf(*found) : "";
}

std::string interpreterOf(const std::string& script) {
  const std::string line = shebangOf(script);
  const std::vector<std::string_view> words = wordsOf(line);
  if (words.empty()) return "";
  if (baseNameOf(words.front()) != "env") return realPathOf(std::string(words.front()));
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.starts_with('-') || word.find('=') != std::string_view::npos) continue;
    return programOf(word);
  }
  return "";
}

}  // namespace

ToolFiles findToolFiles(const std::string& vellixBin, const std::string& homeRoot) {
  ToolFiles files;
  if (vellixBin.find('/') == std::string::npos) {
    files.realFile = programOf(vellixBin);
  } else {
    files.realFile = realPathOf(vellixBin.front() == '/' ? vellixBin : homeRoot + "/" + vellixBin);
  }
  if (!files.realFile.empty()) files.interpreter = interpreterOf(files.realFile);
  return files;
}

std::string interpreterTree(std::string_view interpreter) {
  const std::string_view folder = folderOf(interpreter);
  if (baseNameOf(folder) == "bin" && folder != "/bin") return std::string(folderOf(folder));
  return std::string(folder);
}

}  // namespace nv
