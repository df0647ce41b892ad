/*
 * Table checks for small text helpers: turning a fixed 65-character array into a string, splitting
 * and trimming at white space, and reading decimal numbers. The two number readers differ on bad
 * input: one reports failure, the other returns a value to use, 0 or the largest allowed.
 */
#include "agent/utils/util_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace utils {
namespace {

TEST(ConvertCharsToString, StopsAtFirstZeroOrAfterAll65) {
  char full[65];
  // Fills all 65 places with letters, so a conversion that relied on a terminating zero would read
  // past the end of the array.
  for (int i = 0; i < 65; ++i) full[i] = static_cast<char>('a' + i % 26);
  std::string got = ConvertCharsToString(full);
  ASSERT_EQ(got.size(), 65u);
  EXPECT_EQ(got, std::string(full, 65));

  char empty[65] = {};
  empty[1] = 'x';  // after the first zero: ignored
  EXPECT_EQ(ConvertCharsToString(empty), "");

  char release[65] = {};
  // The 19 bytes are 14 of the release, its zero, and "junk", which must not show up in the
  // result.
  std::memcpy(release, "6.1.0-18-amd64\0junk", 19);
  EXPECT_EQ(ConvertCharsToString(release), "6.1.0-18-amd64");

  // Negative characters become the bytes with the same bits.
  char high[65] = {};
  // Adding 256 gives the expected bytes: -61 becomes 195 (0xc3), -87 becomes 169 (0xa9) and -1
  // becomes 255 (0xff).
  high[0] = static_cast<char>(-61);
  high[1] = static_cast<char>(-87);
  high[2] = static_cast<char>(-1);
  std::string bytes = ConvertCharsToString(high);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xc3);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xa9);
  EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 0xff);
}

TEST(SplitFields, RunsOfWhiteSpace) {
  using Fields = std::vector<std::string_view>;
  struct Case {
    // Held as a string that outlives the comparison, because the fields are views and own no text.
    std::string line;
    Fields want;
  } cases[] = {
      {"cpu0 1 2 3", {"cpu0", "1", "2", "3"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      {"tab\tand\r\nline\fends", {"tab", "and", "line", "ends"}},
      {"multiple     blanks", {"multiple", "blanks"}},
      {"", {}},
      {" \t\r ", {}},
      {"single", {"single"}},
      {"trailing cr\r", {"trailing", "cr"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.line), c.want) << c.line;
}

TEST(TrimSpace, BothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  x  ", "x"}, {"\tmodel \r", "model"}, {"\n\f a b \n", "a b"},
      {"", ""},       {" \r\n\t", ""},         {"inner  blanks", "inner  blanks"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(ParseUint64, StrictDecimal) {
  struct Case {
    const char* in;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"0", true, 0},
      {"1234", true, 1234},
      {"18446744073709551615", true, UINT64_MAX},
      {"000018446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1_000", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at 7, which is no row's wanted value, so a success that never writes the result is
    // caught.
    uint64_t out = 7;
    EXPECT_EQ(ParseUint64(c.in, &out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

TEST(ParseUintField, FailureReadsZeroOrLargest) {
  // Bad characters outweigh size: with a 16-bit limit 70000 gives 65535, but 70000x gives 0.
  struct Case {
    const char* in;
    uint64_t max;
    uint64_t want;
  } cases[] = {
      {"42", UINT64_MAX, 42},
      {"", UINT64_MAX, 0},
      {"4x", UINT64_MAX, 0},
      {"-5", UINT64_MAX, 0},
      {"1.5", UINT64_MAX, 0},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, UINT64_MAX},
      {"123456789012345678901234567890", UINT64_MAX, UINT64_MAX},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, UINT32_MAX},
      {"65535", UINT16_MAX, 65535},
      {"70000", UINT16_MAX, UINT16_MAX},
      {"70000x", UINT16_MAX, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUintField(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace utils
