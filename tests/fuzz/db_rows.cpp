// Values of the database collectors' rows: MySQL status rows and PostgreSQL counter cells. The
// input is a list of zero-separated name and value pieces.

#include "agent/data/data_app_mysql.h"
#include "agent/data/data_app_pgsql.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  common::Data d;
  d.AppMysql = std::make_unique<common::DataAppMysql>();
  std::vector<std::string> cells;
  while (!in.Rest().empty()) {
    std::string_view name = in.Until0();
    std::string_view value = in.Until0();
    uint64_t v = data::ParseMysqlStatusValue(value);
    if (!allDigits(value)) FUZZ_CHECK(v == 0);
    data::StoreMysqlStatusRow(name, value, d.AppMysql.get());
    common::Result<uint64_t> c = data::ParsePgsqlCounter(data::PgsqlCell(value), "c");
    if (!c.error) FUZZ_CHECK(allDigits(value) && c.value == v);
    cells.emplace_back(value);
  }
  // The rows in sevens, a missing cell as NULL.
  std::vector<data::PgsqlRow> rows;
  for (size_t i = 0; i < cells.size(); i += 7) {
    data::PgsqlRow row;
    for (size_t k = 0; k < 7; ++k) {
      if (i + k < cells.size() && !cells[i + k].empty()) row[k] = cells[i + k];
    }
    rows.push_back(row);
  }
  d.AppPgsql = std::make_unique<common::DataAppPgsql>();
  common::Error e = data::AddPgsqlRows(rows, d.AppPgsql.get());
  (void)e;
  nlohmann::json j = fuzz::EncodeAndParse(d);
  // Keys that are valid text come back as they were sent.
  FUZZ_CHECK(j["app_mysql"]["values"].size() <= d.AppMysql->Instant.size());
  return 0;
}
