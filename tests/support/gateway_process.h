#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace testsupport
