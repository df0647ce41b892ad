#include "agent/reply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace agent {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DecodeResponse, Table) {
  struct Case {
    std::string_view body;
    bool valid;
    std::string_view die;
    int64_t sleep;
  } cases[] = {
      {R"({"sleep":30})", true, "", 30},
      {R"({"sleep":0})", true, "", 0},
      {R"({"sleep":-5})", true, "", -5},
      {R"({"SLEEP":30})", true, "", 30},
      {R"({"sLeEp":30})", true, "", 30},
      {R"({"die":"please"})", true, "please", 0},
      {R"({"Die":"Please"})", true, "Please", 0},
      {R"({"DIE":"please","sleep":7})", true, "please", 7},
      {R"({"die":"\u0070lease"})", true, "please", 0},
      {R"({"\u0073leep":6})", true, "", 6},
      // Simple case folding maps the long s to "s".
      {"{\"\xC5\xBFleep\":4}", true, "", 4},
      {"{\"sl\xC3\xA9"
       "ep\":4}",
       true, "", 0},
      {R"({})", true, "", 0},
      {R"({"die":null,"sleep":null})", true, "", 0},
      {R"({"other":[1,{"sleep":"x"}],"sleep":3,"more":{"die":5}})", true, "", 3},
      // Keys inside nested values are not the reply's fields.
      {R"({"x":{"sleep":5,"die":"please"}})", true, "", 0},
      // Document order: the later key wins, whatever its case; null leaves the field alone.
      {R"({"sleep":5,"sleep":7})", true, "", 7},
      {R"({"sleep":5,"SLEEP":7})", true, "", 7},
      {R"({"SLEEP":7,"sleep":5})", true, "", 5},
      {R"({"sleep":5,"sleep":null})", true, "", 5},
      {R"({"die":"please","die":"no"})", true, "no", 0},
      {"{\"sleep\":5}\n ", true, "", 5},
      {R"({"sleep":9223372036854775807})", true, "", kMax},
      {R"({"sleep":-9223372036854775808})", true, "", kMin},
      {R"({"sleep":-0})", true, "", 0},
      // A wrong type anywhere makes the whole reply void, a die request included.
      {R"({"sleep":30.0})", false, "", 0},
      {R"({"sleep":3e1})", false, "", 0},
      {R"({"sleep":"30"})", false, "", 0},
      {R"({"sleep":1e30})", false, "", 0},
      {R"({"sleep":true})", false, "", 0},
      {R"({"sleep":[30]})", false, "", 0},
      {R"({"sleep":{}})", false, "", 0},
      {R"({"sleep":9223372036854775808})", false, "", 0},
      {R"({"sleep":-9223372036854775809})", false, "", 0},
      {R"({"sleep":99999999999999999999})", false, "", 0},
      {R"({"die":"please","sleep":"1"})", false, "", 0},
      {R"({"die":1})", false, "", 0},
      {R"({"die":true})", false, "", 0},
      {R"({"die":["please"]})", false, "", 0},
      {R"({"die":{"x":"please"}})", false, "", 0},
      // Not exactly one JSON object.
      {R"({"die":"please"}x)", false, "", 0},
      {R"({"die":"please"}{})", false, "", 0},
      {R"({"die":"please"} [])", false, "", 0},
      {R"([{"die":"please"}])", false, "", 0},
      {R"("please")", false, "", 0},
      {"30", false, "", 0},
      {"null", false, "", 0},
      {"{", false, "", 0},
      {"{\"die\":\"please\"", false, "", 0},
      {R"({"sleep":01})", false, "", 0},
      {R"({"sleep":1 /* c */})", false, "", 0},
      {R"({'sleep':1})", false, "", 0},
      {" ", false, "", 0},
      {"<html>500</html>", false, "", 0},
      // A byte-order mark is not JSON white space, so it makes the reply not JSON.
      {"\xEF\xBB\xBF{\"die\":\"please\"}", false, "", 0},
      {"\xEF\xBB\xBF{\"sleep\":30}", false, "", 0},
      {" \xEF\xBB\xBF{\"sleep\":30}", false, "", 0},
      {"\xEF\xBB{\"sleep\":30}", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::optional<Response> r = DecodeResponse(c.body);
    ASSERT_EQ(r.has_value(), c.valid);
    if (!r) continue;
    EXPECT_EQ(r->Die, c.die);
    EXPECT_EQ(r->Sleep, c.sleep);
  }
}

