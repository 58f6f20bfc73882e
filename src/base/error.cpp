#include "base/error.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace nv {

std::string osReason(int err) {
  std::string text = std::strerror(err);
  // strerror capitalises its first word ("No such file or directory"); the
  // service's messages are lower case throughout. Acronyms such as "I/O" keep
  // their case because only the first letter is touched.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() == 1 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error systemError(ErrorKind kind, std::string_view op, std::string_view path, int err) {
  std::string message;
  message.reserve(op.size() + path.size() + 40);
  message.append(op).append(" ").append(path).append(": ").append(osReason(err));
  return fail(kind, std::move(message));
}

ReplyCodes replyCodesOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::clientInput:
      return {400, -32602};
    case ErrorKind::busy:
      return {503, -32603};
    case ErrorKind::toolFailure:
      return {400, -32603};
    case ErrorKind::unavailable:
      return {503, -32603};
    case ErrorKind::cancelled:
      return {400, -32603};
    case ErrorKind::noStorage:
      return {507, -32603};
    case ErrorKind::internal:
      break;
  }
  return {500, -32603};
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

}  // namespace nv
