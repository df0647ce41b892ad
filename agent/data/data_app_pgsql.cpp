#include "agent/data/data_app_pgsql.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agent/data/collectors.h"
#include "agent/utils/util_data.h"
#include "common/message.h"

namespace data {
namespace {

constexpr std::array<std::string_view, 7> kColumns = {
    "seq_scan", "idx_scan", "seq_tup_read", "idx_tup_fetch", "n_tup_ins", "n_tup_upd", "n_tup_del"};

struct ConnectionCloser {
  decltype(&::PQfinish) finish;
  void operator()(PGconn* c) const { finish(c); }
};
struct ResultCloser {
  decltype(&::PQclear) clear;
  void operator()(PGresult* r) const { clear(r); }
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// The client's own message without its trailing line end.
common::Error clientError(const PqApi& pq, PGconn* conn) {
  return common::Error(std::string(utils::TrimSpace(pq.PQerrorMessage(conn))));
}

// Server notices would otherwise go to standard error; the collector reports nothing but the
// missing credentials.
void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kLimit(kPgsqlLimitSeconds);
// How long a cancel request may take before it is abandoned.
constexpr std::chrono::seconds kCancelLimit(1);

// Waits until `fd` is ready for `events`; false once `deadline` has passed. A failing poll counts
// as ready, so that the client's next call meets and reports the socket's error.
bool waitSocket(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

// The login, with one deadline over every address the host name gives: the client's own
// connect_timeout starts again for each of them.
common::Error connectWithin(const PqApi& pq, PGconn* conn, Clock::time_point deadline) {
  if (pq.PQstatus(conn) == CONNECTION_BAD) return clientError(pq, conn);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) return {};
    if (state == PGRES_POLLING_FAILED) return clientError(pq, conn);
    const int fd = pq.PQsocket(conn);
    if (fd < 0) return clientError(pq, conn);
    if (!waitSocket(fd, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
      return common::Error("timeout expired");
    }
    state = pq.PQconnectPoll(conn);
  }
}

// A connect_timeout shorter than our limit (PGCONNECT_TIMEOUT) shortens the whole login; libpq
// rounds values below 2 up to 2 and reads 0 as no limit.
std::chrono::seconds connectLimit(const PqApi& pq, PGconn* conn) {
  std::chrono::seconds limit = kLimit;
  PQconninfoOption* options = pq.PQconninfo(conn);
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    uint64_t v = 0;
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr &&
        utils::ParseUint64(o->val, &v) && v > 0) {
      limit = std::min<std::chrono::seconds>(limit, std::chrono::seconds(std::max<uint64_t>(v, 2)));
    }
  }
  pq.PQconninfoFree(options);
  return limit;
}

// Asks the server to stop the running query. libpq's request waits without limit for the server to
// close the request's connection, which a frozen server never does, so it is sent from a child that
// is killed once kCancelLimit has passed.
void cancelWithin(const PqApi& pq, PGconn* conn) {
  PGcancel* cancel = pq.PQgetCancel(conn);
  if (cancel == nullptr) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    char error[256];
    ::_exit(pq.PQcancel(cancel, error, sizeof error) ? 0 : 1);
  }
  pq.PQfreeCancel(cancel);
  if (pid < 0) return;
  const auto deadline = Clock::now() + kCancelLimit;
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Sends `query` and waits at most kLimit for its result, cancelling it when the limit passes; the
// caller then closes the connection. The server holds to the same limit (statement_timeout).
common::Result<ResultPtr> queryWithin(const PqApi& pq, PGconn* conn, std::string_view query) {
  common::Result<ResultPtr> r;
  const auto deadline = Clock::now() + kLimit;
  auto timedOut = [&] {
    cancelWithin(pq, conn);
    r.error = common::Error("no reply within " + std::to_string(kPgsqlLimitSeconds) +
                            " s; query cancelled");
    return std::move(r);
  };
  if (pq.PQsendQuery(conn, std::string(query).c_str()) == 0) {
    r.error = clientError(pq, conn);
    return r;
  }
  for (;;) {
    const int flushed = pq.PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) {
      r.error = clientError(pq, conn);
      return r;
    }
    if (!waitSocket(pq.PQsocket(conn), POLLIN | POLLOUT, deadline)) return timedOut();
    if (pq.PQconsumeInput(conn) == 0) {
      r.error = clientError(pq, conn);
      return r;
    }
  }
  // A single statement gives one result, then none; anything after the first is dropped.
  for (;;) {
    while (pq.PQisBusy(conn) != 0) {
      if (!waitSocket(pq.PQsocket(conn), POLLIN, deadline)) return timedOut();
      if (pq.PQconsumeInput(conn) == 0) {
        r.error = clientError(pq, conn);
        return r;
      }
    }
    ResultPtr result(pq.PQgetResult(conn), ResultCloser{pq.PQclear});
    if (!result) break;
    if (!r.value) r.value = std::move(result);
  }
  if (!r.value) {
    r.error = clientError(pq, conn);
  } else if (pq.PQresultStatus(r.value.get()) != PGRES_TUPLES_OK) {
    r.error = common::Error(std::string(utils::TrimSpace(pq.PQresultErrorMessage(r.value.get()))));
    r.value.reset();
  }
  return r;
}

}  // namespace

