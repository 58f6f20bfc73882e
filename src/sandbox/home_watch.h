// Whether the home root is still the folder the service confined itself to.
//
// The kernel's rules (Landlock) hold the folder that was the home root at
// start, not its path. A home root removed and made again, or a drive
// unmounted and mounted again, is another folder, where the rules grant
// nothing: every listing, write and tool run would fail with "permission
// denied" until the service restarts, while nothing said why. The watch
// notices it, so that requests that need the home get a clear answer and the
// log says once what happened.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

// What every request that needs a replaced home is answered (503).
inline constexpr std::string_view kHomeReplaced =
    "the home drive was replaced: only a restart of the service restores access";

class HomeWatch {
 public:
  // Watches nothing until watch(): the home is never found replaced.
  HomeWatch() = default;
  HomeWatch(const HomeWatch&) = delete;
  HomeWatch& operator=(const HomeWatch&) = delete;

  // Watches `homeRoot` (absolute) as the folder it is now. Call once, before
  // any check, from the thread that confines the service.
  void watch(std::string homeRoot);

  // Passes while the home root is the folder watched and the kernel lets the
  // service open it, and while the path leads nowhere (requests then say
  // what they find). The first time either is no longer so (the path leads
  // to another device or inode, or opening it is denied although the
  // folder's permissions allow it), logs one line saying that
  // the home drive was replaced and why, and from then on fails, without
  // looking, with kHomeReplaced (ErrorKind::unavailable). Passes always
  // while nothing is watched. Reads the file system; thread-safe.
  Result<> check() const;

  // Whether the home has been found replaced: check() fails. Thread-safe.
  bool replaced() const { return !check(); }

 private:
  // Why the home root is no longer the folder watched, or empty.
  std::string whyReplaced() const;

  std::string root_;  // empty: nothing watched
  dev_t device_ = 0;
  ino_t inode_ = 0;
  mutable std::atomic<bool> replaced_{false};
};

// The service's one watch of its home root, set by confineService when the
// kernel's file rules are in force. For the endpoints that need the home,
// and for reports of the service's state.
HomeWatch& homeWatch();

}  // namespace nv
