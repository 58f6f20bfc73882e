/*
 * Lists the versions kept of one document and puts a chosen one back. Both handlers ask the gate
 * for its version store and then name the document twice over: the relative path is echoed to the
 * client and tells where to put a version back, the resolved path finds the versions and the lock.
 * Restoring opens the version, waits for the document's lock, and then replaces the file.
 */
#include "api/versions.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

#include "admission/admit.h"
#include "base/utf8.h"
#include "http/query.h"
#include "http/reply.h"
#include "sandbox/home_watch.h"
#include "sandbox/rel_path.h"
#include "sandbox/tool_args.h"
#include "versions/restore.h"

namespace nv {
namespace {

using boost::asio::awaitable;

// A client's document: its path as the client sees it and where it leads now.
struct NamedDocument {
  std::string relative;
  std::string leadsTo;
};

// `clientPath` confined and checked as the other endpoints do.
Result<NamedDocument> nameDocument(const std::string& clientPath, const Settings& settings,
                                   const PathCheck& pathCheck) {
  if (auto home = homeWatch().check(); !home) return home.error();
  auto path = normalizeRelPath(clientPath, false, settings.homeRoot);
  if (!path) return path.error();
  if (auto bound = pathCheck.checkPath(path->absolute, clientPath); !bound) return bound.error();
  // Resolves the part of the path that exists, so a document that is gone still has a name to find
  // its versions by.
  auto resolved = resolveExistingPrefix(path->absolute);
  if (!resolved) return resolved.error();
  return NamedDocument{path->relative, resolved->path};
}

Reply versionsOff() { return writeError(fail(ErrorKind::unavailable, "versions are off")); }

}  // namespace

awaitable<Reply> handleVersions(Request& request, const Settings& settings,
                                const PathCheck& pathCheck, const RunGate& gate) {
  // A null store is how the gate says that versions are off. It is tested before the path, so a
  // bad path answers 503 as well in that case.
  const VersionStore* store = gate.versions();
  if (store == nullptr) co_return versionsOff();
  auto document = nameDocument(firstQuery(request.rawQuery, "path", ""), settings, pathCheck);
  if (!document) co_return writeError(document.error());
  auto versions = store->list(document->leadsTo);
  if (!versions) co_return writeError(versions.error());
  boost::json::array listing;
  listing.reserve(versions->size());
  // Not const, because the strings are moved out into the listing; the versions are spent after
  // this loop.
  for (VersionInfo& version : *versions) {
    listing.push_back(boost::json::object{{"command", std::move(version.command)},
                                          {"endpoint", std::move(version.endpoint)},
                                          {"id", std::move(version.id)},
                                          {"size", version.size},
                                          {"time", std::move(version.time)}});
  }
  co_return writeJSON(200, boost::json::object{{"ok", true},
                                               {"path", std::move(document->relative)},
                                               {"versions", std::move(listing)}});
}

awaitable<Reply> handleRestore(Request& request, const Settings& settings,
                               const PathCheck& pathCheck, RunGate& gate) {
  // Taken before the body is read; the wait for the lock below is measured from here.
  const SteadyTime arrival = std::chrono::steady_clock::now();
  const VersionStore* store = gate.versions();
  if (store == nullptr) co_return versionsOff();
  std::string clientPath;
  std::string version;
  const JsonField fields[] = {{"path", &clientPath}, {"version", &version}};
  if (auto body = co_await readJSON(request, settings.maxBodyBytes, fields); !body) {
    co_return writeError(body.error());
  }
  auto document = nameDocument(clientPath, settings, pathCheck);
  if (!document) co_return writeError(document.error());
  // Opened before the lock is asked for, so an unknown version answers without waiting. Whatever
  // kind of error comes back, the status is 404. The opened copy is kept across the wait and
  // handed to putBack.
  auto copy = store->openVersion(document->leadsTo, version);
  if (!copy) co_return writeError(404, copy.error().message);

  RunNeeds needs;
  // A restore does not run the tool, so it asks for the document's lock without taking up a run
  // slot.
  needs.slot = false;
  // The lock's key is the resolved path in lower case, so Reports/A.docx and reports/a.docx wait
  // for one another. The store above is asked with the case kept.
  needs.documents.push_back({lowerCaseUnicode(document->leadsTo), clientPath,
                             LockMode::exclusive, document->leadsTo});
  AdmissionTicket ticket(gate, std::move(needs), deadlineAfter(arrival, settings.defaultTimeout),
                         "restore", "/api/restore");
  auto admitted = co_await ticket.redeem();
  if (!admitted) co_return writeError(admitted.error());
  // `ticket` and `admitted` are both still alive here, so the file is replaced under the lock.
  if (auto put = putBack(settings.homeRoot, document->relative, copy->get()); !put) {
    co_return writeError(put.error());
  }
  co_return writeJSON(200, boost::json::object{{"ok", true},
                                               {"path", std::move(document->relative)},
                                               {"version", std::move(version)}});
}

}  // namespace nv
