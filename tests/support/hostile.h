#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gateway_process.h"
#include "tests/support/test_support.h"

// Hostile clients of sorvane-gateway, and what to watch while they run: shared by its hostile
// test and by the report of `make hostile`. Every client talks to 127.0.0.x only and stops by
// itself once its time is up.
namespace testsupport {

// The gateway program on a free port of 127.0.0.1, named hostile-gw.
class HostileGateway : public GatewayProcess {
 public:
  explicit HostileGateway(std::vector<std::string> args);
};

struct ProcStatus {
  long rss_kib = -1;
  long threads = -1;
};
ProcStatus StatusOf(pid_t pid);

// A TCP connection to `port` on 127.0.0.1 from the loopback address `from`; -1 when refused.
// Sends time out after `send_timeout`.
int ConnectFrom(const std::string& from, int port,
                std::chrono::milliseconds send_timeout = std::chrono::seconds(2));

// One HTTP request on a connection of its own from `from`, timed.
using Timed = HttpReply;
inline Timed TimedRequest(const std::string& method, const std::string& url,
                          const std::string& from, const std::string& authorization,
                          const std::string& body,
                          std::chrono::seconds limit = std::chrono::seconds(10)) {
  return HttpCall({.method = method,
                   .url = url,
                   .authorization = authorization,
                   .body = body,
                   .from = from,
                   .limit = limit});
}

// A gzip upload of `node` with `groups` process groups.
std::string GzipUpload(const std::string& node, size_t groups = 2);

// The p-th percentile (0..100) of `values`; 0 when empty.
double Percentile(std::vector<double> values, double p);

// A function run on a thread of its own until Stop (or its destruction): it polls `stopped`.
class Attack {
 public:
  explicit Attack(std::function<void(const std::atomic<bool>& stopped)> run);
  ~Attack() { Stop(); }
  void Stop();

 private:
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// What an attack or the legitimate client saw, read while it runs.
struct Tally {
  std::mutex mu;
  std::vector<double> latencies;  // seconds of each legitimate request
  std::vector<long> statuses;
  long open = 0;       // connections an attacker holds now
  long peak = 0;       // the most it held at once
  long opened = 0;     // connections it opened in all
  double longest = 0;  // seconds the longest-lived of its connections was held
};

// Uploads of `node` from `from`, one every `every`, each timed into `tally`.
void LegitUploads(int port, const std::string& from, const std::string& authorization,
                  const std::string& node, std::chrono::milliseconds every, Tally& tally,
                  const std::atomic<bool>& stopped);

// `count` connections from `from`, each sending `head` (a request line and headers, without the
// blank line) with Content-Length `body_bytes`, then all but the last byte of the body as fast as
// the gateway takes it (giving up on a connection whose sends wait past `send_timeout`).
// The connections are returned open.
std::vector<std::unique_ptr<Fd>> HoldBodies(
    int port, const std::string& from, int count, const std::string& head, size_t body_bytes,
    std::chrono::milliseconds send_timeout = std::chrono::seconds(2));

// `count` connections from `from` at once, each sending `head` with a whole body of `body_bytes`
// in pieces of 1 MiB `pause` apart, and reading the answer; the head of each answer (status line
// and headers; empty when there was none within 30 s).
std::vector<std::string> SendBodies(int port, const std::string& from, int count,
                                    const std::string& head, size_t body_bytes,
                                    std::chrono::milliseconds pause = {});

// As many connections from `from` as the gateway takes (at most `max`), reopened when closed,
// each sending one byte of a request every `every`: the headers when `body` is false, else
// complete headers announcing a large body, then its bytes.
void Drip(int port, const std::string& from, int max, std::chrono::milliseconds every, bool body,
          Tally& tally, const std::atomic<bool>& stopped);

// `connections` keep-alive connections from `from`, each uploading with `authorization` again as
// soon as it is answered.
void Hammer(int port, const std::string& from, int connections, const std::string& authorization,
            Tally& tally, const std::atomic<bool>& stopped);

// Scrapes of /metrics that do not read the page: HEAD requests, GETs closed after their first
// bytes, and GETs left unread, `connections` at a time.
void BadScrapes(int port, const std::string& from, int connections,
                const std::string& authorization, Tally& tally, const std::atomic<bool>& stopped);

}  // namespace testsupport
