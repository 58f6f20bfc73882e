// The compact duration form of the request log.
#pragma once

#include <chrono>
#include <string>

namespace nv {

// `elapsed` truncated to whole milliseconds, written compactly: "0s" under a
// millisecond, "12ms" under a second, then seconds with up to three decimals
// and no trailing zeros ("1s", "1.5s", "1.234s"), with minutes and hours in
// front from one minute and one hour on ("2m3.004s", "1h0m0s").
std::string formatDuration(std::chrono::nanoseconds elapsed);

}  // namespace nv
