/*
 * Table-driven tests that pin three things: how an argument list turns into flags, what the usage
 * text shows, and how flags and a configured address become the server URL. The parsing tables
 * feed whole argument lists to ParseFlags and look at the outcome first, since the flags are
 * compared only for accepted lines and the diagnosis only for errors. The URL table skips the
 * parser and sets the fields of Flags directly, so it holds for values however they were obtained.
 * No state is shared between tests, and a new case is normally just one more row.
 */
#include "agent/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace agent {
namespace {

using Outcome = ParsedFlags::Outcome;

// The ends of the 64-bit range are accepted exactly. The refused table holds the neighbours one
// step outside, 9223372036854775808 and -9223372036854775809, so a parser that wraps or clamps
// fails there.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Brackets keep empty arguments and blanks visible in a failure trace: {"-p", ""} prints as "[-p]
// [] ", whereas plain joining would make it look like a lone -p.
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

// Each row states all five results, so an option that disturbs another field or a default is
// caught too. Repeated options keep the last value: -p 1 -p 2 gives 2, and -i followed by -i=false
// gives false.
TEST(ParseFlags, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    // Signed, because parsing checks only that the number fits 64 bits, not that it is a usable
    // port: "-p -1" is accepted and yields -1.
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
    // An assertion rather than an expectation: flags from a refused line mean nothing here. It
    // leaves the whole test, so rows after the first refused one are not tried.
    ASSERT_EQ(r.outcome, Outcome::kOk) << r.diagnosis;
    EXPECT_EQ(r.flags.server, c.server);
    EXPECT_EQ(r.flags.port, c.port);
    EXPECT_EQ(r.flags.sleep, c.sleep);
    EXPECT_EQ(r.flags.insecure, c.insecure);
    EXPECT_EQ(r.flags.configFileName, c.config);
  }
}

// Help is an outcome of its own, apart from errors, and is still reached after valid options, as
// in -s x -h. Single-letter options cannot be bundled, so -si is refused as an unknown name
// instead of being read as -s and -i.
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
    // Help rows carry an empty diagnosisHas and are checked by outcome alone. For errors only a
    // fragment must appear, which leaves the wording free to change as long as the offending
    // option or value is still named.
    if (c.outcome == Outcome::kError) {
      EXPECT_NE(r.diagnosis.find(c.diagnosisHas), std::string::npos) << r.diagnosis;
      EXPECT_EQ(r.diagnosis.find('\n'), std::string::npos) << "one line only: " << r.diagnosis;
    }
  }
}

// Each option is looked up separately, so neither the order of the options nor the column spacing
// is fixed.
TEST(Usage, ListsEveryOptionWithKindUsageAndNonEmptyDefault) {
  std::string usage = Usage("sorvane-agent");
  struct Line {
    std::string_view option;
    std::string_view kind;
    std::string_view text;
    // Also a check in the other direction: for -s and -i the word "default" must not occur
    // anywhere in the option's line.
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
    size_t at = usage.find(std::string("  ") + std::string(l.option));
    // Must stop here when the option is absent, because substr with npos as its start throws
    // std::out_of_range.
    ASSERT_NE(at, std::string::npos) << usage;
    // Cuts from the option to the end of its line, so kind, text and default have to stand on that
    // same line. If no newline follows, the huge length is clamped and the rest of the text is
    // taken.
    std::string line = usage.substr(at, usage.find('\n', at) - at);
    EXPECT_NE(line.find(l.kind), std::string::npos) << line;
    EXPECT_NE(line.find(l.text), std::string::npos) << line;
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
    // A fresh object per row, so no field carries over from the row before.
    Flags f;
    f.server = c.server;
    f.port = c.port;
    f.insecure = c.insecure;
    // Port and scheme are not in the trace; rows sharing a server, such as those for "h", are told
    // apart by the expected URL in the failure message.
    SCOPED_TRACE("server=" + c.server + " conf=" + c.confServer);
    EXPECT_EQ(f.makeServerUrl(c.confServer), c.want);
  }
}

}  // namespace
}  // namespace agent
