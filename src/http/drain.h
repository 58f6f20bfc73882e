// What an orderly stop needs of the request path: how many requests are
// being served, and the switch that makes every new one get 503.
//
// Process-wide, like the registry of tool processes: a stop concerns every
// loop at once. logRequest (http/router.h) keeps both, so every request of
// the service passes here, preflights and refusals included.
#pragma once

#include <cstdint>

namespace nv {

// Requests whose handlers are running now. Thread-safe.
std::int64_t requestsInFlight();

// From now on, every request that logRequest sees is answered at once with
// 503 {"error":"service is stopping","ok":false} and "Connection: close";
// requests already running go on. Thread-safe.
void refuseNewRequests();

}  // namespace nv
