#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace gateway {

// Milliseconds since the epoch of the wall-clock time `t`: the time unit of stamps and stores.
inline int64_t WallMs(std::chrono::system_clock::time_point t = std::chrono::system_clock::now()) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An HTTP-date in its IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"), in milliseconds since
// the epoch.
std::optional<int64_t> ParseHttpDate(std::string_view value);

// What the gateway makes of an upload's time stamp.
struct ClockCheck {
  int64_t stampMs = 0;      // the time the upload's samples are written at
  double skewSeconds = 0;   // the node's `when` less the gateway's clock at arrival, beyond the
                            // second `when` is cut to: 0 within it
  bool restamped = false;   // `when` was further than the allowed skew from arrival: stampMs is
                            // the arrival time
  bool outOfOrder = false;  // stampMs is not later than the node's previous sample: dropped
};

// The clock rule, checked once per upload: a `when` (milliseconds) further than `maxSkew` from
// the gateway's clock at arrival is replaced by the arrival time, so that one bad clock reading
// never holds back the node's later samples; a stamp not later than `previousMs`, the stamp of
// the node's last sample taken, is out of order. Only a sample taken moves the node's mark.
// With `sentMs`, the node's clock when it sent the upload (its Date), the skew is judged by that
// instead: a sample kept by the agent and sent later is written at its own time however old, and
// the sample of a node whose clock is off by more than `maxSkew` at `when` less that offset.
ClockCheck CheckClock(int64_t whenMs, int64_t arrivalMs, std::optional<int64_t> previousMs,
                      std::chrono::milliseconds maxSkew,
                      std::optional<int64_t> sentMs = std::nullopt);

}  // namespace gateway
