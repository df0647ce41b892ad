#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A scripted loopback HTTP server for tests of what the client does when a server misbehaves, or
// where a request really went.
namespace testsupport {

// A reply of `status` with a JSON body (may be empty), closing the connection.
std::string HttpResponseText(int status, const std::string& reason, const std::string& body);
// A 200 reply with a JSON body, closing the connection.
std::string Http200(const std::string& body);

// What the scripted server does with the n-th connection, after reading its request.
struct Step {
  enum class Kind {
    kReply,   // write `bytes`, close
    kHang,    // write `bytes` (maybe none), then stay silent until the peer gives up
    kReset,   // write `bytes`, then reset the connection (SO_LINGER 0)
    kStream,  // write `bytes` as the head, then `streamBytes` of body (chunked when asked)
    kRefuse,  // close the listening socket: later connections are refused
  };
  Kind kind = Kind::kReply;
  std::string bytes = {};
  uint64_t streamBytes = 0;
  bool chunked = false;
};

Step Reply(const std::string& body);
// A reply of `status` with an empty body.
Step Status(int status, const std::string& reason);

struct Seen {
  std::string requestLine;  // the request's first line, without its line end
  std::vector<std::pair<std::string, std::string>> headers;  // the request's, in order
  std::string body;                                          // as much as its length announced
  double heldSeconds = 0;      // from the end of the request to the peer's close (kHang)
  uint64_t bodyBytesSent = 0;  // kStream
  bool peerClosed = false;

  // The first header of that name (without regard to letter case); empty when there is none.
  std::string Header(std::string_view name) const;
};

// A loopback TCP server that plays a script, one step per connection, on its own thread. It ends
// by itself after `lifetime`; a connection beyond the script gets a die reply.
class FaultServer {
 public:
  explicit FaultServer(std::vector<Step> steps,
                       std::chrono::seconds lifetime = std::chrono::seconds(60));
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  // One entry per connection served so far.
  std::vector<Seen> seen() const;

 private:
  using Clock = std::chrono::steady_clock;

  bool over() const { return stop_ || Clock::now() > deadline_; }
  void run();
  bool wait(int fd, short events) const;
  bool writeAll(int fd, std::string_view data, uint64_t* sent = nullptr) const;
  std::string readRequest(int fd) const;
  static void parseRequest(const std::string& request, Seen* seen);
  Seen serve(int fd, const Step& step) const;

  std::vector<Step> steps_;
  Clock::time_point deadline_;
  std::atomic<bool> stop_{false};
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Checks what an agent printed against `want`: each line a shell pattern ("*" for any text), {url}
// standing for the server URL; and that each "Cannot get http response data" line is followed by
// "Error sending data" with the same error word for word.
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want,
                 const std::string& url);

}  // namespace testsupport
