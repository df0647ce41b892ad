#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace gateway {

// What the gateway makes of an upload's time stamp.
struct ClockCheck {
  int64_t stamp_ms = 0;       // the time the upload's samples are written at
  double skew_seconds = 0;    // the node's `when` less the gateway's clock at arrival
  bool restamped = false;     // `when` was further than the allowed skew from arrival: stamp_ms is
                              // the arrival time
  bool out_of_order = false;  // stamp_ms is not later than the node's previous sample: dropped
};

// The clock rule, checked once per upload: a `when` (milliseconds) further than `max_skew` from
// the gateway's clock at arrival is replaced by the arrival time, so that one bad clock reading
// never holds back the node's later samples; a stamp not later than `previous_ms`, the stamp of
// the node's last sample taken, is out of order. Only a sample taken moves the node's mark.
ClockCheck CheckClock(int64_t when_ms, int64_t arrival_ms, std::optional<int64_t> previous_ms,
                      std::chrono::milliseconds max_skew);

}  // namespace gateway
