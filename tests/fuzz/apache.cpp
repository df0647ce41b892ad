// Apache's machine-readable status page. The first zero-separated piece is the Server header.

#include "agent/data/data_app_apache.h"
#include "tests/fuzz/fuzz_support.h"

// The first zero byte splits header from body, and later zeros stay in the body. With no zero
// byte, the body is empty and the parser must report false.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  std::string_view header = in.Until0();
  std::string_view body = in.Rest();
  common::Data d;
  d.AppApache = std::make_unique<common::DataAppApache>();
  common::DataAppApache& a = *d.AppApache;
  // A marker the parser must leave alone on failure, so a partial write shows.
  a.Version = "untouched";
  bool ok = data::ParseApacheStatus(body, header, &a);
  FUZZ_CHECK(ok == (body.find("Scoreboard:") != std::string_view::npos));
  if (!ok) {
    FUZZ_CHECK(a.Version == "untouched" && a.TotalAccessCountCumulative == 0 &&
               a.WorkersWaiting == 0 && a.WorkersReading == 0 && a.WorkersWriting == 0);
    return 0;
  }
  // Each counted worker needs a body byte of its own, which bounds the sum.
  FUZZ_CHECK(a.WorkersWaiting + a.WorkersReading + a.WorkersWriting <= body.size());
  FUZZ_CHECK(a.TotalByteCountCumulative % 1024 == 0);
  nlohmann::json j = fuzz::EncodeAndParse(d);
  FUZZ_CHECK(j["app_apache"]["workers_waiting"].get<uint64_t>() == a.WorkersWaiting);
  return 0;
}
