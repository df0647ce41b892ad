#include "agent/data/data_app_nginx.h"

#include <re2/re2.h>

#include <memory>

#include "agent/data/collectors.h"
#include "agent/data/data_app_status.h"
#include "agent/utils/util_data.h"
#include "common/message.h"

namespace data {
namespace {

constexpr std::string_view kDefaultLocation = "http://127.0.0.1/nginx_status";
constexpr std::string_view kMarker = "server accepts handled requests";

uint64_t number(const re2::StringPiece& digits) {
  return utils::ParseUintField(std::string_view(digits.data(), digits.size()));
}

}  // namespace

bool ParseNginxStatus(std::string_view body, std::string_view serverHeader,
                      common::DataAppNginx* out) {
  if (body.find(kMarker) == std::string_view::npos) return false;
  // Latin-1 so that any byte is one character: a page with stray non-UTF-8 bytes still matches.
  static const RE2 kActive(R"(Active connections: (\d+))", RE2::Latin1);
  static const RE2 kTotals(R"((\d+) (\d+) (\d+))", RE2::Latin1);
  static const RE2 kWorkers(R"(Reading: (\d+) Writing: (\d+) Waiting: (\d+))", RE2::Latin1);

  size_t start = 0;
  for (;;) {
    size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    re2::StringPiece a, b, c;
    // The first pattern that matches decides the line.
    if (RE2::PartialMatch(line, kActive, &a)) {
      out->ConnActiveInstant = number(a);
    } else if (RE2::PartialMatch(line, kTotals, &a, &b, &c)) {
      out->ConnAcceptedCumulative = number(a);
      out->ConnHandledCumulative = number(b);
      out->TotalAccessCountCumulative = number(c);
    } else if (RE2::PartialMatch(line, kWorkers, &a, &b, &c)) {
      out->WorkersReading = number(a);
      out->WorkersWriting = number(b);
      out->WorkersWaiting = number(c);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!serverHeader.empty()) out->Version = std::string(serverHeader);
  return true;
}

common::Error GetDataAppNginx(agent::HttpClient& client, const common::Config& config,
                              common::Data& data) {
  // On unless turned off: an nginx that only balances traffic has no status page, and each
  // sample would report the failed request.
  if (!config.GetBoolean("nginx_enabled", true)) return {};
  if (!data.HasProcess("nginx") && !data.HasProcess("nginx.bin")) return {};
  // Attached before the request, so a failed request still leaves a zeroed section.
  data.AppNginx = std::make_unique<common::DataAppNginx>();

  agent::HttpResult result = fetchStatusPage(client, config, "nginx_location", kDefaultLocation);
  if (result.error) return result.error;
  if (!ParseNginxStatus(result.response.body, result.response.Header("Server"),
                        data.AppNginx.get())) {
    common::PrintMessage("Strange looking nginx response");
  }
  return {};
}

}  // namespace data
