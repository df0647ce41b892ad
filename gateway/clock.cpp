#include "gateway/clock.h"

namespace gateway {

ClockCheck CheckClock(int64_t whenMs, int64_t arrivalMs, std::optional<int64_t> previousMs,
                      std::chrono::milliseconds maxSkew) {
  ClockCheck c;
  // In seconds through double: `when` comes from the node and may be anything.
  const double raw = (static_cast<double>(whenMs) - static_cast<double>(arrivalMs)) / 1000;
  // `when` is whole seconds, cut: a node whose clock agrees reads up to a second behind. Only
  // what lies beyond that second is skew.
  c.skewSeconds = raw > 0 ? raw : raw > -1 ? 0 : raw + 1;
  const double limit = static_cast<double>(maxSkew.count()) / 1000;
  c.restamped = raw > limit || raw < -limit;
  c.stampMs = c.restamped ? arrivalMs : whenMs;
  c.outOfOrder = previousMs.has_value() && c.stampMs <= *previousMs;
  return c;
}

}  // namespace gateway
