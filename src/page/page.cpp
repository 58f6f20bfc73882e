/*
 * Serves two documents: the compiled-in landing page and a Markdown file read from disk at each
 * request, where a failed open or read becomes an error reply.
 */
#include "page/page.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "http/reply.h"

namespace nv {
namespace {

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError(ErrorKind::internal, "open", path, errno);
  std::string data;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason of the failed read is saved first.
      const int err = errno;
      ::close(fd);
      return systemError(ErrorKind::internal, "read", path, err);
    }
    // Zero is the end of the file; an empty file thus gives an empty string, not a failure.
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Reply handleIndex(const Request& request) {
  if (request.path == "/" || request.path == "/index.html") {
    return writeText(200, kHtmlType, std::string(kLandingPage));
  }
  return writeError(404, "not found");
}

Reply handleSkill(const Settings& settings) {
  auto content = readWholeFile(settings.skillPath);
  if (!content) return writeError(content.error());
  return writeBytes(200, kMarkdownType, std::move(*content));
}

}  // namespace nv
