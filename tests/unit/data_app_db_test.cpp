#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/data/data_app_mysql.h"
#include "agent/data/data_app_pgsql.h"
#include "agent/http_client.h"
#include "common/util_config.h"
#include "tests/support/capture_stdout.h"

namespace data {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

constexpr std::string_view kMysqlCredentialsMessage =
    "Please set MySQL username and password in /etc/sorvane.conf or disable with mysql_enabled: "
    "no\n";
constexpr std::string_view kPgsqlCredentialsMessage =
    "Please set PgSQL username and password in /etc/sorvane.conf or disable with pgsql_enabled: "
    "no\n";

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

TEST(MysqlQueries, StatusQueryListsTheSixteenCountersInItsLayout) {
  // Built from the counter list, one group per line, so a dropped quote, comma or tab shows.
  const std::vector<std::vector<std::string>> lines = {
      {"Com_select", "Com_insert", "Com_update", "Com_delete"},
      {"Slow_queries"},
      {"Bytes_sent", "Bytes_received"},
      {"Connections", "Max_used_connections", "Aborted_Connects", "Aborted_Clients"},
      {"Qcache_queries_in_cache", "Qcache_hits", "Qcache_inserts", "Qcache_not_cached",
       "Qcache_lowmem_prunes"},
  };
  std::string want = "SHOW /*!50002 GLOBAL */ STATUS  WHERE Variable_name IN (";
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> quoted;
    for (const auto& name : lines[i]) quoted.push_back("\"" + name + "\"");
    want += "\n\t\t" + Join(quoted, ", ") + (i + 1 < lines.size() ? "," : ")");
  }
  EXPECT_EQ(std::string(kMysqlStatusQuery), want);
  EXPECT_EQ(kMysqlStatusQuery.size(), 353u);
}

TEST(MysqlQueries, VersionQuery) {
  EXPECT_EQ(kMysqlVersionQuery, "SHOW /*!50002 GLOBAL */ VARIABLES LIKE \"version\"");
  EXPECT_EQ(kMysqlVersionQuery.size(), 48u);
}

TEST(MysqlStatusValue, ParsesPlainDecimalsOnly) {
  struct Case {
    std::string_view in;
    uint64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", kMax},
      // Too large for 64 bits: the largest value, not 0 and not a wrapped remainder.
      {"18446744073709551616", kMax},
      {"99999999999999999999999999", kMax},
      // Anything but digits reads as 0.
      {"", 0},
      {"abc", 0},
      {"12a", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMysqlStatusValue(c.in), c.want) << "value \"" << c.in << "\"";
  }
}

TEST(MysqlStatusRow, NamesGoToExactlyOneMap) {
  struct Case {
    std::string_view name;
    bool instant;
  } cases[] = {
      {"Max_used_connections", true},
      {"Slow_queries", true},
      {"Aborted_Connects", true},
      {"Aborted_Clients", true},
      // Letter case counts: MariaDB's own spelling is sent as growth like any other counter.
      {"Aborted_clients", false},
      {"Aborted_connects", false},
      {"max_used_connections", false},
      {"SLOW_QUERIES", false},
      {"Slow_queries ", false},
      {"Com_select", false},
      {"Connections", false},
      {"Qcache_hits", false},
      {"", false},
  };
  for (const auto& c : cases) {
    common::DataAppMysql m;
    StoreMysqlStatusRow(c.name, "17", &m);
    const auto& in = c.instant ? m.Instant : m.Cumulative;
    const auto& other = c.instant ? m.Cumulative : m.Instant;
    ASSERT_EQ(in.size(), 1u) << "name \"" << c.name << "\"";
    EXPECT_EQ(in.begin()->first, c.name);
    EXPECT_EQ(in.begin()->second, 17u);
    EXPECT_TRUE(other.empty()) << "name \"" << c.name << "\"";
  }
}

