#include "agent/upload.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "agent/gzip_pool.h"
#include "agent/reply.h"
#include "common/message.h"

namespace agent {

SendResult sendDataToServer(HttpClient& client, std::string serverUrl, const common::Config& config,
                            const common::Data& data) {
  SendResult result;
  std::string node = config.Get("node_id");
  if (node.empty()) {
    result.error = common::Error("need node_id in config file");
    return result;
  }
  common::PostData post;
  post.Node = node;
  post.Payload = &data;
  common::Result<std::string> json = common::EncodePostData(post);
  if (json.error) {
    result.error = json.error;
    return result;
  }

  // Declared before the reply so that the compressor goes back only after the reply is gone.
  GzipWriterPool::Lease gzip = gzipWriterPool().Take();
  HttpRequest request;
  request.method = "POST";
  request.url = serverUrl + std::string(kUploadPath);
  request.body = gzip->Compress(json.value);
  request.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  request.bodyOnlyOn200 = true;
  if (common::Error e = ValidateUrl(request.url)) {
    result.error = e;
    return result;
  }
  std::string user = config.Get("auth_username");
  std::string password = config.Get("auth_password");
  if (!user.empty() && !password.empty()) {
    request.username = std::move(user);
    request.password = std::move(password);
  }

  HttpResult reply = client.Do(request);
  // A status line whose header block never completed (a reset, the time limit) is no reply.
  if (reply.response.status == 0 || !reply.response.headersComplete) {
    common::Error e = reply.error ? reply.error : common::Error("no reply from server");
    common::Printf("Cannot get http response data: {}\n", e.text());
    result.error = e;
    return result;
  }
  if (reply.response.status != 200) {
    common::Printf("Status code: {}, {}\n", reply.response.status, reply.response.statusText);
    result.error = common::Error(fmt::format("status code: {}", reply.response.status));
    return result;
  }
  if (reply.error) {
    common::Printf("Cannot get http response data: {}\n", reply.error.text());
    result.error = reply.error;
    return result;
  }
  if (reply.response.body.empty()) return result;
  if (std::optional<Response> r = DecodeResponse(reply.response.body)) {
    result.die = r->Die == "please";
    result.sleep = r->Sleep;
  }
  return result;
}

}  // namespace agent
