/*
 * Turns the command line into a Flags value or the first error found. ParseFlags lets getopt_long
 * split the arguments, checks each value with the small parsers here or with ParseListen, and
 * stores it. Once the arguments are used up it checks the rules that span several options, since
 * those cannot be judged while options are still arriving. The parsers report failure in their
 * result, and ParseFlags words the message for the user. getopt's state is global, so two threads
 * must not be in ParseFlags at once.
 */
#include "gateway/flags.h"

#include <getopt.h>

#include <charconv>

#include "gateway/inflight_budget.h"
#include "gateway/listen_address.h"
#include "gateway/store_url.h"

namespace gateway {

namespace {

// The codes getopt_long returns for options that have only a long form. They start at 1000, above
// any character, so none can be mistaken for 'h' or for the ':' and '?' that getopt returns on
// errors. A new option needs a code here, a row in kOptions, a case in ParseFlags and its lines in
// Usage.
enum Option : int {
  kListen = 1000,
  kTlsCert,
  kTlsKey,
  kAuthFile,
  kNoAuth,
  kMetricsAuthFile,
  kMetricsNoAuth,
  kRemoteWrite,
  kRemoteWriteAuthFile,
  kPeriod,
  kInstance,
  kMaxProcessGroups,
  kMaxSeriesPerNode,
  kQueueBytes,
  kQueueDir,
  kQueueSync,
  kRemoteWriteConcurrency,
  kMaxClockSkew,
  kMaxSampleAge,
  kNodeTtl,
  kMaxConnections,
  kMaxConnectionsPerAddress,
  kMaxInflightBytes,
  kMaxNodes,
  kMaxNodesPerUser,
  kMaxSeriesPerUser,
  kMetricsMaxSeries,
  kAgentBacklog,
  kVersion,
};

// The null third field makes getopt_long return the fourth as its result instead of storing it
// somewhere. Rows are tied to cases by that code alone, so their order is free. "help" returns 'h'
// and so shares the case of -h. The row of zeros must stay last: getopt_long finds the end of the
// table by it.
const option kOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"tls-cert", required_argument, nullptr, kTlsCert},
    {"tls-key", required_argument, nullptr, kTlsKey},
    {"auth-file", required_argument, nullptr, kAuthFile},
    {"no-auth", no_argument, nullptr, kNoAuth},
    {"metrics-auth-file", required_argument, nullptr, kMetricsAuthFile},
    {"metrics-no-auth", no_argument, nullptr, kMetricsNoAuth},
    {"remote-write", required_argument, nullptr, kRemoteWrite},
    {"remote-write-auth-file", required_argument, nullptr, kRemoteWriteAuthFile},
    {"period", required_argument, nullptr, kPeriod},
    {"instance", required_argument, nullptr, kInstance},
    {"max-process-groups", required_argument, nullptr, kMaxProcessGroups},
    {"max-series-per-node", required_argument, nullptr, kMaxSeriesPerNode},
    {"queue-bytes", required_argument, nullptr, kQueueBytes},
    {"queue-dir", required_argument, nullptr, kQueueDir},
    {"queue-sync", required_argument, nullptr, kQueueSync},
    {"remote-write-concurrency", required_argument, nullptr, kRemoteWriteConcurrency},
    {"max-clock-skew", required_argument, nullptr, kMaxClockSkew},
    {"max-sample-age", required_argument, nullptr, kMaxSampleAge},
    {"node-ttl", required_argument, nullptr, kNodeTtl},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"max-connections-per-address", required_argument, nullptr, kMaxConnectionsPerAddress},
    {"max-inflight-bytes", required_argument, nullptr, kMaxInflightBytes},
    {"max-nodes", required_argument, nullptr, kMaxNodes},
    {"max-nodes-per-user", required_argument, nullptr, kMaxNodesPerUser},
    {"max-series-per-user", required_argument, nullptr, kMaxSeriesPerUser},
    {"metrics-max-series", required_argument, nullptr, kMetricsMaxSeries},
    {"agent-backlog", required_argument, nullptr, kAgentBacklog},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number without sign, within [min, max].