TEST(MysqlStatusRow, RowsOfOneReplyFillBothMaps) {
  struct Row {
    std::string_view name, value;
  } rows[] = {
      {"Aborted_clients", "3"},
      {"Bytes_received", "18446744073709551616"},
      {"Com_select", ""},
      {"Slow_queries", "2"},
      {"Max_used_connections", "5"},
      {"Com_select", "12"},  // a repeated name keeps its last value
      {"Connections", "x1"},
  };
  common::DataAppMysql m;
  for (const auto& r : rows) StoreMysqlStatusRow(r.name, r.value, &m);
  std::map<std::string, uint64_t> wantCumulative = {
      {"Aborted_clients", 3}, {"Bytes_received", kMax}, {"Com_select", 12}, {"Connections", 0}};
  std::map<std::string, uint64_t> wantInstant = {{"Max_used_connections", 5}, {"Slow_queries", 2}};
  EXPECT_EQ(m.Cumulative, wantCumulative);
  EXPECT_EQ(m.Instant, wantInstant);
  EXPECT_TRUE(m.Version.empty());
}

TEST(PgsqlQueries, VersionAndStatisticsQueries) {
  EXPECT_EQ(kPgsqlVersionQuery, "SELECT version()");
  EXPECT_EQ(kPgsqlVersionQuery.size(), 16u);

  EXPECT_EQ(kPgsqlStatsQuery.size(), 122u);
  const std::string_view tail = "\n  \t\t\tFROM pg_stat_all_tables";
  ASSERT_TRUE(kPgsqlStatsQuery.ends_with(tail));
  ASSERT_TRUE(kPgsqlStatsQuery.starts_with("SELECT "));
  // The columns between SELECT and FROM, in order, and the white space that separates them.
  std::string_view cols = kPgsqlStatsQuery.substr(7, kPgsqlStatsQuery.size() - 7 - tail.size());
  EXPECT_EQ(cols,
            "seq_scan, idx_scan,\n\t\t\tseq_tup_read, idx_tup_fetch,\n\t\t\tn_tup_ins, n_tup_upd, "
            "n_tup_del");
}

TEST(PgsqlCounter, NullIsZeroAndOnlyUnsignedIntegersRead) {
  struct Case {
    PgsqlCell in;
    bool ok;
    uint64_t want;
  } cases[] = {
      {std::nullopt, true, 0},
      {"0", true, 0},
      {"5", true, 5},
      {"9223372036854775807", true, 9223372036854775807ull},
      {"18446744073709551615", true, kMax},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"1.5", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    std::string shown = c.in ? "\"" + std::string(*c.in) + "\"" : "NULL";
    common::Result<uint64_t> r = ParsePgsqlCounter(c.in, "idx_scan");
    EXPECT_EQ(!r.error, c.ok) << shown;
    EXPECT_EQ(r.value, c.want) << shown;
    if (r.error) {
      EXPECT_NE(r.error.text().find("idx_scan"), std::string::npos) << r.error.text();
    }
  }
}

// Instant fields belong to the rate computation, never to the collector.
void ExpectNoInstant(const common::DataAppPgsql& p) {
  EXPECT_EQ(p.SeqScanInstant, 0u);
  EXPECT_EQ(p.IdxScanInstant, 0u);
  EXPECT_EQ(p.RowsSeqFetchInstant, 0u);
  EXPECT_EQ(p.RowsIdxFetchInstant, 0u);
  EXPECT_EQ(p.RowsSelectInstant, 0u);
  EXPECT_EQ(p.RowsInsertInstant, 0u);
  EXPECT_EQ(p.RowsUpdateInstant, 0u);
  EXPECT_EQ(p.RowsDeleteInstant, 0u);
}

struct PgsqlSums {
  uint64_t seqScan, idxScan, seqFetch, idxFetch, select, ins, upd, del;
};

void ExpectSums(const common::DataAppPgsql& p, const PgsqlSums& w) {
  EXPECT_EQ(p.SeqScanCumulative, w.seqScan);
  EXPECT_EQ(p.IdxScanCumulative, w.idxScan);
  EXPECT_EQ(p.RowsSeqFetchCumulative, w.seqFetch);
  EXPECT_EQ(p.RowsIdxFetchCumulative, w.idxFetch);
  EXPECT_EQ(p.RowsSelectCumulative, w.select);
  EXPECT_EQ(p.RowsInsertCumulative, w.ins);
  EXPECT_EQ(p.RowsUpdateCumulative, w.upd);
  EXPECT_EQ(p.RowsDeleteCumulative, w.del);
  ExpectNoInstant(p);
}