// An offer of kept samples that is not an integer withdraws the offer and nothing else: the
// same reply's period and stop request still count, where a bad period voids the whole reply.
TEST(DecodeResponse, BacklogTable) {
  struct Case {
    std::string_view body;
    bool valid;
    int64_t backlog;
    std::string_view die;
    int64_t sleep;
  } cases[] = {
      {R"({"backlog":3600})", true, 3600, "", 0},
      {R"({"backlog":1})", true, 1, "", 0},
      {R"({"backlog":0})", true, 0, "", 0},
      {R"({"backlog":-3})", true, -3, "", 0},
      {R"({"BACKLOG":60})", true, 60, "", 0},
      {R"({"BackLog":60,"sleep":5})", true, 60, "", 5},
      // The Kelvin sign folds to "k".
      {"{\"bac\xE2\x84\xAAlog\":60}", true, 60, "", 0},
      {R"({"back_log":60})", true, 0, "", 0},
      {R"({"backlogs":60})", true, 0, "", 0},
      {R"({"x":{"backlog":60}})", true, 0, "", 0},
      {R"({"backlog":9223372036854775807})", true, kMax, "", 0},
      // Integers beyond 64 bits are integers still, of their sign.
      {R"({"backlog":9223372036854775808})", true, kMax, "", 0},
      {R"({"backlog":123456789012345678901234567890})", true, kMax, "", 0},
      {R"({"backlog":-123456789012345678901234567890})", true, -1, "", 0},
      {R"({"backlog":-9223372036854775808})", true, kMin, "", 0},
      // Not an integer: no offer, and the rest of the reply stands.
      {R"({"backlog":"3600","die":"please"})", true, 0, "please", 0},
      {R"({"backlog":3600.0,"sleep":7})", true, 0, "", 7},
      {R"({"backlog":36e2})", true, 0, "", 0},
      {R"({"backlog":true,"sleep":2})", true, 0, "", 2},
      {R"({"backlog":[3600],"sleep":2})", true, 0, "", 2},
      {R"({"backlog":{"seconds":3600,"sleep":"x"},"sleep":2})", true, 0, "", 2},
      // The later key wins, whatever it holds; null leaves the field as it was.
      {R"({"backlog":60,"backlog":"x"})", true, 0, "", 0},
      {R"({"backlog":"x","BACKLOG":60})", true, 60, "", 0},
      {R"({"backlog":60,"backlog":null})", true, 60, "", 0},
      {R"({"backlog":null})", true, 0, "", 0},
      // A reply void for another reason carries no offer either.
      {R"({"backlog":60,"sleep":"5"})", false, 0, "", 0},
      {R"({"backlog":60} x)", false, 0, "", 0},
      // A number beyond a double's range is no JSON the parser takes, under any key.
      {R"({"backlog":1e400})", false, 0, "", 0},
      {R"({"backlog":60,"other":-1e400})", false, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::optional<Response> r = DecodeResponse(c.body);
    ASSERT_EQ(r.has_value(), c.valid);
    if (!r) continue;
    EXPECT_EQ(r->Backlog, c.backlog);
    EXPECT_EQ(r->Die, c.die);
    EXPECT_EQ(r->Sleep, c.sleep);
  }
}

TEST(DecodeResponse, DeepNestingIsNoProblem) {
  std::string body =
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"sleep\":2}";
  std::optional<Response> r = DecodeResponse(body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Sleep, 2);
}

}  // namespace
}  // namespace agent
