// The PostgreSQL statistics collector against a real PostgreSQL 15 server on localhost:5432 with
// TLS, in a cluster made by initdb in a temporary directory and started (and stopped) by this test.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/http_client.h"
#include "common/data.h"
#include "common/util_config.h"
#include "tests/support/agent_run.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/silent_listener.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

constexpr char kBin[] = "/usr/lib/postgresql/15/bin/";
constexpr char kUser[] = "sorvane";
// Quote, backslash and "=": pasted into a connection string, these would change its meaning.
constexpr char kPassword[] = "a'b\\c=d";
// The client variables that would change where and how the collector connects.
const char* const kClientVariables[] = {
    "PGHOST",        "PGHOSTADDR", "PGPORT",        "PGDATABASE",        "PGUSER",
    "PGPASSWORD",    "PGPASSFILE", "PGSSLMODE",     "PGCONNECT_TIMEOUT", "PGSERVICE",
    "PGSERVICEFILE", "PGOPTIONS",  "PGSSLROOTCERT", "PGREQUIRESSL",      "PGTARGETSESSIONATTRS"};

// Sets (or, with nullopt, removes) environment variables for its lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const std::string& name, const std::string& value)
      : ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>>{{name, value}}) {}
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Keeps the server's notices ("does not exist, skipping") out of the test's output.
void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

// A superuser connection of the test's own through the cluster's Unix socket.
class Admin {
 public:
  Admin(const std::string& socketDir, const std::string& db) {
    const char* keys[] = {"host", "port", "user", "dbname", "sslmode", "connect_timeout", nullptr};
    const char* vals[] = {socketDir.c_str(), "5432", "postgres", db.c_str(),
                          "disable",         "10",   nullptr};
    c_ = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(c_) != CONNECTION_OK) error_ = PQerrorMessage(c_);
    PQsetNoticeProcessor(c_, ignoreNotice, nullptr);
  }
  ~Admin() { PQfinish(c_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Rows of the statement's result as text (NULL as "NULL"), or nullopt and error().
  std::optional<std::vector<std::vector<std::string>>> Query(const std::string& sql) {
    if (!ok()) return std::nullopt;
    PGresult* r = PQexec(c_, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      error_ = sql + ": " + PQerrorMessage(c_);
      PQclear(r);
      return std::nullopt;
    }
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j) {
        row.emplace_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
      }
      rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
  }

  bool Exec(const std::string& sql) { return Query(sql).has_value(); }

  std::string Literal(const std::string& s) {
    char* q = PQescapeLiteral(c_, s.data(), s.size());
    std::string out = q ? q : "";
    PQfreemem(q);
    return out;
  }

 private:
  PGconn* c_;
  std::string error_;
};

