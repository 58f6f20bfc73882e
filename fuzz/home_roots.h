// The home roots the sandbox targets try every input under: an ordinary
// directory, one whose name is a prefix of a likely sibling, and "/" (the
// whole file system as the home drive).
#pragma once

#include <array>
#include <string>

namespace nv::fuzz {

inline const std::array<std::string, 3> kHomeRoots = {"/srv/home", "/h", "/"};

}  // namespace nv::fuzz