std::optional<uint64_t> number(std::string_view text, uint64_t min, uint64_t max) {
  // from_chars skips no spaces and takes no plus sign, and for an unsigned type no minus either.
  // Leading zeros are fine: "007" is 7.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end must be the end of the text, or "12x" would pass as 12. A number too big for 64 bits
  // shows in ec, so it is refused rather than wrapped.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < min || v > max) return std::nullopt;
  return v;
}

// The flag comes without its dashes, as kOptions spells it. A bad period of 0 reads: bad value "0"
// for --period: want whole seconds, at least 1.
common::Error bad(std::string_view flag, std::string_view value, std::string_view want) {
  return common::Error("bad value \"" + std::string(value) + "\" for --" + std::string(flag) +
                       ": " + std::string(want));
}

bool isHttpUrl(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

}  // namespace

// The defaults and limits quoted are plain text, not taken from Flags or from constants such as
// kMinInflightBytes, so a change to one of those has to be made here as well.
std::string Usage() {
  return "Usage: sorvane-gateway [options]\n"
         "Accepts sorvane-agent uploads from a fleet, writes every sample to "
         "Prometheus-compatible\n"
         "storage (remote write) and serves the fleet's latest values at /metrics.\n"
         "\n"
         "  --listen ADDR:PORT             address to serve on (default 127.0.0.1:8480; port 0\n"
         "                                 picks a free one)\n"
         "  --tls-cert FILE, --tls-key FILE  serve HTTPS with this certificate chain and key "
         "(PEM);\n"
         "                                 re-read on SIGHUP\n"
         "  --auth-file FILE               upload users, lines user:HASH[:node,node|*] (crypt(3)\n"
         "                                 yescrypt, bcrypt or sha512-crypt); re-read on SIGHUP\n"
         "  --no-auth                      accept uploads without credentials\n"
         "  --metrics-auth-file FILE       users who may read /metrics (same format)\n"
         "  --metrics-no-auth              anyone may read /metrics\n"
         "  --remote-write URL             store to write every sample to (repeatable)\n"
         "  --remote-write-auth-file FILE  first line user:password or \"Bearer TOKEN\", sent to\n"
         "                                 every store\n"
         "  --period N                     ask agents to sample every N seconds\n"
         "  --instance NAME                value of the gateway label (default host:port)\n"
         "  --max-process-groups N         process groups written per node (default 100)\n"
         "  --max-series-per-node N        refuse an upload of more series (default 20000)\n"
         "  --queue-dir DIR                keep each store's queue on disk in a subdirectory of\n"
         "                                 DIR (default ./sorvane-gateway-queue); '' keeps them "
         "in\n"
         "                                 memory only, lost on exit\n"
         "  --queue-bytes N                bound of each store's queue; past it the oldest are\n"
         "                                 dropped (default 4GiB)\n"
         "  --queue-sync DURATION|always   flush queued uploads to the disk at least this often\n"
         "                                 (default 1s), or before answering each upload\n"
         "  --remote-write-concurrency N   requests in flight per store (default 4)\n"
         "  --max-clock-skew DURATION      a sample stamped further than this from the gateway's\n"
         "                                 clock is written at its arrival time (default 5m)\n"
         "  --max-sample-age DURATION      drop queued samples older than this instead of\n"
         "                                 sending them (default: none)\n"
         "  --node-ttl DURATION            forget nodes silent this long (default 1h)\n"
         "  --max-connections N            concurrent connections served (default 4096)\n"
         "  --max-connections-per-address N  of which from one client address (default 256;\n"
         "                                 behind a proxy that is the proxy's own)\n"
         "  --max-inflight-bytes N         memory for upload bodies at once, inflation included\n"
         "                                 (default 256MiB, at least 32MiB); past it uploads\n"
         "                                 wait, then get 503\n"
         "  --max-nodes N                  nodes tracked at once; past it a new node id gets 429\n"
         "                                 (default 20000)\n"
         "  --max-nodes-per-user N         of which a user allowed several or any node ids may\n"
         "                                 bring in (default 1000)\n"
         "  --max-series-per-user N        series of such a user's nodes together; past it they\n"
         "                                 get 429 (default 1000000)\n"
         "  --metrics-max-series N         the fleet's series on /metrics; past it the page is\n"
         "                                 cut (default 1000000)\n"
         "  --agent-backlog DURATION       ask agents to keep the samples they could not send\n"
         "                                 this long and send them again (default 1h; 0: no)\n"
         "  -h, --help                     this text\n"
         "  --version                      the version\n";
}