TEST(PgsqlRows, SumsEveryColumnIntoItsOwnField) {
  // Distinct values per column, so two swapped columns cannot give the same sums.
  std::vector<PgsqlRow> rows = {
      {"5", "100", "10", "1", "1000", "20000", "300000"},
      {"7", "200", "20", "2", "4000", "50000", "600000"},
  };
  common::DataAppPgsql p;
  EXPECT_FALSE(AddPgsqlRows(rows, &p));
  ExpectSums(p, {12, 300, 30, 3, 33, 5000, 70000, 900000});
  EXPECT_TRUE(p.Version.empty());
}

TEST(PgsqlRows, NullCellsReadAsZeroAndTheWalkGoesOn) {
  // A table without an index has NULL index counters; the tables after it still count.
  std::vector<PgsqlRow> rows = {
      {"1", "2", "3", "4", "5", "6", "7"},
      {"10", std::nullopt, "30", std::nullopt, "50", "60", "70"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"100", "200", "300", "400", "500", "600", "700"},
  };
  common::DataAppPgsql p;
  EXPECT_FALSE(AddPgsqlRows(rows, &p));
  ExpectSums(p, {111, 202, 333, 404, 737, 555, 666, 777});
}

TEST(PgsqlRows, AnUnreadableRowEndsTheWalkKeepingEarlierSums) {
  struct Case {
    std::string_view bad;
    size_t column;
  } cases[] = {{"-1", 0}, {"2.5", 3}, {"abc", 6}, {"18446744073709551616", 2}};
  for (const auto& c : cases) {
    std::vector<PgsqlRow> rows = {
        {"1", "2", "3", "4", "5", "6", "7"},
        {"10", "20", "30", "40", "50", "60", "70"},
        {"100", "200", "300", "400", "500", "600", "700"},
    };
    rows[1][c.column] = c.bad;
    common::DataAppPgsql p;
    common::Error e = AddPgsqlRows(rows, &p);
    ASSERT_TRUE(e) << c.bad;
    EXPECT_NE(e.text().find(std::string(c.bad)), std::string::npos) << e.text();
    // Only the first row: the bad row adds none of its columns, and the walk does not resume.
    ExpectSums(p, {1, 2, 3, 4, 7, 5, 6, 7});
  }
}

TEST(PgsqlRows, SumsWrapModulo2To64) {
  std::vector<PgsqlRow> rows = {
      {"18446744073709551615", "18446744073709551615", "18446744073709551615",
       "18446744073709551615", "18446744073709551615", "18446744073709551615",
       "18446744073709551615"},
      {"2", "3", "4", "5", "6", "7", "8"},
  };
  common::DataAppPgsql p;
  EXPECT_FALSE(AddPgsqlRows(rows, &p));
  // Select: (max + max) + (4 + 5) wraps to max - 1 + 9 = 7.
  ExpectSums(p, {1, 2, 3, 4, 7, 5, 6, 7});
}

TEST(PgsqlRows, NoRowsLeaveZeros) {
  common::DataAppPgsql p;
  EXPECT_FALSE(AddPgsqlRows({}, &p));
  ExpectSums(p, {0, 0, 0, 0, 0, 0, 0, 0});
}

