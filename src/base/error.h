// Errors as values.
//
// Every fallible operation of the service returns a Result<T>: either a value
// or an Error whose message is the text a client or the log will see. The
// message is final wording ("path is not a directory"), so callers pass it on
// unchanged instead of decorating it.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <utility>

namespace nv {

struct Error {
  // Built through fail(). The tag keeps Error from being constructible from a
  // bare string, which would make Result<std::string> ambiguous.
  Error() = default;
  Error(std::in_place_t, std::string text) : message(std::move(text)) {}

  std::string message;
};

template <class T = void>
using Result = boost::system::result<T, Error>;

// Builds the error alternative of any Result: `return fail("empty path");`.
inline Error fail(std::string message) { return Error(std::in_place, std::move(message)); }

// The system's reason for errno value `err`, in lower case as the service
// writes it ("no such file or directory", "permission denied").
std::string osReason(int err);

// "op path: reason", the form of every failed system call the service reports.
Error systemError(std::string_view op, std::string_view path, int err);

// Lets Result<T>::value() throw when it holds an Error; the service itself
// always tests a Result before it takes the value.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace nv
