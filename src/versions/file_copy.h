// Copying one file whole into a new file, as cheaply as the file system
// allows, and durably.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace nv {

// Makes `name` in the folder open at `folder` (it must not exist yet; made
// with `mode`, less the umask) and fills it with all of the regular file open at `source`, from its
// start: the blocks shared with the source where the file system can
// (FICLONE), else copied in the kernel (copy_file_range), else read and
// written. The new file is synced before this returns; on failure it is
// removed. Neither descriptor is taken. Errors name the step and the
// system's reason ("copy: no space left on device").
Result<> copyFileSynced(int source, int folder, const std::string& name, mode_t mode);

}  // namespace nv