TEST(PgsqlConnParams, DefaultsYieldToTheClientsVariables) {
  const std::string limit = "-c statement_timeout=5000";
  struct Case {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{},
       {{"host", "localhost"}, {"port", "5432"}, {"sslmode", "require"}, {"connect_timeout", "5"}}},
      {{{"PGHOST", "h"}}, {{"port", "5432"}, {"sslmode", "require"}, {"connect_timeout", "5"}}},
      {{{"PGPORT", "1"}},
       {{"host", "localhost"}, {"sslmode", "require"}, {"connect_timeout", "5"}}},
      {{{"PGSSLMODE", "disable"}},
       {{"host", "localhost"}, {"port", "5432"}, {"connect_timeout", "5"}}},
      {{{"PGCONNECT_TIMEOUT", "9"}},
       {{"host", "localhost"}, {"port", "5432"}, {"sslmode", "require"}}},
      {{{"PGHOST", "h"}, {"PGPORT", "1"}, {"PGSSLMODE", "disable"}, {"PGCONNECT_TIMEOUT", "9"}},
       {}},
      // The configured credentials win over the client's variables, and no password file is read.
      {{{"PGUSER", "u"}, {"PGPASSWORD", "p"}, {"PGPASSFILE", "f"}, {"PGDATABASE", "d"}},
       {{"host", "localhost"}, {"port", "5432"}, {"sslmode", "require"}, {"connect_timeout", "5"}}},
  };
  const std::string user = "mon itor";
  const std::string password = "a'b\\c=d e";
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    PgsqlConnParams p =
        BuildPgsqlConnParams(user, password, [&](const char* name) -> std::optional<std::string> {
          asked.emplace_back(name);
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    std::string label = "env {";
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    label += "}";
    ASSERT_EQ(p.keywords.size(), p.values.size()) << label;
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < p.keywords.size(); ++i) {
      EXPECT_TRUE(got.emplace(p.keywords[i], p.values[i]).second)
          << label << ": keyword " << p.keywords[i] << " twice";
    }
    std::map<std::string, std::string> want = c.want;
    want["user"] = user;
    want["password"] = password;
    want["passfile"] = "/dev/null";
    want["options"] = limit;
    // No database: the server opens the one named like the user, or PGDATABASE's.
    EXPECT_EQ(got, want) << label;
    EXPECT_EQ(got.count("dbname"), 0u) << label;
    for (const auto& name : asked) EXPECT_TRUE(name.starts_with("PG")) << name;
  }
}

TEST(PgsqlConnParams, ClientOptionsFollowTheQueryLimit) {
  // Passing "options" hides PGOPTIONS from the client, so its settings are carried over, after the
  // limit so that they win.
  struct Case {
    std::optional<std::string> pgoptions;
    std::string want;
  } cases[] = {
      {std::nullopt, "-c statement_timeout=5000"},
      {"-c search_path=x", "-c statement_timeout=5000 -c search_path=x"},
      {"-c statement_timeout=0", "-c statement_timeout=5000 -c statement_timeout=0"},
  };
  for (const auto& c : cases) {
    PgsqlConnParams p = BuildPgsqlConnParams("u", "p", [&](const char* name) {
      return std::string_view(name) == "PGOPTIONS" ? c.pgoptions : std::nullopt;
    });
    auto at = std::find(p.keywords.begin(), p.keywords.end(), "options");
    ASSERT_NE(at, p.keywords.end());
    EXPECT_EQ(p.values[static_cast<size_t>(at - p.keywords.begin())], c.want);
  }
}

common::Data WithProcesses(const std::vector<std::string>& names) {
  common::Data d;
  for (const auto& n : names) {
    auto p = std::make_unique<common::DataProcess>();
    p->Name = n;
    d.Processes.push_back(std::move(p));
  }
  return d;
}

common::Config ConfigOf(std::string_view text) {
  common::Config c;
  c.readConfigFileImpl(text);
  return c;
}

// Without credentials the collectors stop before any connection, so the gates and the section's
// creation can be checked without a server.
struct GateCase {
  std::vector<std::string> processes;
  std::string_view config;
  bool section;  // section created and the credentials message printed
};

TEST(MysqlGate, ProcessNamesEnablingAndCredentials) {
  GateCase cases[] = {
      {{"mysqld"}, "mysql_enabled: yes\n", true},
      {{"mysqld.bin"}, "mysql_enabled: yes\n", true},
      {{"mariadbd"}, "mysql_enabled: yes\n", true},
      {{"bash", "mysqld", "sshd"}, "mysql_enabled: true\n", true},
      {{"mysqld"}, "mysql_enabled: TRUE\n", true},
      {{"mysqld"}, "mysql_enabled: YeS\n", true},
      {{"mysqld"}, "mysql_enabled: yes\nmysql_username: monitor\n", true},
      {{"mysqld"}, "mysql_enabled: yes\nmysql_password: secret\n", true},
      {{"mysqld"}, "", false},
      {{"mysqld"}, "mysql_enabled: no\n", false},
      {{"mysqld"}, "mysql_enabled: 1\n", false},
      {{"mysqld"}, "pgsql_enabled: yes\n", false},
      {{}, "mysql_enabled: yes\n", false},
      {{"mysql"}, "mysql_enabled: yes\n", false},
      {{"Mysqld"}, "mysql_enabled: yes\n", false},
      {{"mysqld_safe"}, "mysql_enabled: yes\n", false},
      {{"postgres"}, "mysql_enabled: yes\n", false},
  };
  agent::HttpClient client;
  for (const auto& c : cases) {
    common::Data d = WithProcesses(c.processes);
    common::Config config = ConfigOf(c.config);
    testsupport::CaptureStdout out;
    common::Error e = GetDataAppMysql(client, config, d);
    std::string printed = out.Finish();
    EXPECT_FALSE(e) << c.config;
    EXPECT_EQ(d.AppMysql != nullptr, c.section) << c.config;
    EXPECT_EQ(printed, c.section ? kMysqlCredentialsMessage : "") << c.config;
    if (d.AppMysql) {
      EXPECT_TRUE(d.AppMysql->Instant.empty());
      EXPECT_TRUE(d.AppMysql->Cumulative.empty());
      EXPECT_TRUE(d.AppMysql->Version.empty());
    }
    EXPECT_EQ(d.AppPgsql, nullptr);
  }
}

