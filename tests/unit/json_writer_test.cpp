#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace common {
namespace {

TEST(JsonDouble, EcmaScriptForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"},       {2, "2"},          {0.5, "0.5"},         {0.52, "0.52"},
               {1e-7, "1e-7"}, {1e21, "1e+21"}, {123456.789, "123456.789"}, {1e-6, "0.000001"},
               {1.5e-7, "1.5e-7"}, {1e20, "100000000000000000000"}, {-0.0, "0"}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(AppendJsonDouble(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonDouble, NonFiniteFails) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_TRUE(AppendJsonDouble(out, v));
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace common
