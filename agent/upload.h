#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/http_client.h"
#include "common/data.h"
#include "common/error.h"
#include "common/util_config.h"

namespace agent {

inline constexpr std::string_view kUploadPath = "/sr/agent/v1/add";

// Who sent an upload and which sample it is. Sent only to a server that asked for kept samples,
// so that it can take a resend once, count gaps and judge the agent's clock.
struct UploadIdentity {
  std::string_view run;   // NewRunId() of this run
  uint64_t sequence = 0;  // the sample's number in the run, from 1
};

struct SendResult {
  int64_t sleep = 0;  // the period the server asked for, 0 when none
  bool die = false;   // the server asked the agent to end
  // After a 200 reply: the seconds the server wants unsent samples kept for; 0 or less when it
  // asks for none (no "backlog", an empty or void reply).
  int64_t backlog = 0;
  // After a failure: no reply came, or one that asks to be tried again (408, 429, 5xx), so the
  // same body may be sent later. Any other refusal is of the content itself.
  bool retry = false;
  // The compressed body as posted, for keeping; empty when no body could be made.
  std::string body;
  common::Error error;
};

// One sample's upload body, gzip-compressed, as sendDataToServer would post it; an error when
// there is none to make (no node_id in the configuration).
common::Result<std::string> EncodeUpload(const common::Config& config, const common::Data& data);

// Uploads one sample and reads the server's reply, printing the messages of a failed exchange.
// The identity headers and Date go with it only when `identity` is given.
SendResult sendDataToServer(HttpClient& client, const std::string& serverUrl,
                            const common::Config& config, const common::Data& data,
                            std::optional<UploadIdentity> identity = std::nullopt);

// Posts an upload body made earlier, unchanged, with its identity and a fresh Date; prints and
// returns as sendDataToServer does, the body back in the result.
SendResult ResendToServer(HttpClient& client, const std::string& serverUrl,
                          const common::Config& config, std::string body,
                          const UploadIdentity& identity);

// `t` as an HTTP date (IMF-fixdate), e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; seconds truncated.
std::string FormatHttpDate(std::chrono::system_clock::time_point t);

// 128 random bits from the kernel as 32 lower-case hexadecimal digits.
std::string NewRunId();

}  // namespace agent
