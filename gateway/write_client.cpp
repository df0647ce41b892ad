/*
 * Posts one remote-write body to a store with libcurl and sorts the result into sent, retry,
 * redirect, too old, refused or aborted. Post rebuilds the headers if the authorization has
 * changed, runs the transfer on the one handle the client keeps, and hands the status, the start
 * of the reply and two of its headers to ClassifyReply, which needs no connection. No lock is held
 * during the transfer, so a client serves one Post at a time, while SetAuthorization may be called
 * meanwhile.
 */
#include "gateway/write_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "gateway/clock.h"

namespace gateway {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxReplyKept = 512;

// The first line of a store's reply, cut short and with control characters replaced, for a message.
std::string replyForMessage(std::string_view reply) {
  reply = reply.substr(0, reply.find('\n'));
  std::string out;
  for (char c : reply.substr(0, 200)) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Keeps only the first 512 bytes of the reply but returns the full length: curl takes a smaller
// count as a failed write and ends the transfer.
size_t onReply(char* data, size_t size, size_t n, void* user) {
  auto* kept = static_cast<std::string*>(user);
  size_t len = size * n;
  if (kept->size() < kMaxReplyKept) kept->append(data, std::min(len, kMaxReplyKept - kept->size()));
  return len;
}

// curl calls this during a transfer, and a 1 makes curl_easy_perform end with
// CURLE_ABORTED_BY_CALLBACK. With a null flag the request cannot be stopped this way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  return abort != nullptr && abort->load() ? 1 : 0;
}

// The view points into memory that belongs to the curl handle, so it has to be used before the
// handle's next request. An absent header gives an empty view.
std::string_view header(CURL* curl, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) return {};
  return h->value;
}

void* buildHeaders(const std::string& authorization) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Encoding: snappy");
  headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
  headers = curl_slist_append(headers, "X-Prometheus-Remote-Write-Version: 0.1.0");
  headers = curl_slist_append(headers, "User-Agent: sorvane-gateway/" SORVANE_VERSION);
  // A large body would otherwise wait for a "100 Continue" some servers never send.
  headers = curl_slist_append(headers, "Expect:");
  if (!authorization.empty()) {
    std::string line = "Authorization: " + authorization;
    headers = curl_slist_append(headers, line.c_str());
    // curl_slist_append has copied the string, so the local copy can be wiped; the list still
    // holds the value.
    std::fill(line.begin(), line.end(), '\0');
  }
  return headers;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  // A number of seconds: "120" gives two minutes, while "120s" or more than 365 days gives
  // nothing. A value that does not start with a digit is tried as a date.
  if (std::isdigit(static_cast<unsigned char>(value.front()))) {
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size() || seconds > 86400 * 365) {
      return std::nullopt;
    }
    return std::chrono::seconds(seconds);
  }
  const std::optional<int64_t> atMs = ParseHttpDate(value);
  if (!atMs) return std::nullopt;
  const std::chrono::system_clock::time_point at{std::chrono::milliseconds(*atMs)};
  // A date already past means no wait, not a negative one.
  return std::max<std::chrono::milliseconds>(
      0ms, std::chrono::duration_cast<std::chrono::milliseconds>(at - now));
}

WriteOutcome ClassifyReply(long status, std::string_view body, std::string_view retryAfter,
                           std::string_view location, std::chrono::system_clock::time_point now) {
  WriteOutcome out;
  out.status = status;
  using Kind = WriteOutcome::Kind;
  if (status >= 200 && status < 300) {
    out.kind = Kind::kSent;
    return out;
  }
  out.detail = fmt::format("HTTP {} {}", status, replyForMessage(body));
  // Post does not tell curl to follow redirects, so they end up here, with the new address passed
  // on to the caller.
  if (status >= 300 && status < 400) {
    out.kind = Kind::kRedirect;
    out.location = std::string(trim(location));
    return out;
  }
  // With 2xx and 3xx gone, this leaves the 4xx codes other than 429 for the refusals below: 503 is
  // retried, while 400 goes to ClassifyRefusal, which gets the body to tell samples too old from
  // other refusals.
  if (status == 429 || status >= 500 || status < 200) {
    out.kind = Kind::kRetry;
    if (status == 429 || status == 503) out.retryAfter = ParseRetryAfter(retryAfter, now);
    return out;
  }
  out.refusal = ClassifyRefusal(status, body);
  out.kind = out.refusal == Refusal::kAge ? Kind::kTooOld : Kind::kRefused;
  return out;
}

WriteClient::WriteClient(WriteClientOptions options)
    : options_(std::move(options)), authorization_(options_.authorization) {
  curl_ = curl_easy_init();
  headers_ = buildHeaders(authorization_);
}

void WriteClient::SetAuthorization(std::string authorization) {
  std::lock_guard lock(authMu_);
  std::fill(authorization_.begin(), authorization_.end(), '\0');
  authorization_ = std::move(authorization);
  // The header list is not touched here, since a transfer under way may be using it; Post sees the
  // new number and rebuilds the list before its next request.
  ++authGeneration_;
}

WriteClient::~WriteClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

WriteOutcome WriteClient::Post(std::string_view body, const std::atomic<bool>* abort) {
  WriteOutcome out;
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) {
    out.detail = "no HTTP client";
    return out;
  }
  {
    std::lock_guard lock(authMu_);
    if (headersGeneration_ != authGeneration_) {
      curl_slist_free_all(static_cast<curl_slist*>(headers_));
      headers_ = buildHeaders(authorization_);
      headersGeneration_ = authGeneration_;
    }
  }
  std::string reply;
  char error[CURL_ERROR_SIZE] = "";
  // Reset keeps the connection cache: the next request reuses the connection.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // Connecting gets at most 10 seconds of the whole time: a timeout of 30 seconds allows 10, one
  // of 5 seconds allows 5.
  curl_easy_setopt(
      curl, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::min<std::chrono::milliseconds>(options_.timeout, 10s).count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy the body, so it has to stay alive until the transfer ends; its size is
  // given because it may hold zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    out.kind = WriteOutcome::Kind::kAborted;
    out.detail = "stopped";
    return out;
  }
  if (rc != CURLE_OK) {
    // The error buffer has the details of this failure when curl filled it; otherwise the general
    // text for the code is used. The outcome's kind stays at its default.
    out.detail = error[0] != 0 ? error : curl_easy_strerror(rc);
    return out;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return ClassifyReply(status, reply, header(curl, "Retry-After"), header(curl, "Location"),
                       std::chrono::system_clock::now());
}

}  // namespace gateway
