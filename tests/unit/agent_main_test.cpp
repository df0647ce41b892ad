/*
 * Checks the agent's pure helpers against fixed expectations: command-line flags and usage text,
 * the server URL, the decoded reply, gzip members, uptime, rounded intervals and URL validation,
 * plus the client's refusal of URLs without a host. The table tests loop over local rows and name
 * the current row with SCOPED_TRACE, so a failure points at its input. EXPECT lets the remaining
 * rows run, while ASSERT ends the test where later lines would rest on a bad result. The gzip
 * tests build their input with Texts, compare the compressed bytes with ReferenceDeflate and read
 * them back with Inflate. Each test creates its own objects, so they can run in any order.
 */
#include "agent/agent_main.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http_client.h"

namespace agent {
namespace {

using Outcome = ParsedFlags::Outcome;
using namespace std::string_view_literals;

// The ends of the signed 64-bit range. The tables accept both of them for -p and for the reply's
// sleep and refuse the numbers one step beyond, so a parser that clamps or wraps fails.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Brackets each argument so that empty ones and ones with spaces stay visible in a failure trace:
// {"-p", ""} becomes "[-p] [] ".
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

// Each row states all five resulting values, so it also proves that options not given keep their
// defaults. Parsing stops at the first non-option, which is why "extra", "--", "-" and an empty
// argument all leave a later -p unread. A repeated option takes its last value: "-p 1 -p 2" gives
// 2. Range is no concern of the parser, so port -1 is accepted here.
TEST(ParseFlags, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    int64_t port;
    int64_t sleep;
    bool insecure;
    std::string config;
  } cases[] = {
      {{}, "", 443, 60, false, "/etc/sorvane.conf"},
      {{"-s", "collector.example"}, "collector.example", 443, 60, false, "/etc/sorvane.conf"},
      {{"--s", "h"}, "h", 443, 60, false, "/etc/sorvane.conf"},
      {{"-s=h:1"}, "h:1", 443, 60, false, "/etc/sorvane.conf"},
      {{"--s=h"}, "h", 443, 60, false, "/etc/sorvane.conf"},
      {{"-s="}, "", 443, 60, false, "/etc/sorvane.conf"},
      // A text option takes the next argument even when it looks like an option.
      {{"-s", "-i"}, "-i", 443, 60, false, "/etc/sorvane.conf"},
      // A value after "=" may itself hold "=".
      {{"-f=a=b"}, "", 443, 60, false, "a=b"},
      {{"-p", "8443"}, "", 8443, 60, false, "/etc/sorvane.conf"},
      {{"--p=8443"}, "", 8443, 60, false, "/etc/sorvane.conf"},
      {{"-p", "-1"}, "", -1, 60, false, "/etc/sorvane.conf"},
      {{"-p", "+5"}, "", 5, 60, false, "/etc/sorvane.conf"},
      {{"-p", "0443"}, "", 443, 60, false, "/etc/sorvane.conf"},
      {{"-p", "9223372036854775807"}, "", kMax, 60, false, "/etc/sorvane.conf"},
      {{"-p", "-9223372036854775808"}, "", kMin, 60, false, "/etc/sorvane.conf"},
      {{"-d", "0"}, "", 443, 0, false, "/etc/sorvane.conf"},
      {{"-d=2"}, "", 443, 2, false, "/etc/sorvane.conf"},
      {{"-i"}, "", 443, 60, true, "/etc/sorvane.conf"},
      {{"--i"}, "", 443, 60, true, "/etc/sorvane.conf"},
      {{"-i=true"}, "", 443, 60, true, "/etc/sorvane.conf"},
      {{"-i=false"}, "", 443, 60, false, "/etc/sorvane.conf"},
      {{"-i", "-i=false"}, "", 443, 60, false, "/etc/sorvane.conf"},
      // The boolean never takes the next argument: "false" is the first non-option and ends
      // the options, so -s is not read.
      {{"-i", "false", "-s", "x"}, "", 443, 60, true, "/etc/sorvane.conf"},
      {{"-f", "/tmp/x.conf"}, "", 443, 60, false, "/tmp/x.conf"},
      {{"-p", "1", "-p", "2"}, "", 2, 60, false, "/etc/sorvane.conf"},
      {{"-s", "a", "extra", "-p", "1"}, "a", 443, 60, false, "/etc/sorvane.conf"},
      {{"--", "-p", "1"}, "", 443, 60, false, "/etc/sorvane.conf"},
      {{"-", "-p", "1"}, "", 443, 60, false, "/etc/sorvane.conf"},
      {{"", "-p", "1"}, "", 443, 60, false, "/etc/sorvane.conf"},
      {{"-i", "-s", "127.0.0.1:8080", "-d", "2", "-f", "c"}, "127.0.0.1:8080", 443, 2, true, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    ParsedFlags r = ParseFlags(c.args);
    // A refused line ends the test and prints its diagnosis, since comparing the flags of a failed
    // parse would only add misleading failures.
    ASSERT_EQ(r.outcome, Outcome::kOk) << r.diagnosis;
    EXPECT_EQ(r.flags.server, c.server);
    EXPECT_EQ(r.flags.port, c.port);
    EXPECT_EQ(r.flags.sleep, c.sleep);
    EXPECT_EQ(r.flags.insecure, c.insecure);
    EXPECT_EQ(r.flags.configFileName, c.config);
  }
}

// Help is an outcome of its own, not an error, and is found after other options too. Numbers must
// be plain decimal integers: a hexadecimal prefix, an underscore, a leading space or a fraction is
// refused. Single letters are not bundled, so "-si" is one unknown option and not -s with -i. An
// option that needs a value is refused when it comes last.
TEST(ParseFlags, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string_view diagnosisHas;  // for errors: a piece of the one-line diagnosis
  } cases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"-help"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"--h"}, Outcome::kHelp, ""},
      {{"-s", "x", "-h"}, Outcome::kHelp, ""},
      {{"-x"}, Outcome::kError, "-x"},
      {{"-server", "x"}, Outcome::kError, "-server"},
      {{"-si"}, Outcome::kError, "-si"},
      {{"---s", "x"}, Outcome::kError, "---s"},
      {{"-=x"}, Outcome::kError, "-=x"},
      {{"-p", "abc"}, Outcome::kError, "abc"},
      {{"-p", ""}, Outcome::kError, "-p"},
      {{"-p="}, Outcome::kError, "-p"},
      {{"-p", "0x1bb"}, Outcome::kError, "0x1bb"},
      {{"-p", "1_000"}, Outcome::kError, "1_000"},
      {{"-p", " 1"}, Outcome::kError, "-p"},
      {{"-p", "9223372036854775808"}, Outcome::kError, "9223372036854775808"},
      {{"-p", "-9223372036854775809"}, Outcome::kError, "-9223372036854775809"},
      {{"-p", "99999999999999999999999"}, Outcome::kError, "-p"},
      {{"-d", "1.5"}, Outcome::kError, "1.5"},
      {{"-d", "-"}, Outcome::kError, "-d"},
      {{"-p"}, Outcome::kError, "-p"},
      {{"-s", "h", "-d"}, Outcome::kError, "-d"},
      {{"-i=maybe"}, Outcome::kError, "maybe"},
      {{"-i="}, Outcome::kError, "-i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    ParsedFlags r = ParseFlags(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    // Help rows have no piece of text to look for, so only their outcome is checked.
    if (c.outcome == Outcome::kError) {
      EXPECT_NE(r.diagnosis.find(c.diagnosisHas), std::string::npos) << r.diagnosis;
      EXPECT_EQ(r.diagnosis.find('\n'), std::string::npos) << "one line only: " << r.diagnosis;
    }
  }
}

