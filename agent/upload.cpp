#include "agent/upload.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <utility>

#include "agent/gzip_pool.h"
#include "agent/reply.h"
#include "common/message.h"

namespace agent {
namespace {

bool retryable(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// One POST of a compressed upload body; the body comes back in the result.
SendResult post(HttpClient& client, const std::string& serverUrl, const common::Config& config,
                std::string body, const std::optional<UploadIdentity>& identity) {
  SendResult result;
  HttpRequest request;
  request.method = "POST";
  request.url = serverUrl + std::string(kUploadPath);
  request.body = std::move(body);
  request.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  request.bodyOnlyOn200 = true;
  if (common::Error e = ValidateUrl(request.url)) {
    result.body = std::move(request.body);
    result.error = e;
    return result;
  }
  std::string user = config.Get("auth_username");
  std::string password = config.Get("auth_password");
  if (!user.empty() && !password.empty()) {
    request.username = std::move(user);
    request.password = std::move(password);
  }
  if (identity) {
    request.headers.emplace_back("Sorvane-Run", std::string(identity->run));
    request.headers.emplace_back("Sorvane-Sequence", std::to_string(identity->sequence));
    // Taken as late as possible: the server judges the agent's clock by it.
    request.headers.emplace_back("Date", FormatHttpDate(std::chrono::system_clock::now()));
  }

  HttpResult reply = client.Do(request);
  result.body = std::move(request.body);
  // A status line whose header block never completed (a reset, the time limit) is no reply.
  if (reply.response.status == 0 || !reply.response.headersComplete) {
    common::Error e = reply.error ? reply.error : common::Error("no reply from server");
    common::Printf("Cannot get http response data: {}\n", e.text());
    result.error = e;
    result.retry = true;
    return result;
  }
  if (reply.response.status != 200) {
    common::Printf("Status code: {}, {}\n", reply.response.status, reply.response.statusText);
    result.error = common::Error(fmt::format("status code: {}", reply.response.status));
    result.retry = retryable(reply.response.status);
    return result;
  }
  // A 200 whose body could not be read whole may or may not have been taken; a server that keeps
  // samples takes a resend once.
  if (reply.error) {
    common::Printf("Cannot get http response data: {}\n", reply.error.text());
    result.error = reply.error;
    result.retry = true;
    return result;
  }
  if (reply.response.body.empty()) return result;
  if (std::optional<Response> r = DecodeResponse(reply.response.body)) {
    result.die = r->Die == "please";
    result.sleep = r->Sleep;
    result.backlog = r->Backlog;
  }
  return result;
}

// The upload envelope of one sample, as JSON text.
common::Result<std::string> uploadJson(const common::Config& config, const common::Data& data) {
  std::string node = config.Get("node_id");
  if (node.empty()) return {{}, common::Error("need node_id in config file")};
  common::PostData envelope;
  envelope.Node = node;
  envelope.Payload = &data;
  return common::EncodePostData(envelope);
}

}  // namespace

common::Result<std::string> EncodeUpload(const common::Config& config, const common::Data& data) {
  common::Result<std::string> json = uploadJson(config, data);
  if (json.error) return json;
  GzipWriterPool::Lease gzip = gzipWriterPool().Take();
  return {gzip->Compress(json.value), {}};
}

SendResult sendDataToServer(HttpClient& client, const std::string& serverUrl,
                            const common::Config& config, const common::Data& data,
                            std::optional<UploadIdentity> identity) {
  common::Result<std::string> json = uploadJson(config, data);
  if (json.error) {
    SendResult result;
    result.error = json.error;
    return result;
  }
  // Taken before the exchange so that the compressor goes back only after the reply is gone.
  GzipWriterPool::Lease gzip = gzipWriterPool().Take();
  return post(client, serverUrl, config, gzip->Compress(json.value), identity);
}

SendResult ResendToServer(HttpClient& client, const std::string& serverUrl,
                          const common::Config& config, std::string body,
                          const UploadIdentity& identity) {
  return post(client, serverUrl, config, std::move(body), identity);
}

std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  tm utc{};
  ::gmtime_r(&seconds, &utc);
  // Names spelled out here: strftime's follow the locale.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[utc.tm_wday],
                     utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

std::string NewRunId() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel randomness: the time and the process tell runs of one host apart still.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t a =
        static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    uint64_t b = static_cast<uint64_t>(::getpid()) ^ (a * 0x9E3779B97F4A7C15ull);
    for (size_t i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(a >> (8 * i));
      bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
    }
  }
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

}  // namespace agent
