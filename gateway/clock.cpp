#include "gateway/clock.h"

namespace gateway {

ClockCheck CheckClock(int64_t whenMs, int64_t arrivalMs, std::optional<int64_t> previousMs,
                      std::chrono::milliseconds maxSkew) {
  ClockCheck c;
  // In seconds through double: `when` comes from the node and may be anything.
  c.skewSeconds = (static_cast<double>(whenMs) - static_cast<double>(arrivalMs)) / 1000;
  const double limit = static_cast<double>(maxSkew.count()) / 1000;
  c.restamped = c.skewSeconds > limit || c.skewSeconds < -limit;
  c.stampMs = c.restamped ? arrivalMs : whenMs;
  c.outOfOrder = previousMs.has_value() && c.stampMs <= *previousMs;
  return c;
}

}  // namespace gateway
