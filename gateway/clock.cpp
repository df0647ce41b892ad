#include "gateway/clock.h"

namespace gateway {

ClockCheck CheckClock(int64_t when_ms, int64_t arrival_ms, std::optional<int64_t> previous_ms,
                      std::chrono::milliseconds max_skew) {
  ClockCheck c;
  // In seconds through double: `when` comes from the node and may be anything.
  c.skew_seconds = (static_cast<double>(when_ms) - static_cast<double>(arrival_ms)) / 1000;
  const double limit = static_cast<double>(max_skew.count()) / 1000;
  c.restamped = c.skew_seconds > limit || c.skew_seconds < -limit;
  c.stamp_ms = c.restamped ? arrival_ms : when_ms;
  c.out_of_order = previous_ms.has_value() && c.stamp_ms <= *previous_ms;
  return c;
}

}  // namespace gateway
