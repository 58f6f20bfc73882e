// What a launch of the tool runs, found at start as the kernel will find it,
// so that the kernel's bound can grant the folders that hold it: the file
// that VELLIX_BIN leads to, and for a script its interpreter.
//
// Installs commonly put a link on PATH (~/bin/vellix -> ~/apps/vellix/bin/
// vellix); granting only the link's folder would let the launch find the
// link and then refuse to run what it leads to.
#pragma once

#include <string>
#include <string_view>

namespace nv {

struct ToolFiles {
  // The file a launch of vellixBin executes, every link followed; empty when
  // there is none now.
  std::string realFile;
  // For a realFile that starts with "#!", the interpreter it names, links
  // followed; for "#!/usr/bin/env NAME", the NAME that PATH leads to (after
  // env's options and NAME=VALUE words). Empty for a binary, or when the
  // interpreter cannot be found now.
  std::string interpreter;
};

// Finds the files for `vellixBin` now: a bare name through the service's
// PATH as a launch looks it up (runner/launch.h, resolveExecutable), a
// relative path with a "/" against `homeRoot`, the working directory of
// every launch. Reads the file system; never fails.
ToolFiles findToolFiles(const std::string& vellixBin, const std::string& homeRoot);

// The folder that holds what `interpreter` needs besides itself: the folder
// above its folder when that is named "bin" (/opt/py/bin/python3 gives
// /opt/py, where its library tree lies), else its own folder.
std::string interpreterTree(std::string_view interpreter);

}  // namespace nv
