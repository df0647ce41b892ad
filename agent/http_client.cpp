#include "agent/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace agent {
namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

struct Transfer {
  HttpResponse* response;
  bool bodyOnlyOn200 = false;
  long code = 0;  // of the status line being read
  bool bodyTooLarge = false;
  bool bodySkipped = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response->body.size() + n > HttpClient::kMaxBody) {
    t->bodyTooLarge = true;
    return 0;  // makes libcurl abort the transfer
  }
  t->response->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line = trimLine(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 reply or a redirect) starts a new header block.
    t->response->headers.clear();
    t->response->headersComplete = false;
    size_t sp = line.find(' ');
    t->response->statusText =
        sp == std::string_view::npos ? "" : std::string(trimLine(line.substr(sp + 1)));
    std::string_view code = sp == std::string_view::npos ? "" : line.substr(sp + 1, 3);
    t->code = 0;
    for (char c : code) t->code = c >= '0' && c <= '9' ? t->code * 10 + (c - '0') : -1000;
    return n;
  }
  if (line.empty()) {
    // The blank line ends a header block; an interim 1xx block is followed by the real one.
    if (t->code >= 200) t->response->headersComplete = true;
    if (t->response->headersComplete && t->bodyOnlyOn200 && t->code != 200) {
      t->bodySkipped = true;
      return 0;  // makes libcurl end the transfer here
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response->headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trimLine(line.substr(colon + 1))));
  }
  return n;
}

// The URL without its user part, so a password in a status-page location never reaches a message.
// A password may itself hold "/", "?" or "#", so everything up to the last "@" goes: a message may
// then lose a piece of an odd path, never a secret.
std::string redactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::string(url);
  return std::string(url.substr(0, hostStart)) + std::string(url.substr(at + 1));
}

// The host of an absolute URL as written (brackets of an IPv6 literal kept), without user part
// and port; empty when the URL names no host.
std::string_view hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.rfind(':'));
}

// The standard reason phrase, for status lines that carry none (HTTP/2 has none at all).
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace

common::Error ValidateUrl(const std::string& url) {
  if (hostOf(url).empty()) return {};
  CURLU* u = curl_url();
  if (u == nullptr) return common::Error("cannot parse URL: out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return common::Error(fmt::format("parse \"{}\": {}", redactUrl(url), curl_url_strerror(rc)));
  }
  return {};
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsFold(k, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : curl_(nullptr), timeout_(timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResult HttpClient::Do(const HttpRequest& request) {
  HttpResult result;
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) {
    result.error = common::Error("cannot create HTTP client");
    return result;
  }
  // Reset clears the previous request's options but keeps the connection cache.
  curl_easy_reset(curl);
  // libcurl would read "https:///x" as the host "x": a URL without a host must not be sent at all.
  if (hostOf(request.url).empty()) {
    result.error =
        common::Error(fmt::format("{} {}: no host in URL", request.method, redactUrl(request.url)));
    return result;
  }
  Transfer transfer{&result.response, request.bodyOnlyOn200};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system store read by subject hash from the directory update-ca-certificates keeps: OpenSSL
  // then reads only the certificates a chain needs, where the bundle file would stay parsed whole
  // in memory (about 1 MiB). libcurl caches no store for a handle that names a directory.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy overrides the proxy variables of the environment.
  if (request.noProxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // A proxy's answer to CONNECT is not the server's reply; a refused tunnel is the client's error.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // Send the body at once rather than waiting for a 100 reply.
    headers = curl_slist_append(headers, "Expect:");
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!request.username.empty() && !request.password.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.response.status = status;
  if (status != 0) {
    std::string code = std::to_string(status);
    std::string_view reason = reasonPhrase(status);
    if ((result.response.statusText.empty() || result.response.statusText == code) &&
        !reason.empty()) {
      result.response.statusText = code + " " + std::string(reason);
    } else if (result.response.statusText.empty()) {
      result.response.statusText = code;
    }
  }
  if (rc != CURLE_OK && !(transfer.bodySkipped && status != 0)) {
    if (transfer.bodyTooLarge) {
      result.error = common::Error(fmt::format("reply body larger than {} bytes", kMaxBody));
    } else {
      const char* text = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
      result.error =
          common::Error(fmt::format("{} {}: {}", request.method, redactUrl(request.url), text));
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return result;
}

}  // namespace agent
