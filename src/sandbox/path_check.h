// Where a path leads once the file system has had its say.
//
// The textual rules (rel_path.h, cli_args.h) keep ".." and foreign absolute
// paths out of what clients send, but a symbolic link inside the home root
// may still lead anywhere: users make them, archives unpack them. A
// PathCheck knows the folders that paths may lead into, resolved once at
// start, and judges a path by where its links take it at the time of the
// request. It gives clients a clear refusal; the kernel's confinement of
// the process is the bound that holds between the check and the use.
//
// This is the service's own layer of confinement: it covers the paths that
// clients name, on every endpoint, and nothing a tool does. The kernel's
// layer covers the service and every tool process (confine/kernel_bound.h,
// whose confineService builds the PathCheck the service uses, unbounded
// when confinement is off).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/tool_args.h"

namespace nv {

class PathCheck {
 public:
  // No bound: every check passes (VELLIX_CONFINE=off).
  PathCheck() = default;

  // Paths may lead into `homeRoot` (absolute and clean) and into each of
  // `extraFolders`, each resolved here through its links. A folder that is
  // not absolute or cannot be resolved admits nothing.
  PathCheck(const std::string& homeRoot, const std::vector<std::string>& extraFolders);

  // Whether checks are made at all.
  bool bounded() const { return bounded_; }

  // Checks that the absolute `path`, resolved through every link along it
  // (the part that does not exist appended as written; "." and ".." count
  // where the links before them lead, as the kernel takes them), lies in one
  // of the folders. Fails with "path leaves the home root: CLIENTTEXT", naming
  // `clientText`, the path as the client wrote it; a path that cannot be
  // resolved (a loop of links) fails the same way. Reads the file system;
  // thread-safe.
  Result<> checkPath(std::string_view path, std::string_view clientText) const;

  // Checks every path of a resolved operand as checkPath does, naming the
  // operand's spelling in the failure. Reads nothing.
  Result<> checkOperand(const ResolvedOperand& operand) const;

 private:
  // Whether `resolved` lies in one of the folders; the failure names
  // `clientText`.
  Result<> admits(const Result<ResolvedPath>& resolved, std::string_view clientText) const;

  bool bounded_ = false;
  std::vector<std::string> roots_;  // resolved, absolute and clean
};

}  // namespace nv
