/*
 * Turns a configured location into one HTTP request and hands the reply back unparsed, so the
 * caller must judge the body.
 */
#include "agent/data/data_app_status.h"

#include "common/message.h"

namespace data {

agent::HttpResult fetchStatusPage(agent::HttpClient& client, const common::Config& config,
                                  std::string_view locationKey, std::string_view defaultLocation) {
  agent::HttpRequest request;
  request.url = config.GetOrDefault(locationKey, defaultLocation);
  request.followRedirects = true;
  request.noProxy = true;
  agent::HttpResult result = client.Do(request);
  // The error also stays in the result: GetDataAppNginx returns it without printing it again.
  if (result.error) common::Printf("Cannot get http response data: {}\n", result.error.text());
  return result;
}

}  // namespace data
