// Nginx's basic status page. The first zero-separated piece is the Server header.

#include "agent/data/data_app_nginx.h"
#include "tests/fuzz/fuzz_support.h"

// Parses a status page into a record with a preset Version. The return value must agree with the
// presence of the heading text, a refused page must leave the record untouched, and an accepted
// one must encode with the same connection count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  std::string_view header = in.Until0();
  std::string_view body = in.Rest();
  common::Data d;
  d.AppNginx = std::make_unique<common::DataAppNginx>();
  common::DataAppNginx& n = *d.AppNginx;
  n.Version = "untouched";
  bool ok = data::ParseNginxStatus(body, header, &n);
  FUZZ_CHECK(ok == (body.find("server accepts handled requests") != std::string_view::npos));
  if (!ok) {
    FUZZ_CHECK(n.Version == "untouched" && n.ConnActiveInstant == 0 &&
               n.ConnAcceptedCumulative == 0 && n.WorkersWaiting == 0);
    return 0;
  }
  // An empty header keeps the earlier Version.
  FUZZ_CHECK(n.Version == (header.empty() ? std::string_view("untouched") : header));
  nlohmann::json j = fuzz::EncodeAndParse(d);
  FUZZ_CHECK(j["app_nginx"]["conn_active"].get<uint64_t>() == n.ConnActiveInstant);
  return 0;
}
