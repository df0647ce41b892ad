#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/utils/util_library.h"
#include "common/data.h"
#include "common/error.h"
#include "common/util_config.h"

// Row handling of the MySQL status collector, separate from the connection so it can be tested and
// fuzzed on plain strings, and the client library it loads when it first connects.
namespace data {

// The client library's functions that the collector calls.
// clang-format off
#define SORVANE_MYSQL_FUNCTIONS(X) \
  X(mysql_init) X(mysql_options) X(mysql_real_connect) X(mysql_error) X(mysql_errno)   \
  X(mysql_real_query) X(mysql_store_result) X(mysql_free_result) X(mysql_fetch_row)    \
  X(mysql_num_fields) X(mysql_fetch_lengths) X(mysql_close)
// clang-format on

SORVANE_LIBRARY_TABLE(MysqlApi, SORVANE_MYSQL_FUNCTIONS);

using MysqlLibrary = utils::LazyLibrary<MysqlApi>;

// Loaded by its versioned name: the unversioned one comes only with the development package.
inline constexpr char kMysqlLibrary[] = "libmariadb.so.3";

// The collector, on `library`; GetDataAppMysql passes the program's one library. A library that
// cannot be loaded leaves the section as a failed login does, and is reported once per library.
common::Error CollectMysql(MysqlLibrary& library, const common::Config& config, common::Data& data);

// The two queries, sent byte for byte. The version comment makes servers from 5.0.2 on read the
// global counters rather than the session's.
inline constexpr std::string_view kMysqlStatusQuery =
    "SHOW /*!50002 GLOBAL */ STATUS  WHERE Variable_name IN (\n"
    "\t\t\"Com_select\", \"Com_insert\", \"Com_update\", \"Com_delete\",\n"
    "\t\t\"Slow_queries\",\n"
    "\t\t\"Bytes_sent\", \"Bytes_received\",\n"
    "\t\t\"Connections\", \"Max_used_connections\", \"Aborted_Connects\", \"Aborted_Clients\",\n"
    "\t\t\"Qcache_queries_in_cache\", \"Qcache_hits\", \"Qcache_inserts\", \"Qcache_not_cached\", "
    "\"Qcache_lowmem_prunes\")";
inline constexpr std::string_view kMysqlVersionQuery =
    "SHOW /*!50002 GLOBAL */ VARIABLES LIKE \"version\"";

// A status value: a plain decimal number of digits only, else 0; beyond 64 bits the largest value.
uint64_t ParseMysqlStatusValue(std::string_view value);

// Stores one status row: the four names sent as read ("Max_used_connections", "Slow_queries",
// "Aborted_Connects", "Aborted_Clients", compared exactly, letter case included) go to `Instant`,
// every other name to `Cumulative`. A name that comes again replaces its earlier value.
void StoreMysqlStatusRow(std::string_view name, std::string_view value, common::DataAppMysql* out);

}  // namespace data
