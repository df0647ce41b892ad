#include "agent/data/data_app_pgsql.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "agent/data/collectors.h"
#include "agent/utils/util_data.h"
#include "common/message.h"

namespace data {
namespace {

constexpr std::array<std::string_view, 7> kColumns = {
    "seq_scan", "idx_scan", "seq_tup_read", "idx_tup_fetch", "n_tup_ins", "n_tup_upd", "n_tup_del"};

struct ConnectionCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// The client's own message without its trailing line end.
common::Error clientError(PGconn* conn) {
  return common::Error(std::string(utils::TrimSpace(PQerrorMessage(conn))));
}

// Server notices would otherwise go to standard error; the collector reports nothing but the
// missing credentials.
void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

bool envIsSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

PgsqlConnParams BuildPgsqlConnParams(const std::string& user, const std::string& password,
                                     const std::function<bool(const char* name)>& envIsSet) {
  PgsqlConnParams p;
  auto add = [&p](const char* keyword, const std::string& value) {
    p.keywords.emplace_back(keyword);
    p.values.push_back(value);
  };
  add("user", user);
  add("password", password);
  // The configured password is the only one; a password file must never be consulted.
  add("passfile", "/dev/null");
  struct Default {
    const char* keyword;
    const char* env;
    const char* value;
  };
  static constexpr Default kDefaults[] = {
      {"host", "PGHOST", "localhost"},
      {"port", "PGPORT", "5432"},
      {"sslmode", "PGSSLMODE", "require"},
      {"connect_timeout", "PGCONNECT_TIMEOUT", "5"},
  };
  for (const Default& d : kDefaults) {
    if (!envIsSet(d.env)) add(d.keyword, d.value);
  }
  return p;
}

common::Result<uint64_t> ParsePgsqlCounter(const PgsqlCell& cell, std::string_view column) {
  common::Result<uint64_t> r;
  if (!cell) return r;
  if (!utils::ParseUint64(*cell, &r.value)) {
    r.value = 0;
    r.error = common::Error("column " + std::string(column) + ": \"" + std::string(*cell) +
                            "\" is not an unsigned 64-bit integer");
  }
  return r;
}

common::Error AddPgsqlRows(std::span<const PgsqlRow> rows, common::DataAppPgsql* out) {
  for (size_t i = 0; i < rows.size(); ++i) {
    std::array<uint64_t, 7> v{};
    for (size_t c = 0; c < kColumns.size(); ++c) {
      common::Result<uint64_t> r = ParsePgsqlCounter(rows[i][c], kColumns[c]);
      if (r.error) {
        return common::Error("pg_stat_all_tables row " + std::to_string(i + 1) + ", " +
                             r.error.text());
      }
      v[c] = r.value;
    }
    common::DataAppPgsql table;
    table.SeqScanCumulative = v[0];
    table.IdxScanCumulative = v[1];
    table.RowsSeqFetchCumulative = v[2];
    table.RowsIdxFetchCumulative = v[3];
    table.RowsInsertCumulative = v[4];
    table.RowsUpdateCumulative = v[5];
    table.RowsDeleteCumulative = v[6];

    // Unsigned arithmetic: the sums wrap modulo 2^64.
    out->SeqScanCumulative += table.SeqScanCumulative;
    out->IdxScanCumulative += table.IdxScanCumulative;
    out->RowsSeqFetchCumulative += table.RowsSeqFetchCumulative;
    out->RowsIdxFetchCumulative += table.RowsIdxFetchCumulative;
    out->RowsSelectCumulative += table.RowsSeqFetchCumulative + table.RowsIdxFetchCumulative;
    out->RowsInsertCumulative += table.RowsInsertCumulative;
    out->RowsUpdateCumulative += table.RowsUpdateCumulative;
    out->RowsDeleteCumulative += table.RowsDeleteCumulative;
  }
  return {};
}

common::Error GetDataAppPgsql(agent::HttpClient& /*client*/, const common::Config& config,
                              common::Data& data) {
  if (!data.HasProcess("postgres")) return {};
  if (!config.GetBoolean("pgsql_enabled", false)) return {};

  // Created before anything can fail, so every failure still leaves the section in the sample.
  data.AppPgsql = std::make_unique<common::DataAppPgsql>();
  common::DataAppPgsql* out = data.AppPgsql.get();

  std::string user = config.Get("pgsql_username");
  std::string password = config.Get("pgsql_password");
  if (user.empty() || password.empty()) {
    common::PrintMessage(
        "Please set PgSQL username and password in /etc/sorvane.conf or disable with "
        "pgsql_enabled: no\n");
    return {};
  }

  // Separate keyword/value arrays: a quote, backslash or "=" in a value stays part of the value.
  PgsqlConnParams params = BuildPgsqlConnParams(user, password, envIsSet);
  std::vector<const char*> keywords, values;
  for (size_t i = 0; i < params.keywords.size(); ++i) {
    keywords.push_back(params.keywords[i].c_str());
    values.push_back(params.values[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  ConnectionPtr conn(PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) return common::Error("out of memory for a PostgreSQL connection");
  if (PQstatus(conn.get()) != CONNECTION_OK) return clientError(conn.get());
  PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);

  ResultPtr version(PQexec(conn.get(), std::string(kPgsqlVersionQuery).c_str()));
  if (PQresultStatus(version.get()) != PGRES_TUPLES_OK) return clientError(conn.get());
  if (PQntuples(version.get()) < 1 || PQnfields(version.get()) < 1 ||
      PQgetisnull(version.get(), 0, 0)) {
    return common::Error("version query returned no value");
  }
  out->Version = std::string(PQgetvalue(version.get(), 0, 0),
                             static_cast<size_t>(PQgetlength(version.get(), 0, 0)));
  version.reset();

  ResultPtr stats(PQexec(conn.get(), std::string(kPgsqlStatsQuery).c_str()));
  if (PQresultStatus(stats.get()) != PGRES_TUPLES_OK) return clientError(conn.get());
  if (PQnfields(stats.get()) != static_cast<int>(kColumns.size())) {
    return common::Error("statistics query returned " + std::to_string(PQnfields(stats.get())) +
                         " columns");
  }
  const int n = PQntuples(stats.get());
  std::vector<PgsqlRow> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < static_cast<int>(kColumns.size()); ++c) {
      if (PQgetisnull(stats.get(), i, c)) continue;
      rows[static_cast<size_t>(i)][static_cast<size_t>(c)] = std::string_view(
          PQgetvalue(stats.get(), i, c), static_cast<size_t>(PQgetlength(stats.get(), i, c)));
    }
  }
  return AddPgsqlRows(rows, out);
}

}  // namespace data
