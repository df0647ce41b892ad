#include "agent/data/data_app_apache.h"

#include <re2/re2.h>

#include <memory>
#include <string>

#include "agent/data/collectors.h"
#include "agent/data/data_app_status.h"
#include "agent/utils/util_data.h"
#include "common/message.h"

namespace data {
namespace {

constexpr std::string_view kDefaultLocation = "http://127.0.0.1/server-status?auto";
constexpr std::string_view kMarker = "Scoreboard:";

uint64_t number(std::string_view value) { return utils::ParseUintField(value); }

}  // namespace

bool ParseApacheStatus(std::string_view body, std::string_view serverHeader,
                       common::DataAppApache* out) {
  if (body.find(kMarker) == std::string_view::npos) return false;
  // Latin-1 so that any byte is one character: keys and values are taken as bytes, whatever
  // their encoding. A "\r" before the line end stays in the value.
  static const RE2 kLine(R"(([^:]+):\s+(.+))", RE2::Latin1);

  std::string_view version = serverHeader;
  std::string_view scoreboard;
  size_t start = 0;
  for (;;) {
    size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    re2::StringPiece keyPiece, valuePiece;
    if (RE2::PartialMatch(line, kLine, &keyPiece, &valuePiece)) {
      std::string_view key(keyPiece.data(), keyPiece.size());
      std::string_view value(valuePiece.data(), valuePiece.size());
      if (key == "Scoreboard") {
        scoreboard = value;
      } else if (key == "ServerVersion") {
        if (!value.empty()) version = value;
      } else if (key == "Total Accesses") {
        out->TotalAccessCountCumulative = number(value);
      } else if (key == "Total kBytes") {
        // Unsigned arithmetic wraps modulo 2^64, as the wire expects.
        out->TotalByteCountCumulative = number(value) << 10;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Counting bytes equals counting characters here: in UTF-8 no byte of a multi-byte character
  // is ASCII, so a multi-byte character can never be taken for "_", "R" or "W".
  uint64_t waiting = 0, reading = 0, writing = 0;
  for (char c : scoreboard) {
    if (c == '_') {
      ++waiting;
    } else if (c == 'R') {
      ++reading;
    } else if (c == 'W') {
      ++writing;
    }
  }
  out->WorkersWaiting = waiting;
  out->WorkersReading = reading;
  out->WorkersWriting = writing;
  out->Version = std::string(version);
  return true;
}

common::Error GetDataAppApache(agent::HttpClient& client, const common::Config& config,
                               common::Data& data) {
  // On unless turned off, for a server that has no status page.
  if (!config.GetBoolean("apache_enabled", true)) return {};
  if (!data.HasProcess("apache2") && !data.HasProcess("httpd") && !data.HasProcess("httpd.bin")) {
    return {};
  }
  // Attached before the request, so a failed request still leaves a zeroed section.
  data.AppApache = std::make_unique<common::DataAppApache>();

  agent::HttpResult result = fetchStatusPage(client, config, "apache_location", kDefaultLocation);
  if (result.error) return result.error;
  if (!ParseApacheStatus(result.response.body, result.response.Header("Server"),
                         data.AppApache.get())) {
    common::PrintMessage("Strange looking apache response");
  }
  return {};
}

}  // namespace data