// Finds each option's line separately, so the order of the options in the text is free, but kind,
// description and default must share one line.
TEST(Usage, ListsEveryOptionWithKindUsageAndNonEmptyDefault) {
  std::string usage = Usage("sorvane-agent");
  struct Line {
    std::string_view option;
    std::string_view kind;
    std::string_view text;
    std::string_view def;  // empty: no default is shown
  } lines[] = {
      {"-s", "text", "Server address", ""},
      {"-p", "integer", "Server port", "(default 443)"},
      {"-d", "integer", "Duration of sleep between data points", "(default 60)"},
      {"-i", "true|false", "Do not use tls (https) for connecting to server", ""},
      {"-f", "text", "The config file to use", "(default \"/etc/sorvane.conf\")"},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.option);
    // The two leading spaces are part of the search, so a bare "-s" within other words is not
    // taken for the option's line.
    size_t at = usage.find(std::string("  ") + std::string(l.option));
    ASSERT_NE(at, std::string::npos) << usage;
    // Cuts from the option up to the next line feed. Without one, find returns npos and the count
    // is still larger than what remains, so substr takes everything to the end.
    std::string line = usage.substr(at, usage.find('\n', at) - at);
    EXPECT_NE(line.find(l.kind), std::string::npos) << line;
    EXPECT_NE(line.find(l.text), std::string::npos) << line;
    // Options whose default is empty text or false must not show a default at all, so the word
    // itself must be missing from the line.
    if (l.def.empty()) {
      EXPECT_EQ(line.find("default"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find(l.def), std::string::npos) << line;
    }
  }
}