class PgsqlCollector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // Tests decide the client variables themselves.
    for (const char* v : kClientVariables) ::unsetenv(v);
    dir_ = new testsupport::TempDir();
    setupError_ = initCluster();
    if (setupError_.empty()) setupError_ = start();
    if (setupError_.empty()) setupError_ = createAccounts();
  }

  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      // Fast shutdown: open sessions are ended rather than waited for.
      ::kill(server_->pid(), SIGINT);
      if (server_->Wait(30s) == -1) server_->Stop(5s);
      delete server_;
      server_ = nullptr;
    }
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server under its own user";
    ASSERT_TRUE(setupError_.empty()) << setupError_;
  }

  static std::string datadir() { return dir_->path() + "/data"; }

  // Runs a program as the postgres user, as the cluster's files require.
  static std::vector<std::string> asPostgres(std::vector<std::string> argv) {
    std::vector<std::string> out = {"setpriv", "--reuid=postgres", "--regid=postgres",
                                    "--init-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  static std::string initCluster() {
    struct passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return "no postgres user: is the postgresql package installed?";
    if (::chown(dir_->path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return "chown failed";
    auto init = testsupport::Run(
        asPostgres({std::string(kBin) + "initdb", "-D", datadir(), "-U", "postgres",
                    "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "-E", "UTF8"}),
        120s);
    if (init.status != 0) return "initdb failed: " + init.out + init.err;
    const std::string key = dir_->path() + "/server.key", cert = dir_->path() + "/server.crt";
    auto made =
        testsupport::Run(asPostgres({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                     "-out", cert, "-subj", "/CN=localhost", "-days", "2"}),
                         60s);
    if (made.status != 0) return "openssl failed: " + made.err;
    std::ofstream conf(datadir() + "/postgresql.conf", std::ios::app);
    conf << "listen_addresses = 'localhost'\n"
         << "port = 5432\n"
         << "unix_socket_directories = '" << dir_->path() << "'\n"
         << "ssl = on\n"
         << "ssl_cert_file = '" << cert << "'\n"
         << "ssl_key_file = '" << key << "'\n"
         << "fsync = off\n"
         << "log_connections = on\n"
         // Table statistics then move only where a test switches counting on in its own session,
         // so the collector's reads and the test's agree exactly, and no other session (the
         // collector's own included) adds to them.
         << "track_counts = off\n"
         << "autovacuum = off\n";
    return conf.good() ? "" : "cannot write postgresql.conf";
  }

  static std::string start() {
    server_ = new Process(
        {asPostgres({std::string(kBin) + "postgres", "-D", datadir()}), {}, "", "/dev/null"});
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!server_->Running()) return "server exited: " + server_->Stderr();
      Admin probe(dir_->path(), "postgres");
      if (probe.ok()) return "";
      std::this_thread::sleep_for(100ms);
    }
    return "server did not come up: " + server_->Stderr();
  }

  static std::string createAccounts() {
    Admin admin(dir_->path(), "postgres");
    if (!admin.ok()) return admin.error();
    // No database is named when connecting: the server opens the one named like the user.
    for (const std::string& sql :
         {std::string("CREATE ROLE ") + kUser + " LOGIN PASSWORD " + admin.Literal(kPassword),
          std::string("CREATE DATABASE ") + kUser + " OWNER " + kUser}) {
      if (!admin.Exec(sql)) return admin.error();
    }
    Admin db(dir_->path(), kUser);
    // Tables with and without an index; the second kind has NULL index counters.
    for (const char* sql :
         {"CREATE TABLE plain (v int)", "CREATE TABLE keyed (id int PRIMARY KEY, v int)",
          "INSERT INTO plain SELECT g FROM generate_series(1, 4) g",
          "INSERT INTO keyed SELECT g, g FROM generate_series(1, 10) g"}) {
      if (!db.Exec(sql)) return db.error();
    }
    // Some counted work on both, so that none of the sums is 0.
    std::string window =
        counted(kUser, {"SELECT count(*) FROM plain", "SELECT count(*) FROM plain",
                        "SET enable_seqscan = off", "SELECT v FROM keyed WHERE id = 3",
                        "SELECT v FROM keyed WHERE id IN (1, 2)", "INSERT INTO plain VALUES (5)",
                        "UPDATE plain SET v = 6 WHERE v = 5", "DELETE FROM plain WHERE v = 6",
                        "INSERT INTO keyed VALUES (11, 11)"});
    if (!window.empty()) return window;
    return waitFor("SELECT n_tup_ins FROM pg_stat_all_tables WHERE relname = 'keyed'", "1");
  }

  // Runs `statements` in one superuser session of database `db` with counting switched on for
  // them alone; each runs once uncounted first, so that the catalog lookups of planning are
  // cached and only the statements' own table accesses count. The session's counts reach the
  // statistics when it ends.
  static std::string counted(const std::string& db, const std::vector<std::string>& statements) {
    Admin s(dir_->path(), db);
    for (const auto& sql : statements) {
      if (sql.starts_with("SELECT") && !s.Exec(sql)) return s.error();
    }
    if (!s.Exec("SET track_counts = on")) return s.error();
    for (const auto& sql : statements) {
      if (!s.Exec(sql)) return s.error();
    }
    if (!s.Exec("SET track_counts = off")) return s.error();
    return "";
  }

  // Polls `sql` (one value) in the collector's database until it gives `want`, for at most 15 s.
  static std::string waitFor(const std::string& sql, const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      Admin db(dir_->path(), kUser);
      auto rows = db.Query(sql);
      if (!rows) return db.error();
      last = rows->empty() ? "(no row)" : rows->at(0).at(0);
      if (last == want) return "";
      std::this_thread::sleep_for(50ms);
    }
    return sql + " gave " + last + ", not " + want;
  }

  static std::string configText(const std::string& password = kPassword,
                                const std::string& user = kUser) {
    return "pgsql_enabled: yes\npgsql_username: " + user + "\npgsql_password: " + password + "\n";
  }

  struct Sample {
    common::Data data;
    common::Error error;
    std::string printed;
  };

  // One cycle's view: the real process table, then the collector with `config`.
  static Sample collect(const std::string& config) {
    Sample s;
    data::GetDataProcessesPorts(s.data);
    common::Config c;
    c.readConfigFileImpl(config);
    agent::HttpClient client;
    testsupport::CaptureStdout out;
    s.error = data::GetDataAppPgsql(client, c, s.data);
    s.printed = out.Finish();
    return s;
  }

  static std::string serverVersion() {
    Admin a(dir_->path(), "postgres");
    auto rows = a.Query("SELECT version()");
    return rows && !rows->empty() ? rows->at(0).at(0) : "";
  }

  static testsupport::TempDir* dir_;
  static Process* server_;
  static std::string setupError_;
};

testsupport::TempDir* PgsqlCollector::dir_ = nullptr;
Process* PgsqlCollector::server_ = nullptr;
std::string PgsqlCollector::setupError_;

void ExpectZeroed(const common::DataAppPgsql& p) {
  EXPECT_EQ(p.Version, "");
  EXPECT_EQ(p.SeqScanCumulative, 0u);
  EXPECT_EQ(p.IdxScanCumulative, 0u);
  EXPECT_EQ(p.RowsSeqFetchCumulative, 0u);
  EXPECT_EQ(p.RowsIdxFetchCumulative, 0u);
  EXPECT_EQ(p.RowsSelectCumulative, 0u);
  EXPECT_EQ(p.RowsInsertCumulative, 0u);
  EXPECT_EQ(p.RowsUpdateCumulative, 0u);
  EXPECT_EQ(p.RowsDeleteCumulative, 0u);
}

TEST_F(PgsqlCollector, SumsMatchTheServersViewIncludingTablesWithoutIndex) {
  Sample s = collect(configText());
  ASSERT_TRUE(s.data.HasProcess("postgres"));
  EXPECT_FALSE(s.error) << s.error.text();
  EXPECT_EQ(s.printed, "");
  ASSERT_NE(s.data.AppPgsql, nullptr);
  const common::DataAppPgsql& p = *s.data.AppPgsql;
  EXPECT_EQ(p.Version, serverVersion());
  EXPECT_EQ(p.Version.rfind("PostgreSQL 15", 0), 0u) << p.Version;

  Admin db(dir_->path(), kUser);
  // Tables without an index, counted work among them, must not end the sums early.
  auto nulls = db.Query(
      "SELECT count(*), coalesce(sum(seq_scan) FILTER (WHERE relname = 'plain'), 0) "
      "FROM pg_stat_all_tables WHERE idx_scan IS NULL");
  ASSERT_TRUE(nulls) << db.error();
  ASSERT_GT(std::stoull(nulls->at(0).at(0)), 1u);
  ASSERT_GT(std::stoull(nulls->at(0).at(1)), 0u);

  auto want = db.Query(
      "SELECT sum(coalesce(seq_scan, 0)), sum(coalesce(idx_scan, 0)), "
      "sum(coalesce(seq_tup_read, 0)), sum(coalesce(idx_tup_fetch, 0)), "
      "sum(coalesce(seq_tup_read, 0)) + sum(coalesce(idx_tup_fetch, 0)), "
      "sum(coalesce(n_tup_ins, 0)), sum(coalesce(n_tup_upd, 0)), sum(coalesce(n_tup_del, 0)) "
      "FROM pg_stat_all_tables");
  ASSERT_TRUE(want) << db.error();
  const auto& w = want->at(0);
  const std::pair<const char*, uint64_t> got[] = {
      {"seq_scan", p.SeqScanCumulative},          {"idx_scan", p.IdxScanCumulative},
      {"seq_tup_read", p.RowsSeqFetchCumulative}, {"idx_tup_fetch", p.RowsIdxFetchCumulative},
      {"rows_select", p.RowsSelectCumulative},    {"n_tup_ins", p.RowsInsertCumulative},
      {"n_tup_upd", p.RowsUpdateCumulative},      {"n_tup_del", p.RowsDeleteCumulative},
  };
  for (size_t i = 0; i < std::size(got); ++i) {
    EXPECT_EQ(std::to_string(got[i].second), w.at(i)) << got[i].first;
    EXPECT_GT(got[i].second, 0u) << got[i].first;
  }
  EXPECT_EQ(p.SeqScanInstant, 0u);
  EXPECT_EQ(p.RowsSelectInstant, 0u);
}

TEST_F(PgsqlCollector, TwoFreshTablesScannedFiveAndSevenTimesGrowTwelve) {
  Admin db(dir_->path(), kUser);
  ASSERT_TRUE(db.Exec("DROP TABLE IF EXISTS five, seven")) << db.error();
  ASSERT_TRUE(db.Exec("CREATE TABLE five (v int)")) << db.error();
  ASSERT_TRUE(db.Exec("CREATE TABLE seven (v int)")) << db.error();
  ASSERT_TRUE(db.Exec("INSERT INTO five VALUES (1), (2)")) << db.error();
  ASSERT_TRUE(db.Exec("INSERT INTO seven VALUES (1), (2), (3)")) << db.error();

  Sample before = collect(configText());
  ASSERT_NE(before.data.AppPgsql, nullptr);
  ASSERT_FALSE(before.error) << before.error.text();

  std::vector<std::string> work;
  for (int i = 0; i < 5; ++i) work.push_back("SELECT count(*) FROM five");
  for (int i = 0; i < 7; ++i) work.push_back("SELECT count(*) FROM seven");
  ASSERT_EQ(counted(kUser, work), "");
  ASSERT_EQ(waitFor("SELECT sum(seq_scan) FROM pg_stat_all_tables WHERE relname IN ('five', "
                    "'seven')",
                    "12"),
            "");

  Sample after = collect(configText());
  ASSERT_NE(after.data.AppPgsql, nullptr);
  ASSERT_FALSE(after.error) << after.error.text();
  after.data.CalculateInstant(before.data);
  const common::DataAppPgsql& p = *after.data.AppPgsql;
  EXPECT_EQ(p.SeqScanInstant, 12u);
  EXPECT_EQ(p.RowsSeqFetchInstant, 5u * 2 + 7u * 3);
  EXPECT_EQ(p.RowsSelectInstant, 5u * 2 + 7u * 3);
  EXPECT_EQ(p.IdxScanInstant, 0u);
  EXPECT_EQ(p.RowsIdxFetchInstant, 0u);
  EXPECT_EQ(p.RowsInsertInstant, 0u);
  EXPECT_EQ(p.RowsUpdateInstant, 0u);
  EXPECT_EQ(p.RowsDeleteInstant, 0u);
}

TEST_F(PgsqlCollector, PasswordsWithQuotesBackslashesAndEqualsSignsLogIn) {
  const std::string passwords[] = {"a'b\\c=d", "'",        "\\",
                                   "x=y",      "''\\\\==", "p'w\\'sslmode=disable"};
  Admin admin(dir_->path(), "postgres");
  ASSERT_TRUE(admin.ok()) << admin.error();
  for (size_t i = 0; i < std::size(passwords); ++i) {
    const std::string user = "odd" + std::to_string(i);
    ASSERT_TRUE(admin.Exec("DROP ROLE IF EXISTS " + user)) << admin.error();
    ASSERT_TRUE(
        admin.Exec("CREATE ROLE " + user + " LOGIN PASSWORD " + admin.Literal(passwords[i])))
        << admin.error();
    // The user's own database does not exist; the server's "postgres" one does.
    ScopedEnv env("PGDATABASE", "postgres");
    Sample s = collect(configText(passwords[i], user));
    EXPECT_FALSE(s.error) << passwords[i] << ": " << s.error.text();
    ASSERT_NE(s.data.AppPgsql, nullptr);
    EXPECT_EQ(s.data.AppPgsql->Version, serverVersion()) << passwords[i];
    EXPECT_EQ(s.printed, "");
  }
}

TEST_F(PgsqlCollector, WrongPasswordLeavesAZeroedSectionSilently) {
  for (const std::string& password : {std::string("wrong"), std::string("a'b\\c=")}) {
    Sample s = collect(configText(password));
    ASSERT_TRUE(s.error);
    EXPECT_NE(s.error.text().find("password authentication failed"), std::string::npos)
        << s.error.text();
    EXPECT_EQ(s.printed, "");
    ASSERT_NE(s.data.AppPgsql, nullptr);
    ExpectZeroed(*s.data.AppPgsql);
  }
}

TEST_F(PgsqlCollector, UsesTlsByDefault) {
  const std::string marker = std::string("connection authorized: user=") + kUser;
  auto count = [&] {
    std::string log = server_->Stderr();
    size_t n = 0, tls = 0;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      ++n;
      size_t eol = log.find('\n', at);
      if (log.substr(at, eol - at).find("SSL enabled") != std::string::npos) ++tls;
    }
    return std::pair(n, tls);
  };
  auto [n0, tls0] = count();
  Sample s = collect(configText());
  ASSERT_FALSE(s.error) << s.error.text();
  // The server writes the line as the session starts; give the log a moment to reach the file.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (count().first == n0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  auto [n1, tls1] = count();
  EXPECT_EQ(n1, n0 + 1);
  EXPECT_EQ(tls1, tls0 + 1);
}

