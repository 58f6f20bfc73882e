// Watching a modern-era caller's connection while its outcome is awaited:
// in that era a client that closes its connection (or the event stream of
// its reply) before the reply has come cancels its request.
#pragma once

#include <functional>
#include <utility>

#include "http/request.h"

namespace nv {

// Watches `client` (nothing when it is null) for as long as it lives:
// `gone` is called, once, if the client goes meanwhile, and must see to it
// that the awaited outcome comes. `client` must outlive the watch.
class GoneClientWatch {
 public:
  GoneClientWatch(ClientLink* client, std::function<void()> gone) : client_(client) {
    if (client_ != nullptr) client_->watch(std::move(gone));
  }
  ~GoneClientWatch() {
    if (client_ != nullptr) client_->stopWatching();
  }
  GoneClientWatch(const GoneClientWatch&) = delete;
  GoneClientWatch& operator=(const GoneClientWatch&) = delete;

 private:
  ClientLink* client_;
};

}  // namespace nv
