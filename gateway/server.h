#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "gateway/flags.h"

struct MHD_Daemon;

namespace gateway {

// One request as the handler sees it, once its body has arrived (or been given up on).
struct Request {
  std::string_view method;
  std::string_view path;
  std::string_view authorization;  // the Authorization header, empty when absent
  std::string_view body;           // at most kMaxCompressedBytes
  bool body_too_large = false;     // more than kMaxCompressedBytes was sent; body is then empty
  bool body_refused = false;       // the body gate refused it at its headers; body is then empty
  // The URL's query arguments, percent-decoded, in their order.
  std::vector<std::pair<std::string_view, std::string_view>> args = {};
};

// Hands a body over piece by piece.
using BodySink = std::function<void(std::string_view)>;

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is what this writes to its sink, sent while it writes: a few pieces are
  // held at a time, however large the whole. It runs on a thread of its own and may outlive the
  // handler's call, but not the server.
  std::function<void(const BodySink&)> stream;
};

using RequestHandler = std::function<Response(const Request&)>;
// Told a request's headers before its body arrives (the body of the Request it gets is empty):
// false reads the body and drops it, so a client that may not upload costs no memory for it.
using BodyGate = std::function<bool(const Request&)>;

struct ServerOptions {
  ListenAddress listen;
  std::string tls_cert;  // both empty: plain HTTP
  std::string tls_key;
  unsigned max_connections = 4096;
  // A connection silent this long is closed. Agents upload once a period, so an idle kept-alive
  // connection mostly holds a place that a new upload could use.
  unsigned idle_timeout_seconds = 5;
  unsigned threads = 4;
};

// The HTTP(S) server: libmicrohttpd with a pool of epoll threads. Each request's body is read
// whole (the part past kMaxCompressedBytes is read and dropped, up to a bound) before the handler
// runs, so a refused client still reads its status. The TLS certificate is chosen per handshake
// from the last one loaded, so ReloadCertificate takes effect for new connections at once. At most
// one HTTPS server exists per process.
class Server {
 public:
  // Binds the listening socket (port 0 picks a free port) and loads the certificate; nothing is
  // served before Serve.
  static common::Result<std::unique_ptr<Server>> Listen(const ServerOptions& options);
  // Starts the threads that answer requests with `handler`.
  common::Error Serve(RequestHandler handler, BodyGate gate = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  bool tls() const { return !options_.tls_cert.empty(); }

  // Loads the certificate and key files again; on failure the previous pair stays in force.
  common::Error ReloadCertificate();

  // Stops taking new connections; those open are served until Stop.
  void StopAccepting();

  unsigned Connections() const;

 private:
  explicit Server(ServerOptions options);

  ServerOptions options_;
  RequestHandler handler_;
  BodyGate gate_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;

  friend struct ServerAccess;
};

}  // namespace gateway