TEST_F(PgsqlCollector, ClientVariablesOfTheProcessAreHonoured) {
  const std::string freePort = std::to_string(testsupport::FreePort());
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool works;
  } cases[] = {
      {{}, true},
      {{{"PGHOST", "127.0.0.1"}}, true},
      {{{"PGPORT", freePort}}, false},
      {{{"PGDATABASE", "no_such_db"}}, false},
      {{{"PGDATABASE", "postgres"}}, true},
      {{{"PGSSLMODE", "verify-full"}, {"PGSSLROOTCERT", dir_->path() + "/server.crt"}}, true},
      {{{"PGSSLMODE", "verify-full"}, {"PGSSLROOTCERT", dir_->path() + "/absent.crt"}}, false},
      {{{"PGCONNECT_TIMEOUT", "7"}}, true},
      // The client's options still reach the server beside the collector's query limit.
      {{{"PGOPTIONS", "-c search_path=public"}}, true},
      {{{"PGOPTIONS", "-c no_such_setting=1"}}, false},
      {{{"PGSSLMODE", "bogus"}}, false},
      // The configured user and password win over the client's own.
      {{{"PGUSER", "postgres"}, {"PGPASSWORD", "wrong"}}, true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + *v + " ";
    ScopedEnv env(c.env);
    Sample s = collect(configText());
    EXPECT_EQ(!s.error, c.works) << label << s.error.text();
    EXPECT_EQ(s.printed, "") << label;
    ASSERT_NE(s.data.AppPgsql, nullptr) << label;
    EXPECT_EQ(s.data.AppPgsql->Version.empty(), !c.works) << label;
  }
}

