// Lexical path cleaning, the one rule the service uses wherever a path is
// tidied without asking the file system: the home root at start-up, request
// paths in the router, client paths in the sandbox.
#pragma once

#include <string>
#include <string_view>

namespace nv {

// Returns the shortest path equivalent to `path` by purely lexical rules:
// runs of "/" become one, "." components go, each ".." removes the non-".."
// component before it, a ".." directly under the root is dropped, ".." at the
// start of a relative path stays, a trailing "/" goes. The empty path and
// every path that cleans to nothing become "."; the root stays "/".
// Never touches the file system and never resolves symbolic links.
std::string cleanPath(std::string_view path);

}  // namespace nv
