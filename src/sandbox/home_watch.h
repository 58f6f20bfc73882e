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

#include <atomic>
#include <cstdint>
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
  // to another device or inode, or to a folder born later, or opening it is
  // denied although the folder's permissions allow it), logs one line saying
  // that the home drive was replaced and why, and from then on fails, without
  // looking, with kHomeReplaced (ErrorKind::unavailable). Passes always
  // while nothing is watched. Reads the file system; thread-safe.
  Result<> check() const;

  // Whether the home has been found replaced: check() fails. Thread-safe.
  bool replaced() const { return !check(); }

 private:
  // Why the home root is no longer the folder watched, or empty.
  std::string whyReplaced() const;

  std::string root_;  // empty: nothing watched
  // Which folder it is. A file system may give a folder made after one was
  // removed the same inode number at once, and within the same tick of its
  // clock the same birth time, so the inode's generation counts too, where
  // the file system keeps one (ext4, tmpfs and others draw it at random).
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birthSeconds = 0;  // 0 where the file system keeps none
    std::uint32_t birthNanoseconds = 0;
    bool hasGeneration = false;
    int generation = 0;
    bool operator==(const Identity&) const = default;
  };
  // The identity of the open folder `fd`; false when it cannot be looked at.
  static bool identify(int fd, Identity& identity);

  Identity identity_;
  mutable std::atomic<bool> replaced_{false};
};

// The service's one watch of its home root, set by confineService when the
// kernel's file rules are in force. For the endpoints that need the home,
// and for reports of the service's state.
HomeWatch& homeWatch();

}  // namespace nv
