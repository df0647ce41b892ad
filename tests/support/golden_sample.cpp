/*
 * Builds a sample by wrapping a JSON fixture in a post envelope and running it through the
 * decoder, then moves the payload out.
 */
#include "tests/support/golden_sample.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace testsupport {

common::Data GoldenSample() {
  std::string payload = ReadFile(FixturePath("json/full_sample.json"));
  common::Result<common::DecodedPost> post =
      common::DecodePostData(R"({"version":1,"node":"x","payload":)" + payload + "}");
  EXPECT_FALSE(post.error) << post.error.text();
  return std::move(post.value.Payload);
}

}  // namespace testsupport
