// The service's own write into the home: a kept version put back in place of
// its document.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nv {

// Puts the bytes of the regular file open at `version` (read from its start;
// not taken) at `relative`, a clean path under `homeRoot` that is not the
// root itself: a temporary file beside the document is filled, synced and
// renamed over it, so readers see the old document or the whole new one.
// Every folder on the way is opened from the home root without following a
// link out of it (openat2 with RESOLVE_BENEATH), so a link swapped in
// meanwhile cannot lead the write elsewhere ("path leaves the home root:
// RELATIVE"). The document keeps its mode; a new one gets 0644 less the
// umask. A document that is a link or a folder is refused ("path is a link:
// RELATIVE", "path is a directory: RELATIVE"), as is a missing folder on the
// way ("folder does not exist: RELATIVE"). The caller holds the document's
// lock.
Result<> putBack(const std::string& homeRoot, std::string_view relative, int version);

}  // namespace nv
