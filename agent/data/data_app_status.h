#pragma once

#include <string_view>

#include "agent/http_client.h"
#include "common/util_config.h"

namespace data {

// Fetches a web server's status page from the location configured under `locationKey` (else
// `defaultLocation`), following redirects and never through a proxy. When no whole reply arrives it
// prints the client's error, which names the location without its user part, and returns the result
// as it is.
agent::HttpResult fetchStatusPage(agent::HttpClient& client, const common::Config& config,
                                  std::string_view locationKey, std::string_view defaultLocation);

}  // namespace data