PgsqlConnParams BuildPgsqlConnParams(
    const std::string& user, const std::string& password,
    const std::function<std::optional<std::string>(const char* name)>& env) {
  PgsqlConnParams p;
  auto add = [&p](const char* keyword, const std::string& value) {
    p.keywords.emplace_back(keyword);
    p.values.push_back(value);
  };
  add("user", user);
  add("password", password);
  // The configured password is the only one; a password file must never be consulted.
  add("passfile", "/dev/null");
  // Giving "options" hides PGOPTIONS from the client, so its settings follow ours (and win).
  std::string options = "-c statement_timeout=" + std::to_string(kPgsqlLimitSeconds * 1000);
  if (std::optional<std::string> more = env("PGOPTIONS")) options += " " + *more;
  add("options", options);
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
    if (!env(d.env)) add(d.keyword, d.value);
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

common::Error CollectPgsql(PgsqlLibrary& library, const common::Config& config,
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

  // Loaded only now, so that a host without PostgreSQL never maps the client or what it needs.
  common::Error loadError;
  const PqApi* api = library.Get(&loadError);
  if (api == nullptr) {
    if (library.FirstReport()) {
      common::Printf("Cannot load the PostgreSQL client library: {}\n", loadError.text());
    }
    return loadError;
  }
  const PqApi& pq = *api;

  // Separate keyword/value arrays: a quote, backslash or "=" in a value stays part of the value.
  PgsqlConnParams params = BuildPgsqlConnParams(user, password, envValue);
  std::vector<const char*> keywords, values;
  for (size_t i = 0; i < params.keywords.size(); ++i) {
    keywords.push_back(params.keywords[i].c_str());
    values.push_back(params.values[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  ConnectionPtr conn(pq.PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/0),
                     ConnectionCloser{pq.PQfinish});
  if (!conn) return common::Error("out of memory for a PostgreSQL connection");
  if (common::Error e =
          connectWithin(pq, conn.get(), Clock::now() + connectLimit(pq, conn.get()))) {
    return e;
  }
  pq.PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
  // Sending must not block either: the wait for the socket holds the deadline.
  if (pq.PQsetnonblocking(conn.get(), 1) != 0) return clientError(pq, conn.get());

  common::Result<ResultPtr> versionQuery = queryWithin(pq, conn.get(), kPgsqlVersionQuery);
  if (versionQuery.error) return versionQuery.error;
  PGresult* version = versionQuery.value.get();
  if (pq.PQntuples(version) < 1 || pq.PQnfields(version) < 1 || pq.PQgetisnull(version, 0, 0)) {
    return common::Error("version query returned no value");
  }
  out->Version =
      std::string(pq.PQgetvalue(version, 0, 0), static_cast<size_t>(pq.PQgetlength(version, 0, 0)));
  versionQuery.value.reset();

  common::Result<ResultPtr> statsQuery = queryWithin(pq, conn.get(), kPgsqlStatsQuery);
  if (statsQuery.error) return statsQuery.error;
  const ResultPtr& stats = statsQuery.value;
  if (pq.PQnfields(stats.get()) != static_cast<int>(kColumns.size())) {
    return common::Error("statistics query returned " + std::to_string(pq.PQnfields(stats.get())) +
                         " columns");
  }
  const int n = pq.PQntuples(stats.get());
  std::vector<PgsqlRow> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < static_cast<int>(kColumns.size()); ++c) {
      if (pq.PQgetisnull(stats.get(), i, c)) continue;
      rows[static_cast<size_t>(i)][static_cast<size_t>(c)] = std::string_view(
          pq.PQgetvalue(stats.get(), i, c), static_cast<size_t>(pq.PQgetlength(stats.get(), i, c)));
    }
  }
  return AddPgsqlRows(rows, out);
}

common::Error GetDataAppPgsql(agent::HttpClient& /*client*/, const common::Config& config,
                              common::Data& data) {
  static PgsqlLibrary library(kPgsqlLibrary);
  return CollectPgsql(library, config, data);
}

}  // namespace data
