/*
 * Takes the gateway's command line from a list of arguments to a filled-in Flags: defaults, given
 * values and refusals. Parse builds the argument vector that main would receive and hands it to
 * ParseFlags, whose result carries an error or a value, so the tests look at the error first.
 * ParseDuration and ParseBytes are also tested by themselves, because the option tests use only a
 * few of the forms they accept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/flags.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;

common::Result<Flags> Parse(std::vector<std::string> args) {
  // The program's name takes the first place, as it does in main. It goes in before any pointer is
  // taken, because the insert may move the strings.
  args.insert(args.begin(), "sorvane-gateway");
  std::vector<char*> argv;
  // The pointers lead into this function's own copy of the strings, so they are writable but end
  // with the call.
  for (std::string& a : args) argv.push_back(a.data());
  // C promises a null pointer after the last argument. It is not part of the count, which is why
  // the size of args is passed on and not that of argv.
  argv.push_back(nullptr);
  return ParseFlags(static_cast<int>(args.size()), argv.data());
}

TEST(GatewayFlags, Defaults) {
  auto r = Parse({});
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.value.listen, "127.0.0.1:8480");
  EXPECT_TRUE(r.value.tlsCert.empty());
  EXPECT_TRUE(r.value.authFile.empty());
  EXPECT_FALSE(r.value.noAuth);
  EXPECT_FALSE(r.value.metricsNoAuth);
  EXPECT_TRUE(r.value.remoteWrite.empty());
  // Here and for maxSampleAge an empty optional means that the option was not given, which no
  // number has to stand for.
  EXPECT_FALSE(r.value.period.has_value());
  EXPECT_EQ(r.value.maxProcessGroups, 100u);
  EXPECT_EQ(r.value.maxSeriesPerNode, 20000u);
  EXPECT_EQ(r.value.queueBytes, kDefaultQueueBytes);
  EXPECT_EQ(r.value.queueDir, "sorvane-gateway-queue");  // durable, in the working directory
  EXPECT_FALSE(r.value.queueSyncAlways);
  EXPECT_EQ(r.value.queueSyncEvery, 1s);
  EXPECT_EQ(r.value.remoteWriteConcurrency, 4u);
  EXPECT_EQ(r.value.maxClockSkew, 300s);
  EXPECT_FALSE(r.value.maxSampleAge.has_value());
  EXPECT_EQ(r.value.nodeTtl, 3600s);
  EXPECT_EQ(r.value.maxConnectionsPerAddress, 256u);
  // 256 MiB, or 268435456 bytes.
  EXPECT_EQ(r.value.maxInflightBytes, size_t{256} << 20);
  EXPECT_EQ(r.value.maxNodes, 20000u);
  EXPECT_EQ(r.value.maxNodesPerUser, 1000u);
  EXPECT_EQ(r.value.maxSeriesPerUser, 1000000u);
  EXPECT_EQ(r.value.metricsMaxSeries, 1000000u);
  EXPECT_FALSE(r.value.help);
  EXPECT_FALSE(r.value.version);
}

// A value may follow as the next argument or after an equals sign, as with --tls-key=k.pem, and
// both forms can be mixed. --remote-write may be repeated, and its values are kept in the order
// given.
TEST(GatewayFlags, EveryOptionTakesItsValue) {
  auto r = Parse({"--listen",
                  "[::1]:9000",
                  "--tls-cert",
                  "c.pem",
                  "--tls-key=k.pem",
                  "--auth-file",
                  "users",
                  "--metrics-auth-file",
                  "scrapers",
                  "--remote-write",
                  "http://a/api/v1/write",
                  "--remote-write",
                  "https://b:8428/api/v1/write",
                  "--remote-write-auth-file",
                  "rw",
                  "--period",
                  "30",
                  "--instance",
                  "gw1",
                  "--max-process-groups",
                  "7",
                  "--max-series-per-node",
                  "900",
                  "--queue-bytes",
                  "64MiB",
                  "--node-ttl",
                  "1h30m",
                  "--max-connections",
                  "50",
                  "--max-connections-per-address",
                  "9",
                  "--max-inflight-bytes",
                  "1GiB",
                  "--queue-dir",
                  "/var/lib/q",
                  "--queue-sync",
                  "10s",
                  "--remote-write-concurrency",
                  "9",
                  "--max-clock-skew",
                  "90s",
                  "--max-sample-age",
                  "2h",
                  "--max-nodes",
                  "500",
                  "--max-nodes-per-user=50",
                  "--max-series-per-user",
                  "7000",
                  "--metrics-max-series",
                  "12345"});
  ASSERT_FALSE(r.error) << r.error.text();
  const Flags& f = r.value;
  EXPECT_EQ(f.listen, "[::1]:9000");
  EXPECT_EQ(f.tlsCert, "c.pem");
  EXPECT_EQ(f.tlsKey, "k.pem");
  EXPECT_EQ(f.authFile, "users");
  EXPECT_EQ(f.metricsAuthFile, "scrapers");
  EXPECT_EQ(f.remoteWrite,
            (std::vector<std::string>{"http://a/api/v1/write", "https://b:8428/api/v1/write"}));
  EXPECT_EQ(f.remoteWriteAuthFile, "rw");
  EXPECT_EQ(f.period, 30);
  EXPECT_EQ(f.instance, "gw1");
  EXPECT_EQ(f.maxProcessGroups, 7u);
  EXPECT_EQ(f.maxSeriesPerNode, 900u);
  EXPECT_EQ(f.queueBytes, size_t{64} << 20);
  // 1h30m is 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(f.nodeTtl, 5400s);
  EXPECT_EQ(f.maxConnections, 50u);
  EXPECT_EQ(f.maxConnectionsPerAddress, 9u);
  EXPECT_EQ(f.maxInflightBytes, size_t{1} << 30);
  EXPECT_EQ(f.queueDir, "/var/lib/q");
  // --queue-sync takes either a duration, which sets queueSyncEvery and leaves this false, or the
  // word always, which sets this to true.
  EXPECT_FALSE(f.queueSyncAlways);
  EXPECT_EQ(f.queueSyncEvery, 10s);
  EXPECT_EQ(f.remoteWriteConcurrency, 9u);
  EXPECT_EQ(f.maxClockSkew, 90s);
  EXPECT_EQ(f.maxSampleAge, 7200s);
  EXPECT_EQ(f.maxNodes, 500u);
  EXPECT_EQ(f.maxNodesPerUser, 50u);
  EXPECT_EQ(f.maxSeriesPerUser, 7000u);
  EXPECT_EQ(f.metricsMaxSeries, 12345u);
}

TEST(GatewayFlags, QueueInMemoryAndSyncAlways) {
  auto r = Parse({"--queue-dir", "", "--queue-sync", "always"});
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.value.queueDir, "");
  EXPECT_TRUE(r.value.queueSyncAlways);
}

TEST(GatewayFlags, HelpAndVersionSkipTheOtherChecks) {
  for (const char* flag : {"-h", "--help"}) {
    // A certificate without its key is an error by itself, as Refusals shows; next to a request
    // for help it must not keep the user from getting the help.
    auto r = Parse({flag, "--tls-cert", "only-half"});
    ASSERT_FALSE(r.error) << flag;
    EXPECT_TRUE(r.value.help);
  }
  auto v = Parse({"--version"});
  ASSERT_FALSE(v.error);
  EXPECT_TRUE(v.value.version);
  EXPECT_NE(Usage().find("--remote-write-auth-file"), std::string::npos);
  // The defaults it states are the defaults.
  EXPECT_NE(Usage().find("(default ./" + std::string(kDefaultQueueDir) + ")"), std::string::npos);
  // The shift turns bytes into whole GiB, so the text can only match a default that is a multiple
  // of 1 GiB.
  EXPECT_NE(Usage().find("(default " + std::to_string(kDefaultQueueBytes >> 30) + "GiB)"),
            std::string::npos);
  // The expected text is built from the constants, so changing a default without its line in the
  // usage text fails here.
  for (size_t value : {kDefaultMaxNodes, kDefaultMaxNodesPerUser, kDefaultMaxSeriesPerUser,
                       kDefaultMetricsMaxSeries}) {
    EXPECT_NE(Usage().find("(default " + std::to_string(value) + ")"), std::string::npos) << value;
  }
}

// The cases also mark limits: port 65536 is too high, 65 is too many for
// --remote-write-concurrency, and 16MiB is well formed but too small for --max-inflight-bytes.
// --listen wants a numeric address, with IPv6 in brackets: localhost:80 and ::1:80 are refused,
// while [::1]:9000 is accepted above.
TEST(GatewayFlags, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // part of the error text
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--listen"}, "--listen needs a value"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--listen", "localhost:80"}, "--listen"},
      {{"--listen", "127.0.0.1"}, "--listen"},
      {{"--listen", "127.0.0.1:65536"}, "--listen"},
      {{"--listen", "::1:80"}, "--listen"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
      {{"--auth-file", "f", "--no-auth"}, "exclude each other"},
      {{"--metrics-auth-file", "f", "--metrics-no-auth"}, "exclude each other"},
      {{"--remote-write-auth-file", "f"}, "needs --remote-write"},
      {{"--remote-write", "ftp://x/"}, "--remote-write"},
      {{"--remote-write", "localhost:9090"}, "--remote-write"},
      {{"--period", "0"}, "--period"},
      {{"--period", "-5"}, "--period"},
      {{"--period", "10s"}, "--period"},
      {{"--max-process-groups", "x"}, "--max-process-groups"},
      {{"--max-series-per-node", "0"}, "--max-series-per-node"},
      {{"--max-series-per-node", "1e9"}, "--max-series-per-node"},
      {{"--queue-bytes", "0"}, "--queue-bytes"},
      {{"--queue-sync", "sometimes"}, "--queue-sync"},
      {{"--queue-sync", "0s"}, "--queue-sync"},
      {{"--remote-write-concurrency", "0"}, "--remote-write-concurrency"},
      {{"--remote-write-concurrency", "65"}, "--remote-write-concurrency"},
      {{"--max-clock-skew", "5x"}, "--max-clock-skew"},
      {{"--max-sample-age", ""}, "--max-sample-age"},
      // One store twice would share its queue directory; credentials do not make it another.
      {{"--remote-write", "http://a:1/w", "--remote-write", "http://u:p@a:1/w"}, "given twice"},
      {{"--queue-bytes", "12TB"}, "--queue-bytes"},
      {{"--node-ttl", "0s"}, "--node-ttl"},
      {{"--node-ttl", "1d"}, "--node-ttl"},
      {{"--node-ttl", "h"}, "--node-ttl"},
      {{"--max-connections", "0"}, "--max-connections"},
      {{"--max-connections-per-address", "0"}, "--max-connections-per-address"},
      {{"--max-inflight-bytes", "16MiB"}, "--max-inflight-bytes"},
      {{"--max-inflight-bytes", "lots"}, "--max-inflight-bytes"},
      {{"--instance", ""}, "--instance"},
      {{"--max-nodes", "0"}, "--max-nodes"},
      {{"--max-nodes-per-user", "some"}, "--max-nodes-per-user"},
      {{"--max-series-per-user", "-1"}, "--max-series-per-user"},
      {{"--metrics-max-series", "0"}, "--metrics-max-series"},
  };
  for (const Case& c : cases) {
    // Only the first argument labels a failure, so each case needs at least one.
    SCOPED_TRACE(c.args[0]);
    auto r = Parse(c.args);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error.text().find(c.error), std::string::npos) << r.error.text();
  }
}

// A bare number counts seconds, and parts with units add up: 2m5s is 120 + 5 = 125, and even a
// repeated unit counts, so 1s1s is 2. A total of zero, a fraction, a number missing before its
// unit and a unit other than h, m or s are refused.
TEST(GatewayFlags, Durations) {
  struct Case {
    std::string text;
    int64_t seconds;  // -1: refused
  } cases[] = {{"1h", 3600},   {"30m", 1800}, {"90s", 90}, {"1h30m", 5400}, {"2m5s", 125},
               {"3600", 3600}, {"0", -1},     {"", -1},    {"5", 5},        {"1.5h", -1},
               {"1h-", -1},    {"m", -1},     {"10x", -1}, {"0s", -1},      {"1s1s", 2}};
  for (const Case& c : cases) {
    auto r = ParseDuration(c.text);
    // The -1 is a mark within the table; the parser reports a refusal through its error and not
    // through a value.
    if (c.seconds < 0) {
      EXPECT_TRUE(r.error) << c.text;
    } else {
      ASSERT_FALSE(r.error) << c.text;
      EXPECT_EQ(r.value.count(), c.seconds) << c.text;
    }
  }
}

// Units are powers of 1024 whether written in full or as one letter: 2M is 2 * 1048576 = 2097152
// and 8k is 8 * 1024 = 8192. The number must be whole, above zero and directly followed by its
// unit. The twenty nines exceed 64 bits and must be refused, not wrapped round to some smaller
// size.
TEST(GatewayFlags, ByteCounts) {
  struct Case {
    std::string text;
    int64_t bytes;  // -1: refused
  } cases[] = {{"268435456", 268435456},
               {"256MiB", 268435456},
               {"64KiB", 65536},
               {"1GiB", 1073741824},
               {"2M", 2097152},
               {"8k", 8192},
               {"0", -1},
               {"MiB", -1},
               {"-1", -1},
               {"1.5GiB", -1},
               {"1 MiB", -1},
               {"99999999999999999999", -1}};
  for (const Case& c : cases) {
    auto r = ParseBytes(c.text);
    if (c.bytes < 0) {
      EXPECT_TRUE(r.error) << c.text;
    } else {
      ASSERT_FALSE(r.error) << c.text;
      // bytes is signed only to make room for the -1, and no negative value gets this far, so the
      // cast keeps the number.
      EXPECT_EQ(r.value, static_cast<size_t>(c.bytes)) << c.text;
    }
  }
}

}  // namespace
}  // namespace gateway