TEST(PgsqlGate, ProcessNamesEnablingAndCredentials) {
  GateCase cases[] = {
      {{"postgres"}, "pgsql_enabled: yes\n", true},
      {{"sshd", "postgres"}, "pgsql_enabled: True\n", true},
      {{"postgres"}, "pgsql_enabled: yes\npgsql_username: monitor\n", true},
      {{"postgres"}, "pgsql_enabled: yes\npgsql_password: secret\n", true},
      {{"postgres"}, "", false},
      {{"postgres"}, "pgsql_enabled: no\n", false},
      {{"postgres"}, "mysql_enabled: yes\n", false},
      {{}, "pgsql_enabled: yes\n", false},
      {{"postgresql"}, "pgsql_enabled: yes\n", false},
      {{"postmaster"}, "pgsql_enabled: yes\n", false},
      {{"Postgres"}, "pgsql_enabled: yes\n", false},
      {{"mysqld"}, "pgsql_enabled: yes\n", false},
  };
  agent::HttpClient client;
  for (const auto& c : cases) {
    common::Data d = WithProcesses(c.processes);
    common::Config config = ConfigOf(c.config);
    testsupport::CaptureStdout out;
    common::Error e = GetDataAppPgsql(client, config, d);
    std::string printed = out.Finish();
    EXPECT_FALSE(e) << c.config;
    EXPECT_EQ(d.AppPgsql != nullptr, c.section) << c.config;
    EXPECT_EQ(printed, c.section ? kPgsqlCredentialsMessage : "") << c.config;
    if (d.AppPgsql) {
      ExpectSums(*d.AppPgsql, {0, 0, 0, 0, 0, 0, 0, 0});
      EXPECT_TRUE(d.AppPgsql->Version.empty());
    }
    EXPECT_EQ(d.AppMysql, nullptr);
  }
}

TEST(DbGate, MissingCredentialsAreReportedEveryCycle) {
  agent::HttpClient client;
  common::Config config = ConfigOf("mysql_enabled: yes\npgsql_enabled: yes\n");
  testsupport::CaptureStdout out;
  for (int cycle = 0; cycle < 3; ++cycle) {
    common::Data d = WithProcesses({"mysqld", "postgres"});
    GetDataAppMysql(client, config, d);
    GetDataAppPgsql(client, config, d);
    EXPECT_NE(d.AppMysql, nullptr);
    EXPECT_NE(d.AppPgsql, nullptr);
  }
  std::string want;
  for (int cycle = 0; cycle < 3; ++cycle) {
    want += kMysqlCredentialsMessage;
    want += kPgsqlCredentialsMessage;
  }
  EXPECT_EQ(out.Finish(), want);
}

// Libraries that cannot serve as the client: one that is not there, and one that loads but lacks
// the client's functions.
struct LibraryCase {
  std::string soname;
  std::string reason;  // in the loader's text
};
const LibraryCase kUnusableLibraries[] = {
    {"libsorvane-no-such-client.so.3", "cannot open shared object file"},
    {"libz.so.1", "undefined symbol"},
};

