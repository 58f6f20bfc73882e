// The versions endpoints: the versions kept of one document, and putting one
// back.
//
// Both confine the client's path as the directory endpoints do
// (normalizeRelPath, then the PathCheck), name a document by where its path
// leads, as the versions were kept, and answer a refusal with 400 and the
// failure form of the status reply. With versions off both answer 503
// "versions are off". Neither looks at the method. Everything given must
// outlive the returned awaitables.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "admission/run_gate.h"
#include "http/request.h"
#include "sandbox/path_check.h"
#include "settings/settings.h"

namespace nv {

// "/api/versions?path=PATH": {"ok":true,"path":..,"versions":[..]}, newest
// first, each {"command":..,"endpoint":..,"id":..,"size":..,"time":..}: the
// command and endpoint of the run that came after the version. Also for a
// document that no longer exists; none kept gives an empty list.
boost::asio::awaitable<Reply> handleVersions(Request& request, const Settings& settings,
                                             const PathCheck& pathCheck, const RunGate& gate);

// "/api/restore" with body {"path":PATH,"version":ID}: under the document's
// lock, keeps the current file as a version (so the restore can be undone
// too), then puts version ID back in its place (versions/restore.h) and
// answers {"ok":true,"path":..,"version":ID}. An unknown version: 404
// "unknown version: ID"; a version that cannot be kept first: 507; a lock
// not had in the default time limit: 503.
boost::asio::awaitable<Reply> handleRestore(Request& request, const Settings& settings,
                                            const PathCheck& pathCheck, RunGate& gate);

}  // namespace nv
