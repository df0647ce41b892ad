// The clock rule of uploads: a `when` too far from the gateway's clock is written at the arrival
// time; a sample not after the node's previous one is out of order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gateway/clock.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kArrival = 1'700'000'000'000;

TEST(CheckClock, RestampsOnlyBeyondTheSkewAndOrdersByTheStampTaken) {
  struct Case {
    std::string name;
    int64_t when;
    std::optional<int64_t> previous;
    int64_t stamp;
    double skew;
    bool restamped, outOfOrder;
  };
  const std::vector<Case> cases = {
      {"on time, first", kArrival - 400, std::nullopt, kArrival - 400, 0, false, false},
      // `when` is whole seconds: up to a second behind is what an exact clock reads, not skew.
      {"within the stamp's second", kArrival - 999, std::nullopt, kArrival - 999, 0, false, false},
      {"just past its second", kArrival - 1'500, std::nullopt, kArrival - 1'500, -0.5, false,
       false},
      {"within the skew, ahead", kArrival + 299'000, kArrival, kArrival + 299'000, 299, false,
       false},
      {"exactly the skew, behind", kArrival - 300'000, std::nullopt, kArrival - 300'000, -299,
       false, false},
      {"a day ahead", kArrival + 86'400'000, std::nullopt, kArrival, 86400, true, false},
      {"an hour behind", kArrival - 3'600'000, kArrival - 60'000, kArrival, -3599, true, false},
      {"just past the skew", kArrival - 300'001, std::nullopt, kArrival, -299.001, true, false},
      {"stepping back within the skew", kArrival - 30'000, kArrival - 10'000, kArrival - 30'000,
       -29, false, true},
      {"the same time again", kArrival, kArrival, kArrival, 0, false, true},
      // After a day-ahead sample was written at its arrival, the node's next honest one is later.
      {"right again after a day ahead", kArrival, kArrival - 60'000, kArrival, 0, false, false},
      // Re-stamped to an arrival not after the last stamp (two uploads in one millisecond).
      {"re-stamped, yet not later", kArrival + 86'400'000, kArrival, kArrival, 86400, true, true},
      {"absurd", INT64_MIN / 2, std::nullopt, kArrival,
       (static_cast<double>(INT64_MIN / 2) - static_cast<double>(kArrival)) / 1000 + 1, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockCheck got = CheckClock(c.when, kArrival, c.previous, 5min);
    EXPECT_EQ(got.stampMs, c.stamp);
    EXPECT_DOUBLE_EQ(got.skewSeconds, c.skew);
    EXPECT_EQ(got.restamped, c.restamped);
    EXPECT_EQ(got.outOfOrder, c.outOfOrder);
  }
}

// With the time the node sent the upload, its clock is judged by that: a sample kept for an hour
// is written at its own time; a node whose clock is off has its samples moved by the offset.
TEST(CheckClock, ASendingTimeJudgesTheClockNotTheSamplesAge) {
  struct Case {
    std::string name;
    int64_t when, sent;
    int64_t stamp;
    double skew;
    bool restamped;
  };
  const std::vector<Case> cases = {
      {"kept an hour, clock right", kArrival - 3'600'000, kArrival - 400, kArrival - 3'600'000, 0,
       false},
      {"sent at once, clock 2 s behind", kArrival - 3'000, kArrival - 3'000, kArrival - 3'000, -2,
       false},
      {"a day ahead, kept a minute", kArrival + 86'340'000, kArrival + 86'400'000,
       kArrival - 60'000, 86400, true},
      {"an hour behind, sent at once", kArrival - 3'600'000, kArrival - 3'600'000, kArrival, -3599,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockCheck got = CheckClock(c.when, kArrival, std::nullopt, 5min, c.sent);
    EXPECT_EQ(got.stampMs, c.stamp);
    EXPECT_DOUBLE_EQ(got.skewSeconds, c.skew);
    EXPECT_EQ(got.restamped, c.restamped);
    EXPECT_FALSE(got.outOfOrder);
  }
}

}  // namespace
}  // namespace gateway