TEST(MakeServerUrl, Table) {
  struct Case {
    std::string server;      // -s
    int64_t port;            // -p
    bool insecure;           // -i
    std::string confServer;  // "server_addr"
    std::string_view want;
  } cases[] = {
      {"", 443, false, "collector.example.com", "https://collector.example.com"},
      {"cli.example", 443, false, "conf.example", "https://cli.example"},
      {"", 443, false, "", "https://"},
      {"", 443, true, "", "http://:443"},
      // The host carries its own port, so -p is ignored.
      {"h.example:8443", 9000, false, "", "https://h.example:8443"},
      {"h.example:8443", 9000, true, "", "http://h.example:8443"},
      {"", 9000, false, "conf.example:8080", "https://conf.example:8080"},
      {"[::1]", 443, false, "", "https://[::1]"},
      {"[::1]", 8443, false, "", "https://[::1]:8443"},
      {"[::1]:8443", 9000, false, "", "https://[::1]:8443"},
      {"[::1]", 443, true, "", "http://[::1]:443"},
      // An unbracketed IPv6 address ending in digits reads as carrying a port.
      {"::1", 8443, false, "", "https://::1"},
      {"::1", 443, true, "", "http://::1"},
      {"fe80::a", 8443, false, "", "https://fe80::a:8443"},
      {"h", 443, true, "", "http://h:443"},
      {"h", 8080, true, "", "http://h:8080"},
      {"h", 443, false, "", "https://h"},
      {"h", 8443, false, "", "https://h:8443"},
      {"h", -5, false, "", "https://h:-5"},
      // Digits must follow the last colon for it to be a port.
      {"h:", 443, false, "", "https://h:"},
      {"h:", 443, true, "", "http://h::443"},
      {"h:80a", 9000, false, "", "https://h:80a:9000"},
      // Characters not allowed in a URL host are escaped; sub-delimiters are not.
      {"bad host", 443, false, "", "https://bad%20host"},
      {"a/b?c#d@e%f", 443, false, "", "https://a%2Fb%3Fc%23d%40e%25f"},
      {"user:pw@evil", 443, false, "", "https://user:pw%40evil"},
      {"h\xC3\xA9st", 443, false, "", "https://h%C3%A9st"},
      {"a\"b<c>\\d", 443, false, "", "https://a%22b%3Cc%3E%5Cd"},
      {"a!$&'()*+,;=b~_-.c", 443, false, "", "https://a!$&'()*+,;=b~_-.c"},
      {"tab\there", 443, false, "", "https://tab%09here"},
  };
  for (const Case& c : cases) {
    // The fields are set directly instead of through ParseFlags, so a failure here points at the
    // URL building and not at the parsing.
    Flags f;
    f.server = c.server;
    f.port = c.port;
    f.insecure = c.insecure;
    SCOPED_TRACE("server=" + c.server + " conf=" + c.confServer);
    EXPECT_EQ(f.makeServerUrl(c.confServer), c.want);
  }
}

