/*
 * Splits whole milliseconds by division and remainder into hours, minutes, seconds and a fraction.
 */
#include "http/duration.h"

namespace nv {

std::string formatDuration(std::chrono::nanoseconds elapsed) {
  const auto totalMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (totalMs <= 0) return "0s";
  if (totalMs < 1000) return std::to_string(totalMs) + "ms";

  const auto hours = totalMs / 3'600'000;
  const auto minutes = totalMs / 60'000 % 60;
  const auto seconds = totalMs / 1000 % 60;
  auto millis = totalMs % 1000;

  std::string out;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (millis > 0) {
    // Adding 1000 keeps leading zeros: 4 becomes "1004", then "004". As millis is above 0, the
    // trimming stops at a nonzero digit.
    std::string fraction = std::to_string(millis + 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  out += "s";
  return out;
}

}  // namespace nv
