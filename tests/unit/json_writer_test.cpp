#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace common {
namespace {

using namespace std::string_view_literals;

// Shows the bytes of a case in failure messages, since many are not printable.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
    out += ' ';
  }
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;  // without the enclosing quotes
  } cases[] = {
      {""sv, ""sv},
      {"plain text 123"sv, "plain text 123"sv},
      // The slash, apostrophe, DEL and other printable ASCII stay as they are.
      {"/usr/bin/x'y"sv, "/usr/bin/x'y"sv},
      {"a\x7f"
       "b"sv,
       "a\x7f"
       "b"sv},
      {"~!@#$%^*()_+{}[]|:;,.?`="sv, "~!@#$%^*()_+{}[]|:;,.?`="sv},
      {"say \"hi\""sv, R"(say \"hi\")"sv},
      {"C:\\dir\\"sv, R"(C:\\dir\\)"sv},
      {"a\nb\rc\td"sv, R"(a\nb\rc\td)"sv},
      // Other control bytes have no short form, not even \b and \f; hex digits are lower case.
      {"\x00"sv, R"(\u0000)"sv},
      {"\x01\x08\x0b\x0c\x1a\x1b\x1f"sv, R"(\u0001\u0008\u000b\u000c\u001a\u001b\u001f)"sv},
      {"\x20"sv, " "sv},
      {"<script>&amp;</script>"sv, R"(\u003cscript\u003e\u0026amp;\u003c/script\u003e)"sv},
      // U+2028 and U+2029 are escaped; their neighbours U+2027 and U+202A are not.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c"sv,
       R"(a\u2028b\u2029c)"sv},
      {"\xe2\x80\xa7\xe2\x80\xaa"sv, "\xe2\x80\xa7\xe2\x80\xaa"sv},
      // Valid UTF-8 of every length, including the edges of each range, is copied unchanged.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"sv,
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"sv},
      {"\xc2\x80\xdf\xbf"sv, "\xc2\x80\xdf\xbf"sv},
      {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"sv,
       "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"sv},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"sv, "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"sv},
      // Stray continuation bytes and bytes that never start a sequence.
      {"\x80"sv, R"(\ufffd)"sv},
      {"a\xbf"
       "b"sv,
       R"(a\ufffdb)"sv},
      {"\xff\xfe"sv, R"(\ufffd\ufffd)"sv},
      {"\xf5\x80\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
      // Overlong forms: one replacement per byte.
      {"\xc0\xaf"sv, R"(\ufffd\ufffd)"sv},
      {"\xc1\xbf"sv, R"(\ufffd\ufffd)"sv},
      {"\xe0\x80\xaf"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"\xe0\x9f\xbf"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"\xf0\x8f\xbf\xbf"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
      // Encoded surrogates.
      {"\xed\xa0\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"\xed\xbf\xbf"sv, R"(\ufffd\ufffd\ufffd)"sv},
      // Above U+10FFFF.
      {"\xf4\x90\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
      // Truncated sequences, at the end of the text and before other characters.
      {"\xc3"sv, R"(\ufffd)"sv},
      {"\xe2\x82"sv, R"(\ufffd\ufffd)"sv},
      {"\xf0\x9f\x98"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"\xc3"
       "A"sv,
       R"(\ufffdA)"sv},
      {"\xe2\x82"
       "A"sv,
       R"(\ufffd\ufffdA)"sv},
      {"\xf0\x9f\x98"
       "A"sv,
       R"(\ufffd\ufffd\ufffdA)"sv},
      {"\xe2\x82\xe2\x82\xac"sv, "\\ufffd\\ufffd\xe2\x82\xac"sv},
      // A bad byte does not swallow the valid character after it, nor an escape.
      {"\xff\xc3\xa9<"sv, "\\ufffd\xc3\xa9\\u003c"sv},
      {"\xc3\""sv, R"(\ufffd\")"sv},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix\"" + std::string(c.want) + "\"") << "input bytes: " << Hex(c.in);
  }
}

TEST(JsonDouble, EcmaScriptForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {2, "2"},
      {100, "100"},
      {0.5, "0.5"},
      {0.52, "0.52"},
      {0.07, "0.07"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      // Plain form from 1e-6 up to but not including 1e21.
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.23e-18, "1.23e-18"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-2e-7, "-2e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    EXPECT_FALSE(AppendJsonDouble(out, c.in)) << c.want;
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(JsonDouble, NonFiniteFailsAndAppendsNothing) {
  for (double v : {std::nan(""), -std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_TRUE(AppendJsonDouble(out, v)) << v;
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonInteger, DecimalForms) {
  struct UCase {
    uint64_t in;
    const char* want;
  } ucases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {18446744073709551615ull, "18446744073709551615"}};
  for (const auto& c : ucases) {
    std::string out;
    AppendJsonUint(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  struct ICase {
    int64_t in;
    const char* want;
  } icases[] = {{0, "0"},
                {-1, "-1"},
                {1700000000, "1700000000"},
                {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
                {std::numeric_limits<int64_t>::max(), "9223372036854775807"}};
  for (const auto& c : icases) {
    std::string out;
    AppendJsonInt(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST(FormatIp, TextForms) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {Bytes({127, 0, 0, 1}), "127.0.0.1"},
      {Bytes({0, 0, 0, 0}), "0.0.0.0"},
      {Bytes({255, 255, 255, 255}), "255.255.255.255"},
      {Bytes({10, 200, 0, 9}), "10.200.0.9"},
      // IPv4-mapped IPv6 is written as the IPv4 address.
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}), "192.0.2.1"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}), "0.0.0.0"},
      // Nearly mapped forms are plain IPv6.
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}), "::c000:201"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 192, 0, 2, 1}), "::1:ffff:c000:201"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 1}), "::fffe:c000:201"},
      {Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}), "1::ffff:c000:201"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x16, 0x3e, 0xff, 0xfe, 0x5e, 0x6c, 0x00}),
       "fe80::216:3eff:fe5e:6c00"},
      // Lower case, no leading zeros in a group.
      {Bytes({0x20, 0x01, 0x0d, 0xb8, 0x00, 0xab, 0x00, 0x0c, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD}),
       "2001:db8:ab:c::abcd"},
      // A single zero group is not compressed.
      {Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "2001:db8:0:1:1:1:1:1"},
      {Bytes({0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0}), "1:0:2:0:3:0:4:0"},
      // Of two equal runs the first is compressed; a longer later run wins.
      {Bytes({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}), "2001::1:0:0:1:1"},
      {Bytes({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:0:0:1::1"},
      {Bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "0:0:1::"},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
              0xff, 0xff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = FormatIp(c.in);
    EXPECT_FALSE(r.error) << c.want << ": " << r.error.text();
    EXPECT_EQ(r.value, c.want) << "input bytes: " << Hex(c.in);
  }
}

TEST(FormatIp, OtherLengthsFail) {
  for (size_t n : {1, 2, 3, 5, 6, 8, 15, 17, 32}) {
    Result<std::string> r = FormatIp(std::string(n, '\x01'));
    EXPECT_TRUE(r.error) << n << " bytes";
    EXPECT_EQ(r.value, "") << n << " bytes";
  }
}

TEST(JsonWriter, PlacesCommasAndKeysInNestedValues) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.Field("a", uint64_t{1});
  w.Key("b");
  w.BeginArray();
  w.Uint(2);
  w.Int(-3);
  w.BeginObject();
  w.Key("c");
  w.Null();
  w.EndObject();
  w.Bool(false);
  w.EndArray();
  w.Key("d");
  w.BeginObject();
  w.EndObject();
  w.Field("e<", std::string_view("f\""));
  w.FieldBool("g", true);
  w.Key("h");
  EXPECT_FALSE(w.Double(0.25));
  w.EndObject();
  w.String("");
  w.EndArray();
  EXPECT_EQ(out, R"([{},[],{"a":1,"b":[2,-3,{"c":null},false],"d":{},"e\u003c":"f\"","g":true,)"
                 R"("h":0.25},""])");
}

}  // namespace
}  // namespace common