// A void reply gives no value at all, whereas a valid one without the fields gives an empty Die
// and a Sleep of 0. Key names are matched without regard to case, but values are kept as written,
// so "Please" does not become "please". Sleep must be written as an integer: 30.0 and 3e1 are
// refused although both are whole numbers.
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
    // This must be an ASSERT: if a row meant to be void were decoded, or the reverse, the
    // comparisons below would have nothing sensible to compare.
    ASSERT_EQ(r.has_value(), c.valid);
    // For void rows the empty die and the 0 in the table are only fillers.
    if (!r) continue;
    EXPECT_EQ(r->Die, c.die);
    EXPECT_EQ(r->Sleep, c.sleep);
  }
}

// A decoder that calls itself for each level could run out of stack on 100000 nested arrays. The
// sleep key comes after them, so the value 2 also proves that the skipped part was left at the
// right place.
TEST(DecodeResponse, DeepNestingIsNoProblem) {
  std::string body =
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"sleep\":2}";
  std::optional<Response> r = DecodeResponse(body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Sleep, 2);
}

// Decompresses one gzip member and reports through `consumed` how many input bytes it used and
// through `rc` the last zlib code. The loop goes on while inflate returns Z_OK, so a whole member
// ends with Z_STREAM_END and a damaged or cut one with an error code. Bytes after the member are
// not read, which leaves `consumed` smaller than the input.
std::string Inflate(std::string_view gz, size_t* consumed, int* rc) {
  z_stream zs{};
  // Window bits of 15 allow the largest window, and the added 16 makes zlib expect a gzip header
  // and trailer, so it verifies the checksum and length as well.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // zlib declares its input pointer without const, though inflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    *rc = inflate(&zs, Z_NO_FLUSH);
    // Only the filled part of the buffer is valid. A text of 5000 bytes comes out as 4096 bytes in
    // the first round and 904 in the second.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (*rc == Z_OK);
  *consumed = gz.size() - zs.avail_in;
  inflateEnd(&zs);
  return out;
}

// Raw deflate at level 6 with a sync flush after the text: what the member's body must hold.
std::string ReferenceDeflate(std::string_view text) {
  // The negative window bits ask for raw deflate without header or trailer. Level, window, memory
  // level and strategy all influence the output, so the byte comparison in the gzip test holds
  // only while they match the writer's.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is meant for compressing in one finishing call; the 64 spare bytes make room for
  // what the extra sync flush adds, so both calls below can complete without more output space.
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The flush must come before the finish. It ends the text's data on a byte boundary, and the
  // finish then adds a closing block without text; a single Z_FINISH would give different bytes.
  EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Reads four bytes with the lowest first, as the gzip trailer stores them: 01 02 00 00 gives 513.
// The caller must make sure that at + 4 does not pass the end. The step through unsigned char
// matters where char is signed, as a byte of 0xff would otherwise spread ones over the higher
// bytes.
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Gives exactly n bytes of JSON-like text. The generator starts from a fixed number, so the same n
// yields the same text in every run, and a shorter text is the beginning of a longer one.
std::string Texts(size_t n) {
  // Compressible but not trivial, and longer than one output chunk once compressed.
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    // Unsigned arithmetic wraps at 32 bits by definition. The low bits of such a generator repeat
    // soon, so the name is taken from the bits above the lowest eight.
    x = x * 1103515245 + 12345;
    s += "{\"name\":\"proc" + std::to_string((x >> 8) % 100000) +
         "\",\"rss\":" + std::to_string(x % 7919) + "},";
  }
  // This may cut the last object in the middle, which is harmless because the text is only
  // compressed and never parsed.
  s.resize(n);
  return s;
}

