#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/http_client.h"
#include "common/data.h"
#include "common/error.h"
#include "common/util_config.h"

namespace agent {

inline constexpr std::string_view kUploadPath = "/sr/agent/v1/add";

struct SendResult {
  int64_t sleep = 0;  // the period the server asked for, 0 when none
  bool die = false;   // the server asked the agent to end
  common::Error error;
};

// Uploads one sample and reads the server's reply, printing the messages of a failed exchange.
SendResult sendDataToServer(HttpClient& client, std::string serverUrl, const common::Config& config,
                            const common::Data& data);

}  // namespace agent
