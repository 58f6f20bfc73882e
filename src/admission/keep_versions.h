// The versions an admitted run keeps before it starts: where admission hands
// a run its locks, the documents it holds alone are kept as they are.
#pragma once

#include "admission/run_gate.h"
#include "base/error.h"
#include "versions/version_store.h"

namespace nv {

// Keeps in `store` (null: nothing to do) a version of every document that
// `needs` holds alone: each exclusive claim's document once, and for a run
// that holds the whole home, every document of the home (its regular files
// with a document ending, found without following links), after checking
// that their sizes together fit the store's size bound. The caller holds
// the locks of `needs`. Failures are the store's ("cannot keep the previous
// version: REASON", ErrorKind::noStorage); versions kept before a failure
// stay. Blocks on the disk for as long as the copies take.
Result<> keepVersionsFor(VersionStore* store, const RunNeeds& needs, VersionFacts facts);

}  // namespace nv
