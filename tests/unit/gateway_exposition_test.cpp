/*
 * Ties down, byte for byte, the text from which a metrics page is made: label values, numbers,
 * sample lines and the HELP and TYPE lines of a family. Each Append function adds to the end of a
 * string that the caller owns, so a page grows by calling them in turn on one buffer. The last
 * test checks the gateway's own families against those of the nodes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "gateway/exposition.h"
#include "gateway/mapping.h"

namespace gateway {
namespace {

TEST(AppendLabelValue, EscapesBackslashQuoteAndLineFeedOnly) {
  std::string out;
  AppendLabelValue(out, "a\\b\"c\nd\te\r/é{}=,");
  EXPECT_EQ(out, "a\\\\b\\\"c\\nd\te\r/é{}=,");
}

TEST(AppendSampleValue, Forms) {
  struct Case {
    double v;
    const char* want;
  };
  // A number gets the shortest digits that read back to the same double. 18446744073709551615 has
  // no exact double and becomes 2 to the power of 64, printed as 18446744073709552000. Negative
  // zero loses its sign, which the comparison below accepts because -0.0 equals 0.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-42, "-42"},
      {0.5, "0.5"},
      {3.13, "3.13"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740991.0, "9007199254740991"},
      {18446744073709551615.0, "18446744073709552000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendSampleValue(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::stod(out), c.v) << "reads back exactly";
    }
  }
}

TEST(AppendSampleLine, WithAndWithoutLabelsAndTimestamp) {
  Sample s{"sorvane_load1", {{"gateway", "g"}, {"node", "n\"1"}}, 0.25, 1700000000000};
  std::string out;
  AppendSampleLine(out, s, true);
  EXPECT_EQ(out, "sorvane_load1{gateway=\"g\",node=\"n\\\"1\"} 0.25 1700000000000\n");
  out.clear();
  // The sample has a timestamp, but the flag decides whether it is written.
  AppendSampleLine(out, s, false);
  EXPECT_EQ(out, "sorvane_load1{gateway=\"g\",node=\"n\\\"1\"} 0.25\n");
  out.clear();
  AppendSampleLine(out, Sample{"up", {}, 1, 5}, true);
  EXPECT_EQ(out, "up 1 5\n");
}

TEST(AppendTypeLine, Plain) {
  std::string out = "x\n";
  AppendTypeLine(out, "sorvane_uptime_seconds", "gauge");
  EXPECT_EQ(out, "x\n# TYPE sorvane_uptime_seconds gauge\n");
}

// Help text escapes only backslash and line feed; a double quote stays as it is.
TEST(AppendFamilyHead, HelpBeforeTypeWithItsEscapes) {
  std::string out;
  AppendFamilyHead(out, "sorvane_x_total", "counter", "a \"b\" c:\\d\ne");
  EXPECT_EQ(out,
            "# HELP sorvane_x_total a \"b\" c:\\\\d\\ne\n"
            "# TYPE sorvane_x_total counter\n");
}

// The gateway's own families and the nodes' share one page and one store: a name in both, a
// counter without _total or a family without help would reach every scraper.
TEST(OwnFamilies, NamedOnceTypedAndHelped) {
  std::set<std::string_view> names;
  // The set starts with the nodes' names, so the insert below fails for a name shared with them as
  // well as for one listed twice.
  for (const Family& f : Families()) names.insert(f.name);
  const std::set<std::string_view> types = {"counter", "gauge", "histogram"};
  for (const FamilyHead& f : kOwnFamilies) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    EXPECT_TRUE(types.contains(f.type)) << f.name;
    // Works in both directions: a counter must end in _total and no other type may.
    EXPECT_EQ(f.type == "counter", f.name.ends_with("_total")) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
  }
  std::string out;
  AppendFamilyHead(out, Own::kNodeUp);
  EXPECT_TRUE(out.starts_with("# HELP sorvane_node_up Whether")) << out;
  EXPECT_NE(out.find("\n# TYPE sorvane_node_up gauge\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace gateway
