#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace agent {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // a user part ("http://user:pass@host/") is sent as basic authentication
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with a Content-Length when method is POST
  // Basic authentication, used only when both are non-empty.
  std::string username;
  std::string password;
  bool followRedirects = false;
  // Connect straight to the URL's host whatever proxy the environment names (local status pages:
  // a proxy would read another machine's page and see the location's password).
  bool noProxy = false;
  // Read the body of a 200 reply only: any other status ends the request once its header block
  // is complete, so a refusal that trickles or never finishes its body costs no time.
  bool bodyOnlyOn200 = false;
};

struct HttpResponse {
  long status = 0;  // 0 when no status line arrived
  // The final reply's header block arrived whole; a status without it is a cut-short reply.
  bool headersComplete = false;
  std::string statusText;  // code and reason phrase, e.g. "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply, in order
  std::string body;

  // The first header of that name (compared without regard to letter case), or empty text.
  std::string Header(std::string_view name) const;
};

struct HttpResult {
  HttpResponse response;
  // Set when no whole header block arrived (response.headersComplete false; response.status may
  // hold the code of a status line cut short), or the body could not be read whole. A body left
  // unread by bodyOnlyOn200 is no error.
  common::Error error;
};

// The agent's one HTTP client: one libcurl handle for the program's life, so connections are kept
// alive between requests. Every request has a total time limit (body included), certificates are
// verified against the system store, and a reply body is read up to kMaxBody bytes.
class HttpClient {
 public:
  static constexpr size_t kMaxBody = size_t{4} << 20;

  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult Do(const HttpRequest& request);

 private:
  void* curl_;  // CURL*
  std::chrono::milliseconds timeout_;
};

// An error when `url` is not a well-formed http or https URL (bad host characters, bad port);
// success otherwise. A URL with an empty host is well formed here: the client refuses it.
common::Error ValidateUrl(const std::string& url);

}  // namespace agent