// One writer serves all three texts, from an empty one to 300000 bytes, so the checks also cover
// reuse after an empty input.
TEST(Gzip, OneMemberWithFixedHeaderLevelSixAndTrailer) {
  GzipWriter w;
  for (std::string text :
       {std::string(), std::string(R"({"version":1,"node":"n","payload":{}})"), Texts(300000)}) {
    SCOPED_TRACE(text.size());
    std::string gz = w.Compress(text);
    // Ten header bytes and eight trailer bytes make 18. The offsets below subtract from the size,
    // so a shorter result would wrap around and has to end the test here.
    ASSERT_GE(gz.size(), 18u);
    // Magic, deflate, no flags (no name, no comment), time 0, extra flags 0, OS 255.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(gz.substr(10, gz.size() - 18), ReferenceDeflate(text));
    // The trailer's checksum covers the uncompressed text, not the deflated body between header
    // and trailer.
    uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    EXPECT_EQ(Le32(gz, gz.size() - 8), static_cast<uint32_t>(crc));
    // The last four bytes hold the uncompressed length modulo 2^32: 300000 is stored as e0 93 04
    // 00.
    EXPECT_EQ(Le32(gz, gz.size() - 4), static_cast<uint32_t>(text.size()));
    size_t consumed = 0;
    int rc = 0;
    EXPECT_EQ(Inflate(gz, &consumed, &rc), text);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(consumed, gz.size()) << "bytes after the single member";
  }
}

// The larger text is compressed between two runs of the smaller one, so history or output left in
// the writer would show as a difference between `first` and `again`. `first` comes from a new
// writer and serves as the fresh result for `a`.
TEST(Gzip, ReusedWriterGivesTheSameBytesAsAFreshOne) {
  std::string a = Texts(5000);
  std::string b = Texts(70000);
  GzipWriter reused;
  std::string first = reused.Compress(a);
  std::string other = reused.Compress(b);
  std::string again = reused.Compress(a);
  EXPECT_EQ(first, again);
  EXPECT_EQ(other, GzipWriter().Compress(b));
  size_t consumed = 0;
  int rc = 0;
  EXPECT_EQ(Inflate(other, &consumed, &rc), b);
}

// A lease hands its writer back when it is destroyed, so the inner scopes decide when a writer
// becomes idle. Built() counts the writers made so far and does not fall, while Idle() counts
// those waiting to be taken.
TEST(GzipWriterPool, ReturnsWritersForReuseInsteadOfBuilding) {
  GzipWriterPool pool;
  EXPECT_EQ(pool.Built(), 0u);
  GzipWriter* first = nullptr;
  {
    GzipWriterPool::Lease lease = pool.Take();
    // The pointer is kept only to compare identities after the lease has ended; it is not used to
    // reach the writer.
    first = lease.get();
    EXPECT_EQ(pool.Built(), 1u);
    EXPECT_EQ(pool.Idle(), 0u);
    lease->Compress("x");
  }
  EXPECT_EQ(pool.Idle(), 1u);
  {
    GzipWriterPool::Lease lease = pool.Take();
    EXPECT_EQ(lease.get(), first);
    EXPECT_EQ(pool.Built(), 1u);
    // A second upload at the same time gets a writer of its own.
    GzipWriterPool::Lease second = pool.Take();
    EXPECT_NE(second.get(), first);
    EXPECT_EQ(pool.Built(), 2u);
  }
  // Both leases ended with the scope, so the pool keeps two writers and not just the first.
  EXPECT_EQ(pool.Idle(), 2u);
}

