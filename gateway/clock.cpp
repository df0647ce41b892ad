#include "gateway/clock.h"

#include <ctime>
#include <string>

namespace gateway {

std::optional<int64_t> ParseHttpDate(std::string_view value) {
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

ClockCheck CheckClock(int64_t whenMs, int64_t arrivalMs, std::optional<int64_t> previousMs,
                      std::chrono::milliseconds maxSkew, std::optional<int64_t> sentMs) {
  ClockCheck c;
  // In seconds through double: `when` comes from the node and may be anything.
  const double raw =
      (static_cast<double>(sentMs.value_or(whenMs)) - static_cast<double>(arrivalMs)) / 1000;
  // `when` and Date are whole seconds, cut: a node whose clock agrees reads up to a second behind.
  // Only what lies beyond that second is skew.
  c.skewSeconds = raw > 0 ? raw : raw > -1 ? 0 : raw + 1;
  const double limit = static_cast<double>(maxSkew.count()) / 1000;
  c.restamped = raw > limit || raw < -limit;
  if (!c.restamped) {
    c.stampMs = whenMs;
  } else if (sentMs) {
    // As old as it was when sent, by the gateway's clock.
    const double stamp = static_cast<double>(whenMs) - raw * 1000;
    c.stampMs = stamp > 9.0e18 || stamp < -9.0e18 ? arrivalMs : static_cast<int64_t>(stamp);
  } else {
    c.stampMs = arrivalMs;
  }
  c.outOfOrder = previousMs.has_value() && c.stampMs <= *previousMs;
  return c;
}

}  // namespace gateway
