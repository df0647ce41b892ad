#pragma once

#include <cstdint>
#include <string_view>

#include "common/data.h"

// Row handling of the MySQL status collector, separate from the connection so it can be tested and
// fuzzed on plain strings.
namespace data {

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
