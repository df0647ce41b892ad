#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/upload.h"
#include "common/data.h"
#include "tests/support/test_support.h"

namespace testsupport {

// A sorvane-gateway run by a test, on a port of 127.0.0.1 it picked itself unless `args` say
// where it listens. It can be killed, stopped and started again on the same port.
class GatewayProcess {
 public:
  // `args` follow the program's name. Starts it unless `start` is false.
  explicit GatewayProcess(std::vector<std::string> args, bool start = true);
  ~GatewayProcess();  // SIGKILL if it still runs
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Starts it (again) and waits until it listens; false, with what it wrote in Log(), when it did
  // not within `limit`.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGKILL, and waits for it to end.
  void Kill();
  // SIGTERM; the exit status, -1 when it did not end within `limit` (it is then killed).
  int Term(std::chrono::milliseconds limit);
  // SIGHUP, then waits (bounded) until it says it reloaded; a test failure when it does not.
  void Reload();

  bool ok() const { return port_ > 0 && process_ != nullptr; }
  int port() const { return port_; }
  // `path` on the gateway, by the scheme it listens with, reached at `host`.
  std::string Url(const std::string& path = "", const std::string& host = "127.0.0.1") const;
  Process& process() { return *process_; }
  // A raw TCP connection to its port on 127.0.0.1; null when it cannot be made.
  std::unique_ptr<Fd> Connect() const;
  // Its standard output, of every run so far, and standard error of the current one.
  std::string Log() const;

  // GET /metrics without credentials (plain HTTP); empty unless answered 200.
  std::string Metrics() const;
  // The value of the series written exactly `series` (name and labels) on /metrics; -1 if absent.
  double Metric(const std::string& series) const;
  // The sum of every series of `family` on /metrics.
  double Sum(const std::string& family) const;

 private:
  std::vector<std::string> args_;
  bool listenGiven_ = false;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  std::string log_;
};

// An Authorization header value for `user` and `password`.
std::string BasicAuth(const std::string& user, const std::string& password);
// A sha512-crypt hash, for a user file: the fastest method the gateway takes keeps tests quick.
std::string HashPassword(const std::string& password);

// One HTTP request on a connection of its own (so each https request makes a new handshake).
struct HttpAsk {
  std::string method = "GET";  // HEAD asks for no body
  std::string url{};
  std::string authorization{};  // the Authorization header's value; none when empty
  std::string body{};           // a POST's, sent as gzip JSON as the agent sends it
  std::string cacert{};         // the CA trusted for https; the system's when empty
  std::string from{};           // the loopback address to connect from; any when empty
  std::chrono::seconds limit{30};
};
struct HttpReply {
  long status = 0;  // 0 when no answer came
  double seconds = 0;
  std::string headers;
  std::string body;
  std::string error;  // why no answer came
};
HttpReply HttpCall(const HttpAsk& ask);

// Uploads `data` as node `node`'s sample to `url` the way the agent does; with `identity`, as the
// agent does for a server that offered resends.
agent::SendResult UploadAsAgent(const std::string& url, const std::string& node,
                                const common::Data& data,
                                std::optional<agent::UploadIdentity> identity = std::nullopt);

// A CA and a server certificate for 127.0.0.1 signed by it, made with openssl in `dir`:
// NAME-ca.pem, NAME.pem and NAME.key. A test failure when openssl fails.
void MakeServerCertificate(const TempDir& dir, const std::string& name);

}  // namespace testsupport