std::string VersionText() { return std::string("sorvane-gateway ") + SORVANE_VERSION + "\n"; }

// Takes a bare number as seconds, or a run of number-and-unit pairs that are added up. "90" is 90
// seconds; "1h30m" adds 3600 and then 30 * 60 for 5400. Units may come in any order and may
// repeat. Zero is refused in both forms, so a caller for whom 0 has a meaning must test for it
// first, as --agent-backlog does.
common::Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  // A bare number is tried first because the loop below demands a unit after every number.
  if (auto plain = number(text, 1, uint64_t{1} << 40)) {
    return {std::chrono::seconds(*plain), {}};
  }
  uint64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Refuses a pair without digits ("h"), a last number without a unit ("1h30"), and more than
    // nine digits. The last bound also guarantees that number() below succeeds, as its maximum is
    // the largest nine-digit value; without it the optional could be read while empty.
    if (digits == 0 || digits == rest.size() || digits > 9)
      return {{}, common::Error("bad duration")};
    uint64_t v = *number(rest.substr(0, digits), 0, 999999999);
    uint64_t unit = 0;
    switch (rest[digits]) {
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      // Also where fractions end up: in "1.5h" the character after the first digits is a point.
      default:
        return {{}, common::Error("bad duration")};
    }
    total += v * unit;
    // Drops the digits and the unit letter, so each round shortens the text and the loop ends.
    rest.remove_prefix(digits + 1);
  }
  // Catches the empty text, for which the loop never runs, and sums of nothing such as "0h0s".
  if (total < 1) return {{}, common::Error("bad duration")};
  return {std::chrono::seconds(total), {}};
}

// Suffixes are powers of 1024 in the short form too: "1k", "1K" and "1KiB" are all 1024. Zero is
// refused, and so is a bare "B" after the number, which matches no suffix.
common::Result<size_t> ParseBytes(std::string_view text) {
  struct Suffix {
    std::string_view text;
    int shift;
  };
  static constexpr Suffix kSuffixes[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"k", 10},
                                         {"K", 10},   {"M", 20},   {"G", 30}};
  int shift = 0;
  for (const Suffix& s : kSuffixes) {
    // The text must be longer than the suffix, so "MiB" alone is left whole and then fails as a
    // number.
    if (text.size() > s.text.size() && text.substr(text.size() - s.text.size()) == s.text) {
      text.remove_suffix(s.text.size());
      shift = s.shift;
      break;
    }
  }
  // The cap of 2^50 bytes is shifted down before the number is checked, so shifting the number up
  // afterwards cannot overflow. "256MiB" is checked against 2^30 and gives 256 << 20 = 268435456;
  // with GiB the largest number taken is 1048576.
  auto v = number(text, 1, (uint64_t{1} << 50) >> shift);
  if (!v) return {0, common::Error("bad byte count")};
  return {static_cast<size_t>(*v << shift), {}};
}

