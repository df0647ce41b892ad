#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "gateway/auth.h"
#include "gateway/gunzip.h"
#include "gateway/listen_address.h"

struct MHD_Daemon;

namespace gateway {

constexpr std::chrono::seconds kHeaderDeadline{5};
// Past kBodyGrace, a body must have come at this many bytes per second on average.
constexpr std::chrono::seconds kBodyGrace{5};
constexpr uint64_t kMinBodyRate = 4096;
// How long an upload waits for room among the bodies in flight before it is answered 503: less
// than an agent waits for its answer.
constexpr std::chrono::seconds kInflightWait{4};
constexpr unsigned kMaxScrapes = 4;
constexpr std::chrono::seconds kScrapeDeadline{120};
constexpr int kRetryAfterSeconds = 5;

// What the body gate found in a request's headers.
struct GateAnswer {
  bool keepBody = false;        // an upload its sender may make: the body is read and kept
  bool busy = false;            // the credentials cannot be checked now: the answer is 503
  std::optional<Identity> who;  // whom the credentials verified as
};

// One request as the handler sees it, once its body has arrived (or been given up on).
struct Request {
  std::string_view method;
  std::string_view path;
  std::string_view authorization;  // the Authorization header, empty when absent
  // Who an upload is, from an agent offered resends (empty when absent): its run, its sample's
  // number in the run, and its clock when it sent it (the Date header).
  std::string_view run;
  std::string_view sequence;
  std::string_view date;
  std::string_view body;             // at most kMaxCompressedBytes
  bool bodyTooLarge = false;         // more than kMaxCompressedBytes was sent; body is then empty
  bool bodyRefused = false;          // the body gate refused it at its headers; body is then empty
  std::string_view peer;             // the client's address, without the port
  const GateAnswer* gate = nullptr;  // the gate's answer; null when the server has no gate
  // Non-empty: the gateway has no room for this request now, and says why; the answer is 503.
  std::string_view unavailable;
  // What the body may inflate to: the memory set aside for it.
  size_t maxInflated = kMaxInflatedBytes;
  // The URL's query arguments, percent-decoded, in their order.
  std::vector<std::pair<std::string_view, std::string_view>> args = {};
};

// Hands a body over piece by piece.
using BodySink = std::function<void(std::string_view)>;

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is what this writes to its sink, sent while it writes: a few pieces are
  // held at a time, however large the whole. It runs on a thread of its own, started when the
  // client first reads (never for HEAD), and is stopped at its next piece once the client is
  // gone; it may outlive the handler's call, but not the server.
  std::function<void(const BodySink&)> stream;
};

using RequestHandler = std::function<Response(const Request&)>;
// Told a request's headers before its body arrives (the body of the Request it gets is empty).
// Answers at once, or returns none and calls `done` once, from any thread, with the answer; the
// connection waits meanwhile without holding a server thread. A body not kept is read and
// dropped as it arrives, so a client that may not upload costs no memory for it.
using BodyGate =
    std::function<std::optional<GateAnswer>(const Request&, std::function<void(GateAnswer)> done)>;

struct ServerOptions {
  ListenAddress listen;
  std::string tlsCert;  // both empty: plain HTTP
  std::string tlsKey;
  unsigned maxConnections = 4096;
  // Connections from one client address: enough for a NAT in front of many hosts, few enough
  // that one client cannot take the places of all the others.
  unsigned maxConnectionsPerAddress = 256;
  // A connection silent this long is closed. Agents upload once a period, so an idle kept-alive
  // connection mostly holds a place that a new upload could use.
  unsigned idleTimeoutSeconds = 5;
  // Bodies kept in memory at once, with the room set aside for inflating them.
  size_t maxInflightBytes = size_t{256} << 20;
  unsigned threads = 4;
};

struct ServerState;

// The HTTP(S) server: libmicrohttpd with a pool of epoll threads. A kept body is read whole
// (the part past kMaxCompressedBytes is read and dropped, up to a bound) before the handler runs,
// so a refused client still reads its status. Bodies kept at once are bounded in bytes: past the
// bound an upload waits, unread, for a while, then gets 503. Every request has deadlines: its
// headers (and the TLS handshake) within kHeaderDeadline, its body at kMinBodyRate, /metrics
// within kScrapeDeadline, and at most kMaxScrapes pages are written at once. The TLS certificate
// is chosen per handshake from the last one loaded, so ReloadCertificate takes effect for new
// connections at once. At most one HTTPS server exists per process.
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
  bool tls() const { return !options_.tlsCert.empty(); }

  // Loads the certificate and key files again; on failure the previous pair stays in force.
  common::Error ReloadCertificate();

  // Stops taking new connections; those open are served until Stop.
  void StopAccepting();

  unsigned Connections() const;
  // Bytes set aside for bodies in flight and their inflation.
  uint64_t InflightBytes() const;

 private:
  explicit Server(ServerOptions options);

  ServerOptions options_;
  RequestHandler handler_;
  BodyGate gate_;
  std::shared_ptr<ServerState> shared_;
  MHD_Daemon* daemon_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;

  friend struct ServerAccess;
};

}  // namespace gateway