// Only the first field counts, and its fraction is cut off, not rounded: 0.99 gives 0. The whole
// field must be a number, so "12.5x" gives 0 and not 12. Negative or unreadable input gives 0 too,
// while a number too large for 64 bits gives the largest value.
TEST(ParseUptime, Table) {
  struct Case {
    std::string_view text;
    uint64_t want;
  } cases[] = {
      {"12345.67 890.12\n", 12345},
      {"0.99 1.00\n", 0},
      {"42\n", 42},
      {"\t 42.9   7\n", 42},
      {"1e3 0", 1000},
      {"", 0},
      {"\n", 0},
      {"abc 1", 0},
      {"12,5 1", 0},
      {"12.5x 1", 0},
      {"-5 1", 0},
      {"-0.5 1", 0},
      {"nan 1", 0},
      {"18446744073709551615.0 1", std::numeric_limits<uint64_t>::max()},
      {"99999999999999999999999 1", std::numeric_limits<uint64_t>::max()},
      {"1e400 1", std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseUptime(c.text), c.want);
  }
}

// Half a millisecond is the turning point: 499999 ns gives 0, 500000 gives 1 and 1499999 still
// gives 1. The result is unsigned, so a negative difference must become 0 and not a huge number.
TEST(MillisBetween, RoundsHalfUpOnTheMonotonicClock) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;  // curr - prev
    uint64_t want;
  } cases[] = {
      {0, 0},
      {1, 0},
      {499999, 0},
      {500000, 1},
      {1499999, 1},
      {1500000, 2},
      {60000000000, 60000},
      {60000499999, 60000},
      {60000500000, 60001},
      {-1, 0},
      {-60000000000, 0},
  };
  common::TimeStamp prev;
  // Both time points are built from fixed durations, so the result does not depend on when the
  // test runs.
  prev.mono = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // The wall clock must play no part: step it backwards.
  prev.wall = std::chrono::system_clock::time_point(std::chrono::hours(2000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    common::TimeStamp curr;
    curr.mono = prev.mono + nanoseconds(c.ns);
    curr.wall = prev.wall - std::chrono::hours(1);
    EXPECT_EQ(MillisBetween(prev, curr), c.want);
  }
}

// The rows have the form of makeServerUrl's results with a path added, so this is where unusable
// hosts and ports are caught. An escaped non-ASCII letter passes, but an escaped space or slash in
// the host does not, nor does a port beyond 65535 or an unbracketed IPv6 address.
TEST(ValidateUrl, Table) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://collector.example.com/sr/agent/v1/add", true},
      {"http://127.0.0.1:8080/sr/agent/v1/add", true},
      {"https://[::1]:8443/sr/agent/v1/add", true},
      {"https://h%C3%A9st/sr/agent/v1/add", true},
      // No host: left for the client to refuse.
      {"https:///sr/agent/v1/add", true},
      {"https://bad%20host/sr/agent/v1/add", false},
      {"https://a%2Fb/sr/agent/v1/add", false},
      {"https://h:-5/sr/agent/v1/add", false},
      {"https://h:99999999/sr/agent/v1/add", false},
      {"http://::1/sr/agent/v1/add", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    common::Error e = ValidateUrl(c.url);
    EXPECT_EQ(e.ok(), c.ok) << e.text();
  }
}

// libcurl reads "http:///localhost:1/x" as the host "localhost"; the client must not send it
// anywhere.
TEST(HttpClient, RefusesUrlWithoutHost) {
  HttpClient client(std::chrono::seconds(2));
  // The host is missing in three ways: before the path, before a port and after user information.
  for (std::string url : {"http:///localhost:1/sr/agent/v1/add", "http://:1/sr/agent/v1/add",
                          "https://user:secret@/x"}) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    HttpResult r = client.Do(req);
    EXPECT_EQ(r.response.status, 0);
    // Status 0 only says that no response came. The text shows that the missing host was the
    // reason and not, say, a failed connection.
    EXPECT_NE(r.error.text().find("no host"), std::string::npos) << r.error.text();
    // The last URL carries a password, which the error text must not repeat.
    EXPECT_EQ(r.error.text().find("secret"), std::string::npos) << r.error.text();
  }
}

}  // namespace
}  // namespace agent