// What three cycles printed: one line in the first, starting with `prefix` and naming the library
// and the reason; nothing after.
void ExpectReportedOnce(const std::vector<std::string>& printed, const std::string& prefix,
                        const LibraryCase& c) {
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0].rfind(prefix, 0), 0u) << printed[0];
  EXPECT_NE(printed[0].find(c.soname), std::string::npos) << printed[0];
  EXPECT_NE(printed[0].find(c.reason), std::string::npos) << printed[0];
  EXPECT_EQ(std::count(printed[0].begin(), printed[0].end(), '\n'), 1) << printed[0];
  EXPECT_EQ(printed[1], "") << c.soname;
  EXPECT_EQ(printed[2], "") << c.soname;
}

TEST(MysqlLibrary, AnUnloadableClientFailsLikeALoginAndIsReportedOnce) {
  common::Config config =
      ConfigOf("mysql_enabled: yes\nmysql_username: monitor\nmysql_password: secret\n");
  for (const auto& c : kUnusableLibraries) {
    MysqlLibrary library(c.soname);
    std::vector<std::string> printed;
    for (int cycle = 0; cycle < 3; ++cycle) {
      common::Data d = WithProcesses({"mysqld"});
      testsupport::CaptureStdout out;
      EXPECT_FALSE(CollectMysql(library, config, d)) << c.soname;
      printed.push_back(out.Finish());
      ASSERT_NE(d.AppMysql, nullptr) << c.soname;
      EXPECT_TRUE(d.AppMysql->Instant.empty());
      EXPECT_TRUE(d.AppMysql->Cumulative.empty());
      EXPECT_TRUE(d.AppMysql->Version.empty());
    }
    ExpectReportedOnce(printed, "Cannot load the MySQL client library: ", c);
  }
}

TEST(PgsqlLibrary, AnUnloadableClientFailsLikeALoginAndIsReportedOnce) {
  common::Config config =
      ConfigOf("pgsql_enabled: yes\npgsql_username: monitor\npgsql_password: secret\n");
  for (const auto& c : kUnusableLibraries) {
    PgsqlLibrary library(c.soname);
    std::vector<std::string> printed;
    for (int cycle = 0; cycle < 3; ++cycle) {
      common::Data d = WithProcesses({"postgres"});
      testsupport::CaptureStdout out;
      common::Error e = CollectPgsql(library, config, d);
      printed.push_back(out.Finish());
      ASSERT_TRUE(e) << c.soname;
      EXPECT_NE(e.text().find(c.soname), std::string::npos) << e.text();
      ASSERT_NE(d.AppPgsql, nullptr) << c.soname;
      ExpectSums(*d.AppPgsql, {0, 0, 0, 0, 0, 0, 0, 0});
      EXPECT_TRUE(d.AppPgsql->Version.empty());
    }
    ExpectReportedOnce(printed, "Cannot load the PostgreSQL client library: ", c);
  }
}

TEST(DbLibraries, NotLoadedWhileTheirCollectorsNeedThemNot) {
  // Gate shut, collection off, or no credentials: the collector returns before it would load the
  // client, so even a library that cannot be loaded is never reported.
  struct Case {
    std::vector<std::string> processes;
    std::string config;
  } cases[] = {
      {{},
       "mysql_enabled: yes\npgsql_enabled: yes\nmysql_username: u\nmysql_password: p\n"
       "pgsql_username: u\npgsql_password: p\n"},
      {{"mysqld", "postgres"},
       "mysql_username: u\nmysql_password: p\npgsql_username: u\n"
       "pgsql_password: p\n"},
      {{"mysqld", "postgres"}, "mysql_enabled: yes\npgsql_enabled: yes\n"},
  };
  for (const auto& c : cases) {
    MysqlLibrary mysql("libsorvane-no-such-client.so.3");
    PgsqlLibrary pgsql("libsorvane-no-such-client.so.5");
    common::Data d = WithProcesses(c.processes);
    common::Config config = ConfigOf(c.config);
    testsupport::CaptureStdout out;
    EXPECT_FALSE(CollectMysql(mysql, config, d));
    EXPECT_FALSE(CollectPgsql(pgsql, config, d));
    EXPECT_EQ(out.Finish().find("Cannot load"), std::string::npos) << c.config;
    EXPECT_TRUE(mysql.FirstReport()) << c.config;
    EXPECT_TRUE(pgsql.FirstReport()) << c.config;
  }
}

}  // namespace
}  // namespace data
