// Errors as values.
//
// Every fallible operation of the service returns a Result<T>: either a value
// or an Error whose message is the text a client or the log will see. The
// message is final wording ("path is not a directory"), so callers pass it on
// unchanged instead of decorating it. The error's kind says whose failure it
// is; the HTTP status and the JSON-RPC code of a reply follow from the kind
// alone (replyCodesOf), so no call site maps a failure by hand.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <utility>

namespace nv {

enum class ErrorKind {
  clientInput,  // what the client sent is refused, or names what cannot be used
  busy,         // a wait for a document or a run's turn ran out
  toolFailure,  // the tool could not be started, or failed to answer
  internal,     // the service itself failed
  unavailable,  // what the request needs is gone until the service restarts
  cancelled,    // the caller gave the request up before it ended
  noStorage,    // the previous version of a document cannot be kept
};

struct Error {
  // Built through fail(), always with its kind. The tag keeps Error from
  // being constructible from a bare string, which would make
  // Result<std::string> ambiguous.
  Error(std::in_place_t, ErrorKind k, std::string text) : kind(k), message(std::move(text)) {}

  // An empty placeholder, for the libraries that need one (Result's error()
  // asked of a value, a coroutine's result before it is set); no failure is
  // made this way.
  Error() : kind(ErrorKind::internal) {}

  ErrorKind kind;
  std::string message;
};

// How a reply reports a failure of each kind: the HTTP status of a status
// reply, and the code of a JSON-RPC error (which MCP sends with status 200).
struct ReplyCodes {
  unsigned httpStatus;
  int jsonRpcCode;
};
ReplyCodes replyCodesOf(ErrorKind kind);

template <class T = void>
using Result = boost::system::result<T, Error>;

// Builds the error alternative of any Result, with the kind that says whose
// failure it is where it happens: `return fail(ErrorKind::clientInput,
// "empty path");`.
inline Error fail(ErrorKind kind, std::string message) {
  return Error(std::in_place, kind, std::move(message));
}

// The system's reason for errno value `err`, in lower case as the service
// writes it ("no such file or directory", "permission denied").
std::string osReason(int err);

// "op path: reason", the form of every failed system call the service
// reports, as a failure of `kind`.
Error systemError(ErrorKind kind, std::string_view op, std::string_view path, int err);

// Lets Result<T>::value() throw when it holds an Error; the service itself
// always tests a Result before it takes the value.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace nv