TEST_F(PgsqlCollector, WithoutTlsOnTheServerOnlyPgsslmodeDisableConnects) {
  Admin admin(dir_->path(), "postgres");
  ASSERT_TRUE(admin.Exec("ALTER SYSTEM SET ssl = off")) << admin.error();
  ASSERT_TRUE(admin.Exec("SELECT pg_reload_conf()")) << admin.error();
  // The reload reaches new sessions a moment later.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  Sample s;
  do {
    std::this_thread::sleep_for(50ms);
    s = collect(configText());
  } while (!s.error && std::chrono::steady_clock::now() < deadline);

  EXPECT_TRUE(s.error);
  EXPECT_NE(s.error.text().find("SSL"), std::string::npos) << s.error.text();
  EXPECT_EQ(s.printed, "");
  ASSERT_NE(s.data.AppPgsql, nullptr);
  ExpectZeroed(*s.data.AppPgsql);
  {
    ScopedEnv env("PGSSLMODE", "disable");
    Sample plain = collect(configText());
    EXPECT_FALSE(plain.error) << plain.error.text();
    EXPECT_EQ(plain.printed, "");
    ASSERT_NE(plain.data.AppPgsql, nullptr);
    EXPECT_EQ(plain.data.AppPgsql->Version, serverVersion());
    EXPECT_GT(plain.data.AppPgsql->SeqScanCumulative, 0u);
  }

  ASSERT_TRUE(admin.Exec("ALTER SYSTEM RESET ssl")) << admin.error();
  ASSERT_TRUE(admin.Exec("SELECT pg_reload_conf()")) << admin.error();
  deadline = std::chrono::steady_clock::now() + 15s;
  do {
    std::this_thread::sleep_for(50ms);
    s = collect(configText());
  } while (s.error && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(s.error) << "TLS did not come back: " << s.error.text();
}

// Runs `release` after `limit` unless the test has finished first, so that a collector that does
// not keep to its own limits ends the test with a failure rather than a hang.
class Release {
 public:
  Release(std::chrono::seconds limit, std::function<void()> release)
      : thread_([this, limit, release = std::move(release)] {
          auto deadline = std::chrono::steady_clock::now() + limit;
          while (!done_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
          }
          release();
        }) {}
  ~Release() {
    done_ = true;
    thread_.join();
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Sessions of the collector's user still on the server, for at most 5 s until none is left.
std::string SessionsLeft(const std::string& socketDir) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string left;
  do {
    Admin a(socketDir, "postgres");
    auto rows = a.Query(std::string("SELECT count(*) FROM pg_stat_activity WHERE usename = '") +
                        kUser + "'");
    left = rows && !rows->empty() ? rows->at(0).at(0) : a.error();
    if (left == "0") return left;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return left;
}

TEST_F(PgsqlCollector, AStuckQueryCostsTheLimitsNotTheCycle) {
  // A catalogue locked as VACUUM FULL or REINDEX would lock it holds the statistics query, while
  // the login and the version query go through. Frozen: once the query waits, its session and the
  // server's listener stop answering too, so neither the server's own limit nor a cancel request
  // can end the wait.
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen server" : "locked catalogue");
    Admin locker(dir_->path(), kUser);
    ASSERT_TRUE(locker.Exec("BEGIN")) << locker.error();
    ASSERT_TRUE(locker.Exec("LOCK TABLE pg_catalog.pg_rewrite IN ACCESS EXCLUSIVE MODE"))
        << locker.error();
    std::atomic<pid_t> backend{0};
    std::thread freezer([&] {
      if (!frozen) return;
      auto deadline = std::chrono::steady_clock::now() + 10s;
      Admin watcher(dir_->path(), "postgres");
      while (std::chrono::steady_clock::now() < deadline) {
        auto rows =
            watcher.Query(std::string("SELECT pid FROM pg_stat_activity WHERE usename = '") +
                          kUser + "' AND wait_event_type = 'Lock'");
        if (rows && !rows->empty()) {
          backend = std::stoi(rows->at(0).at(0));
          ::kill(backend, SIGSTOP);
          ::kill(server_->pid(), SIGSTOP);
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    Sample s;
    std::chrono::steady_clock::duration took;
    {
      Release release(20s, [&] {
        if (backend != 0) {
          ::kill(server_->pid(), SIGCONT);
          ::kill(backend, SIGCONT);
        }
        locker.Exec("ROLLBACK");
      });
      auto t0 = std::chrono::steady_clock::now();
      s = collect(configText());
      took = std::chrono::steady_clock::now() - t0;
      freezer.join();
    }
    if (frozen) {
      ASSERT_NE(backend, 0) << "the collector's query never waited for the lock";
    }
    EXPECT_LT(took, 15s);
    EXPECT_TRUE(s.error);
    EXPECT_EQ(s.printed, "");
    ASSERT_NE(s.data.AppPgsql, nullptr);
    EXPECT_EQ(s.data.AppPgsql->Version, serverVersion()) << s.error.text();
    EXPECT_EQ(s.data.AppPgsql->SeqScanCumulative, 0u);
    EXPECT_EQ(s.data.AppPgsql->RowsSelectCumulative, 0u);
    // The waiting query was ended with its session, not left behind on the server.
    EXPECT_EQ(SessionsLeft(dir_->path()), "0");

    Sample after = collect(configText());
    EXPECT_FALSE(after.error) << after.error.text();
  }
}

TEST_F(PgsqlCollector, TheLoginLimitCoversEveryAddressTogether) {
  const uint16_t port = static_cast<uint16_t>(testsupport::FreePort());
  const char* const addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::vector<std::unique_ptr<testsupport::SilentListener>> silent;
  for (const char* a : addresses) {
    silent.push_back(std::make_unique<testsupport::SilentListener>(a, port));
    ASSERT_TRUE(silent.back()->ok()) << a;
  }
  // Three addresses that all hang: the client's own connect_timeout would start again for each.
  ScopedEnv env({{"PGHOST", "127.0.0.1,127.0.0.2,127.0.0.3"}, {"PGPORT", std::to_string(port)}});
  auto t0 = std::chrono::steady_clock::now();
  Sample s = collect(configText());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(s.error);
  EXPECT_EQ(s.printed, "");
  ASSERT_NE(s.data.AppPgsql, nullptr);
  ExpectZeroed(*s.data.AppPgsql);
}

TEST_F(PgsqlCollector, AgentUploadsCarryTheSection) {
  testsupport::AgentRun run =
      testsupport::RunAgentAgainstReceiver("node_id db-node\n" + configText(), 2);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("PgSQL"), std::string::npos) << run.out;
  ASSERT_EQ(run.payloads.size(), 2u) << run.out;
  const std::string version = serverVersion();
  const char* counters[] = {
      "seq_scan",    "idx_scan",    "rows_seq_scan_select", "rows_idx_scan_select",
      "rows_select", "rows_insert", "rows_update",          "rows_delete"};
  for (size_t i = 0; i < run.payloads.size(); ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    const nlohmann::json& p = run.payloads[i]["app_pgsql"];
    ASSERT_TRUE(p.is_object()) << run.payloads[i].dump().substr(0, 300);
    EXPECT_EQ(p["version"], version);
    // The first sample has nothing to grow from; the counted statistics stand still meanwhile.
    for (const char* c : counters) EXPECT_EQ(p[c], 0) << c;
  }
}

TEST_F(PgsqlCollector, EnablingAndCredentialsWithTheServerRunning) {
  const std::string message =
      "Please set PgSQL username and password in /etc/sorvane.conf or disable with "
      "pgsql_enabled: no\n";
  struct Case {
    std::string config;
    bool section;
    std::string printed;
  } cases[] = {
      {"", false, ""},
      {"pgsql_username: sorvane\npgsql_password: x\n", false, ""},
      {"pgsql_enabled: no\npgsql_username: sorvane\npgsql_password: x\n", false, ""},
      {"pgsql_enabled: yes\n", true, message},
      {"pgsql_enabled: yes\npgsql_password: x\n", true, message},
  };
  for (const auto& c : cases) {
    for (int cycle = 0; cycle < 2; ++cycle) {
      Sample s = collect(c.config);
      ASSERT_TRUE(s.data.HasProcess("postgres"));
      EXPECT_FALSE(s.error) << c.config;
      EXPECT_EQ(s.printed, c.printed) << c.config;
      ASSERT_EQ(s.data.AppPgsql != nullptr, c.section) << c.config;
      if (c.section) ExpectZeroed(*s.data.AppPgsql);
    }
  }
}

TEST(AgentProgram, OpensThePostgreSQLClientOnlyWhenItNeedsIt) {
  // Not among the libraries the loader maps at start: the collector opens it when it connects.
  auto r = testsupport::Run({"readelf", "-d", testsupport::BinaryPath("sorvane-agent")}, 30s);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[libpq"), std::string::npos) << r.out;
}

}  // namespace