// Returns at the first error with empty Flags, so a caller must look at the error before the
// value. An option given twice keeps its last value, except --remote-write, which collects. Files
// are only named here, not opened.
common::Result<Flags> ParseFlags(int argc, char* const* argv) {
  Flags f;
  // getopt keeps its position in globals; 0 makes it start afresh for every call.
  optind = 0;
  // Silences getopt's own messages on stderr; errors go back through the result instead.
  opterr = 0;
  while (true) {
    int index = -1;
    // The leading colon in ":h" makes getopt return ':' for a missing value, apart from the '?' of
    // an unknown option. index is set for long options only, and so stays -1 for -h.
    int c = getopt_long(argc, argv, ":h", kOptions, &index);
    if (c == -1) break;
    // Taken from the table rather than from argv, so an error shows the full name even when the
    // user typed an abbreviation, which getopt_long accepts if it is unambiguous.
    std::string_view name = index >= 0 ? kOptions[index].name : "";
    // optarg is null for options without a value, and a string_view must not be built from a null
    // pointer.
    std::string_view value = optarg != nullptr ? optarg : "";
    common::Error err;
    switch (c) {
      case 'h':
        f.help = true;
        break;
      case kVersion:
        f.version = true;
        break;
      case kListen:
        // Only checked here: the text is stored as given, and the parsed result is dropped.
        // ParseListen's own error is passed on, unlike those of the other parsers.
        if (auto r = ParseListen(value); r.error) {
          err = bad(name, value, r.error.text());
        }
        f.listen = value;
        break;
      case kTlsCert:
        f.tlsCert = value;
        break;
      case kTlsKey:
        f.tlsKey = value;
        break;
      case kAuthFile:
        f.authFile = value;
        break;
      case kNoAuth:
        f.noAuth = true;
        break;
      case kMetricsAuthFile:
        f.metricsAuthFile = value;
        break;
      case kMetricsNoAuth:
        f.metricsNoAuth = true;
        break;
      case kRemoteWrite:
        // A refused URL is still appended, but the error ends the parse below, so that list is
        // never returned.
        if (!isHttpUrl(value)) err = bad(name, value, "want an http:// or https:// URL");
        f.remoteWrite.emplace_back(value);
        break;
      case kRemoteWriteAuthFile:
        f.remoteWriteAuthFile = value;
        break;
      case kPeriod:
        // At most 366 days, 31622400 seconds.
        if (auto v = number(value, 1, 86400 * 366)) {
          f.period = static_cast<int64_t>(*v);
        } else {
          err = bad(name, value, "want whole seconds, at least 1");
        }
        break;
      case kInstance:
        if (value.empty()) err = bad(name, value, "want a name");
        f.instance = value;
        break;
      case kMaxProcessGroups:
        // The one count here that may be 0.
        if (auto v = number(value, 0, 1000000)) {
          f.maxProcessGroups = static_cast<size_t>(*v);
        } else {
          err = bad(name, value, "want a count");
        }
        break;
      case kMaxSeriesPerNode:
        if (auto v = number(value, 1, 10000000)) {
          f.maxSeriesPerNode = static_cast<size_t>(*v);
        } else {
          err = bad(name, value, "want a count, at least 1");
        }
        break;
      case kQueueBytes:
        if (auto r = ParseBytes(value); r.error) {
          err = bad(name, value, "want a size such as 268435456 or 256MiB");
        } else {
          f.queueBytes = r.value;
        }
        break;
      case kQueueDir:
        // Empty is a valid value, not an omission: it asks for queues in memory only.
        f.queueDir = value;
        break;
      case kQueueSync:
        // The word is tested before the duration parser, which would refuse it. Both branches set
        // queueSyncAlways, so in "--queue-sync always --queue-sync 10s" the later one wins.
        if (value == "always") {
          f.queueSyncAlways = true;
        } else if (auto r = ParseDuration(value); r.error) {
          err = bad(name, value, "want a duration such as 1s or 10s, or \"always\"");
        } else {
          f.queueSyncAlways = false;
          f.queueSyncEvery = r.value;
        }
        break;
      case kRemoteWriteConcurrency:
        if (auto v = number(value, 1, 64)) {
          f.remoteWriteConcurrency = static_cast<size_t>(*v);
        } else {
          err = bad(name, value, "want a count from 1 to 64");
        }
        break;
      case kMaxClockSkew:
        if (auto r = ParseDuration(value); r.error) {
          err = bad(name, value, "want a duration such as 5m or 30s");
        } else {
          f.maxClockSkew = r.value;
        }
        break;
      case kAgentBacklog:
        // Zero turns the backlog off, and is matched as the exact text "0" because ParseDuration
        // refuses it; "0s" is therefore an error. The upper bound is inclusive: "168h" passes,
        // "169h" does not.
        if (value == "0") {
          f.agentBacklog = std::chrono::seconds(0);
        } else if (auto r = ParseDuration(value); r.error || r.value > std::chrono::hours(24 * 7)) {
          err = bad(name, value, "want a duration such as 1h or 30m, at most 7 days, or 0");
        } else {
          f.agentBacklog = r.value;
        }
        break;
      case kMaxSampleAge:
        if (auto r = ParseDuration(value); r.error) {
          err = bad(name, value, "want a duration such as 1h or 30m");
        } else {
          f.maxSampleAge = r.value;
        }
        break;
      case kNodeTtl:
        if (auto r = ParseDuration(value); r.error) {
          err = bad(name, value, "want a duration such as 1h, 30m or 90s");
        } else {
          f.nodeTtl = r.value;
        }
        break;
      case kMaxConnections:
        if (auto v = number(value, 1, 1000000)) {
          f.maxConnections = static_cast<unsigned>(*v);
        } else {
          err = bad(name, value, "want a count, at least 1");
        }
        break;
      case kMaxConnectionsPerAddress:
        if (auto v = number(value, 1, 1000000)) {
          f.maxConnectionsPerAddress = static_cast<unsigned>(*v);
        } else {
          err = bad(name, value, "want a count, at least 1");
        }
        break;
      case kMaxInflightBytes:
        // The floor is tested only if parsing succeeded, and both failures share one message.
        if (auto r = ParseBytes(value); r.error || r.value < kMinInflightBytes) {
          err = bad(name, value, "want a size of at least 32MiB, such as 256MiB");
        } else {
          f.maxInflightBytes = r.value;
        }
        break;
      case kMaxNodes:
        if (auto v = number(value, 1, 100000000)) {
          f.maxNodes = static_cast<size_t>(*v);
        } else {
          err = bad(name, value, "want a count, at least 1");
        }
        break;
      case kMaxNodesPerUser:
        if (auto v = number(value, 1, 100000000)) {
          f.maxNodesPerUser = static_cast<size_t>(*v);
        } else {
          err = bad(name, value, "want a count, at least 1");
        }
        break;
      case kMaxSeriesPerUser:
        if (auto v = number(value, 1, uint64_t{1} << 40)) {
          f.maxSeriesPerUser = static_cast<size_t>(*v);
        } else {
          err = bad(name, value, "want a count, at least 1");
        }
        break;
      case kMetricsMaxSeries:
        if (auto v = number(value, 1, uint64_t{1} << 40)) {
          f.metricsMaxSeries = static_cast<size_t>(*v);
        } else {
          err = bad(name, value, "want a count, at least 1");
        }
        break;
      // getopt has already moved optind past the option that lacks its value, so argv[optind - 1]
      // is that option as it was typed.
      case ':':
        err = common::Error("option " + std::string(argv[optind - 1]) + " needs a value");
        break;
      default:
        err = common::Error("unknown option " + std::string(argv[optind - 1]));
        break;
    }
    // Stops before the next option is read, so a --help that comes after a bad value is not
    // reached.
    if (err) return {{}, err};
  }
  // getopt moves plain arguments behind the options as it goes, so what remains from optind on is
  // what no option claimed; the first of them is named.
  if (optind < argc) {
    return {{}, common::Error("unexpected argument \"" + std::string(argv[optind]) + "\"")};
  }
  // Comes before the rules on combinations, so "--help --tls-cert x" still shows the help.
  if (f.help || f.version) return {std::move(f), {}};
  // True when exactly one of the two is set. An empty value counts as not given, here and in the
  // checks below.
  if (f.tlsCert.empty() != f.tlsKey.empty()) {
    return {{}, common::Error("--tls-cert and --tls-key go together")};
  }
  if (!f.authFile.empty() && f.noAuth) {
    return {{}, common::Error("--auth-file and --no-auth exclude each other")};
  }
  if (!f.metricsAuthFile.empty() && f.metricsNoAuth) {
    return {{}, common::Error("--metrics-auth-file and --metrics-no-auth exclude each other")};
  }
  // Compares each URL with those before it, so with the third equal to the first the match is
  // found at i = 2, j = 0. The comparison is on the text without credentials: the same store under
  // two users counts as given twice. The message uses that form too.
  for (size_t i = 0; i < f.remoteWrite.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (UrlWithoutCredentials(f.remoteWrite[i]) == UrlWithoutCredentials(f.remoteWrite[j])) {
        return {{},
                common::Error("--remote-write " + UrlWithoutCredentials(f.remoteWrite[i]) +
                              " is given twice")};
      }
    }
  }
  if (!f.remoteWriteAuthFile.empty() && f.remoteWrite.empty()) {
    return {{}, common::Error("--remote-write-auth-file needs --remote-write")};
  }
  return {std::move(f), {}};
}

}  // namespace gateway
