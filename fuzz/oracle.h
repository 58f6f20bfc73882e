// Independent statements of the path rules, for checking the service's own
// implementations against. Deliberately written differently from src/: a
// shared mistake would otherwise check itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nv::fuzz {

// `path` split at every "/", empty pieces included ("/a//" gives "", "a",
// "", "").
std::vector<std::string_view> splitAtSlashes(std::string_view path);

// Whether some piece of splitAtSlashes(path) equals `name`.
bool hasComponent(std::string_view path, std::string_view name);

// The components left when the absolute `path` is resolved one at a time as
// the kernel would without symbolic links: "" and "." skipped, ".." steps
// back, and ".." at "/" stays at "/". Views into `path`.
std::vector<std::string_view> resolvedComponents(std::string_view path);

// Whether the absolute `path`, resolved one component at a time as the
// kernel would without symbolic links (".." at "/" stays at "/"), ends at
// `root` or below it. `root` is absolute and clean.
bool resolvesWithin(std::string_view path, std::string_view root);

// Whether `text` begins with one of the tool's in-document path prefixes.
bool isDocumentPath(std::string_view text);

// The texts the argument screen judges: the backslash-free copy of `arg`,
// the value after its first "=", and for an option the value after its
// first ":".
std::vector<std::string> judgedTexts(std::string_view arg);

// What admitting `arg` as a tool argument must guarantee, whatever the
// screen's wording: it holds no NUL, and nothing the tool could open as a
// path from it leads outside `home` (each judged text is relative and free
// of "..", "/" alone, an in-document path, or resolves within `home`).
bool argumentStaysInside(std::string_view arg, std::string_view home);

}  // namespace nv::fuzz
