#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/util_library.h"
#include "common/data.h"
#include "common/error.h"
#include "common/util_config.h"

// Connection settings and row handling of the PostgreSQL statistics collector, separate from the
// connection so they can be tested and fuzzed without a server, and the client library it loads
// when it first connects.
namespace data {

// The client library's functions that the collector calls.
// clang-format off
#define SORVANE_PQ_FUNCTIONS(X) \
  X(PQconnectStartParams) X(PQconnectPoll) X(PQstatus) X(PQsocket) X(PQerrorMessage)       \
  X(PQconninfo) X(PQconninfoFree) X(PQfinish) X(PQsetNoticeProcessor) X(PQsetnonblocking) \
  X(PQsendQuery) X(PQflush) X(PQconsumeInput) X(PQisBusy) X(PQgetResult) X(PQresultStatus) \
  X(PQresultErrorMessage) X(PQclear) X(PQntuples) X(PQnfields) X(PQgetisnull)             \
  X(PQgetvalue) X(PQgetlength) X(PQgetCancel) X(PQcancel) X(PQfreeCancel)
// clang-format on

SORVANE_LIBRARY_TABLE(PqApi, SORVANE_PQ_FUNCTIONS);

using PgsqlLibrary = utils::LazyLibrary<PqApi>;

// Loaded by its versioned name: the unversioned one comes only with the development package.
inline constexpr char kPgsqlLibrary[] = "libpq.so.5";

// The collector, on `library`; GetDataAppPgsql passes the program's one library. A library that
// cannot be loaded leaves the section as a failed login does, returning the loader's error, and is
// reported once per library.
common::Error CollectPgsql(PgsqlLibrary& library, const common::Config& config, common::Data& data);

inline constexpr std::string_view kPgsqlVersionQuery = "SELECT version()";
inline constexpr std::string_view kPgsqlStatsQuery =
    "SELECT seq_scan, idx_scan,\n"
    "\t\t\tseq_tup_read, idx_tup_fetch,\n"
    "\t\t\tn_tup_ins, n_tup_upd, n_tup_del\n"
    "  \t\t\tFROM pg_stat_all_tables";

// Keyword/value pairs for the client's connect call, in the same order.
struct PgsqlConnParams {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
};

// How long the server may run each query, and how long the client waits for the login (over every
// address tried) and for each reply.
inline constexpr int kPgsqlLimitSeconds = 5;

// The connection settings: user and password always as configured (never pasted into a
// connection string), no password file, the server-side query limit in "options" (followed by
// PGOPTIONS, which `env` gives when set), and the defaults host "localhost", port 5432, sslmode
// "require" and a 5-second connect limit, each left out when `env` says the client's own
// variable for it (PGHOST, PGPORT, PGSSLMODE, PGCONNECT_TIMEOUT) is set, so that the client applies
// the variable instead. `env` returns a variable's value when it is set and not empty.
PgsqlConnParams BuildPgsqlConnParams(
    const std::string& user, const std::string& password,
    const std::function<std::optional<std::string>(const char* name)>& env);

// One cell of a statistics row as the server sent it in text form; nullopt for SQL NULL.
using PgsqlCell = std::optional<std::string_view>;
// The seven columns of a statistics row, in the order of kPgsqlStatsQuery.
using PgsqlRow = std::array<PgsqlCell, 7>;

// A counter cell: NULL reads as 0 (tables without an index have NULL index counters); otherwise
// digits only, within 64 bits. A negative, non-integer or too large value is an error naming
// `column`.
common::Result<uint64_t> ParsePgsqlCounter(const PgsqlCell& cell, std::string_view column);

// Adds the rows to `out` in order: each row is read whole into a table record first, then its seven
// counters are added to the fields of the same name and seq_tup_read + idx_tup_fetch to
// RowsSelectCumulative, wrapping modulo 2^64. The first row that cannot be read ends the walk with
// its error; the sums of the rows before it stay.
common::Error AddPgsqlRows(std::span<const PgsqlRow> rows, common::DataAppPgsql* out);

}  // namespace data
