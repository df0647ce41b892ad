/*
 * Checks how memory for uploads is sized, reserved and handed back. RoomFor turns an announced
 * length and a capacity into room for the body and for inflating it, and InflightBudget hands out
 * such amounts, queueing a Take that does not fit until Give makes room or Expire refuses it.
 * ClaimedInflatedSize reads a gzip body's inflated size from its trailer. Times are passed in by
 * the tests, so no test sleeps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/gzip_pool.h"
#include "gateway/inflight_budget.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

TEST(InflightBudget, RoomForABody) {
  // The rows follow one rule: body is the least of the announced length, 16 MiB and the capacity;
  // inflate is the least of 16 times body, 64 MiB and what the capacity has left. For 10 MiB
  // announced against 32 MiB, 160 MiB is cut to 64 and then to the 22 that remain.
  struct Case {
    const char* what;
    std::optional<uint64_t> announced;
    uint64_t capacity;
    uint64_t body, inflate;
  } cases[] = {
      {"a typical upload: 16 times its size to inflate", 20 * kKiB, 256 * kMiB, 20 * kKiB,
       320 * kKiB},
      {"1 MiB inflates into 16 MiB", 1 * kMiB, 256 * kMiB, 1 * kMiB, 16 * kMiB},
      {"inflation within the inflated bound", 8 * kMiB, 256 * kMiB, 8 * kMiB, 64 * kMiB},
      {"no length: the upload bound", std::nullopt, 256 * kMiB, 16 * kMiB, 64 * kMiB},
      {"announced past the upload bound", 40 * kMiB, 256 * kMiB, 16 * kMiB, 64 * kMiB},
      {"an empty body", 0, 256 * kMiB, 0, 0},
      {"the least budget: the largest body, the rest to inflate it", std::nullopt,
       kMinInflightBytes, 16 * kMiB, 16 * kMiB},
      {"the least budget, a smaller body", 10 * kMiB, kMinInflightBytes, 10 * kMiB, 22 * kMiB},
      {"a budget below the least: never more than it", std::nullopt, 8 * kMiB, 8 * kMiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BodyRoom room = RoomFor(c.announced, c.capacity);
    EXPECT_EQ(room.body, c.body);
    EXPECT_EQ(room.inflate, c.inflate);
    EXPECT_LE(room.total(), c.capacity);
  }
  // The flag's least value is what the largest body needs to be served at all.
  EXPECT_EQ(kMinInflightBytes,
            kMaxCompressedBytes + RoomFor(std::nullopt, kMinInflightBytes).inflate);
}

TEST(InflightBudget, ReservationsWaitInOrderAndAreReleased) {
  InflightBudget budget(100);
  std::map<std::string, std::vector<bool>> grants;  // by ticket: what each grant said
  auto grant = [&](const std::string& name) {
    return [&grants, name](bool granted) { grants[name].push_back(granted); };
  };
  const auto t0 = InflightBudget::Clock::time_point() + 1000h;
  // The addresses of these strings are the tickets given to Take and Withdraw, so each waiter
  // needs its own variable; the text only labels its grants.
  const std::string a = "a", b = "b", c = "c", d = "d";
  // The steps run in order on one budget, so used, waiting and grants carry over from row to row,
  // and moving a row changes what the later ones must expect.
  struct Step {
    const char* what;
    std::function<bool()> act;
    bool result;
    uint64_t used;
    size_t waiting;
    std::map<std::string, std::vector<bool>> grants;  // every grant so far
  } steps[] = {
      {"taken at once", [&] { return budget.Take(60, &a, grant(a), t0); }, true, 60, 0, {}},
      {"too large for what is left: waits",
       [&] { return budget.Take(50, &b, grant(b), t0); },
       false,
       60,
       1,
       {}},
      {"would fit, but waits behind the larger one",
       [&] { return budget.Take(10, &c, grant(c), t0 + 1s); },
       false,
       60,
       2,
       {}},
      {"room not worth waiting for is taken beside the queue",
       [&] { return budget.TakeNow(30); },
       true,
       90,
       2,
       {}},
      {"nor past the capacity", [&] { return budget.TakeNow(11); }, false, 90, 2, {}},
      {"a release grants in order while it fits",
       [&] {
         // Of the 90 in use 60 come back, leaving 30; b's 50 makes 80 and c's 10 makes 90, so both
         // are granted inside this call.
         budget.Give(60);
         return true;
       },
       true,
       90,
       0,
       {{"b", {true}}, {"c", {true}}}},
      {"a granted reservation cannot be withdrawn",
       [&] { return budget.Withdraw(&b); },
       false,
       90,
       0,
       {{"b", {true}}, {"c", {true}}}},
      {"waits again",
       [&] { return budget.Take(20, &d, grant(d), t0 + 2s); },
       false,
       90,
       1,
       {{"b", {true}}, {"c", {true}}}},
      {"a waiter that leaves is forgotten, and not granted",
       [&] { return budget.Withdraw(&d); },
       true,
       90,
       0,
       {{"b", {true}}, {"c", {true}}}},
      {"giving back more than is held leaves nothing held",
       [&] {
         // Only 90 are held, so used stops at 0 rather than wrapping round, and the whole 100 can
         // be taken at once.
         budget.Give(1000);
         return budget.Take(100, &a, grant(a), t0 + 3s);
       },
       true,
       100,
       0,
       {{"b", {true}}, {"c", {true}}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.act(), s.result);
    EXPECT_EQ(budget.used(), s.used);
    EXPECT_EQ(budget.waiting(), s.waiting);
    // Comparing the full history catches a callback that runs twice, or one that runs for a Take
    // that already returned true.
    EXPECT_EQ(grants, s.grants);
  }
}

TEST(InflightBudget, WaitersPastTheirTimeAreRefused) {
  InflightBudget budget(10);
  std::vector<std::string> said;
  const auto t0 = InflightBudget::Clock::time_point() + 1000h;
  const int first = 1, second = 2;
  // Fills the budget so that both later requests must wait. A Take that succeeds at once reports
  // by its return value, so the callback can be empty.
  ASSERT_TRUE(budget.Take(10, &first, {}, t0));
  ASSERT_FALSE(budget.Take(
      5, &first, [&](bool g) { said.push_back(g ? "1 yes" : "1 no"); }, t0));
  ASSERT_FALSE(budget.Take(
      5, &second, [&](bool g) { said.push_back(g ? "2 yes" : "2 no"); }, t0 + 4s));
  // The first waiter's limit, t0, has passed, so it is told no; the second may wait until t0 + 4s
  // and stays queued.
  budget.Expire(t0 + 1s);
  EXPECT_EQ(said, std::vector<std::string>{"1 no"});
  EXPECT_EQ(budget.waiting(), 1u);
  budget.Give(10);
  EXPECT_EQ(said, (std::vector<std::string>{"1 no", "2 yes"}));
  EXPECT_EQ(budget.used(), 5u);
  // Counts the 10 handed back, regardless of the 5 granted again since, and reading it resets the
  // count to 0.
  EXPECT_EQ(budget.TakeGivenSinceTrim(), 10u);
  EXPECT_EQ(budget.TakeGivenSinceTrim(), 0u);
}

TEST(InflightBudget, TheSizeAGzipBodyClaims) {
  const std::string text(300000, 'x');
  const std::string gz = agent::GzipWriter().Compress(text);
  EXPECT_EQ(ClaimedInflatedSize(gz), text.size());
  // Two members: the last one's size, as the trailer says.
  EXPECT_EQ(ClaimedInflatedSize(gz + agent::GzipWriter().Compress("abc")), 3u);
  EXPECT_EQ(ClaimedInflatedSize("{\"version\":1,\"node\":\"n\"}"), 0u);
  // A gzip header takes at least 10 bytes and the trailer 8, so 17 bytes cannot hold a whole
  // member and no size is claimed.
  EXPECT_EQ(ClaimedInflatedSize(gz.substr(0, 17)), 0u);
  EXPECT_EQ(ClaimedInflatedSize(""), 0u);
}

}  // namespace
}  // namespace gateway
