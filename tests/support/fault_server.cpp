/*
 * Plays a script of HTTP answers and faults to a client from one background thread, one connection
 * at a time. Each accepted connection uses up the next step, and what the client sent and how it
 * took the answer is recorded for the test to fetch through seen(). Once the script is used up,
 * further clients are told to quit. Waits are cut into short polls that recheck over(), so a
 * silent client cannot hold the thread. A separate helper compares the lines an agent printed with
 * patterns.
 */
#include "tests/support/fault_server.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "tests/support/test_support.h"

namespace testsupport {

using namespace std::chrono_literals;

// "Connection: close" matches serve(), which handles one request and then closes the socket.
std::string HttpResponseText(int status, const std::string& reason, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

std::string Http200(const std::string& body) { return HttpResponseText(200, "OK", body); }

Step Reply(const std::string& body) { return {Step::Kind::kReply, Http200(body)}; }

Step Status(int status, const std::string& reason) {
  return {Step::Kind::kReply, HttpResponseText(status, reason, "")};
}

// Names match in any case and the first of several equal headers wins. A missing header and an
// empty one both give "".
std::string Seen::Header(std::string_view name) const {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

// The port is left at 0, so the kernel picks a free one and getsockname() tells which. Listening
// starts before the thread does, so a client may connect as soon as the constructor returns. On
// failure no thread is started.
FaultServer::FaultServer(std::vector<Step> steps, std::chrono::seconds lifetime)
    : steps_(std::move(steps)), deadline_(Clock::now() + lifetime) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 8) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

FaultServer::~FaultServer() {
  stop_ = true;
  // Joined before the socket is closed, because run() polls `listen_` and may itself close it and
  // set it to -1.
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) ::close(listen_);
}

std::vector<Seen> FaultServer::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void FaultServer::run() {
  // `n` counts accepted connections, not turns of the loop, so a poll that times out tries the
  // same step again.
  for (size_t n = 0; !over();) {
    Step step = n < steps_.size() ? steps_[n] : Reply(R"({"die":"please"})");
    // Acts as soon as the step is reached, without waiting for a client. Later connects find no
    // listener, and steps after this one are never played.
    if (step.kind == Step::Kind::kRefuse) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++n;
    // Served without the lock, so seen() does not block meanwhile; a connection appears there only
    // once it has ended.
    Seen s = serve(c, step);
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(s);
  }
}

// Waits until `fd` is ready for `events`, 100 ms at a time, while the server lives.
bool FaultServer::wait(int fd, short events) const {
  while (!over()) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, 100);
    // A hang-up or socket error also counts as ready; the caller's recv or send then finds out
    // which.
    if (r == 1) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// A send may take only part of the data, so the loop goes on with the rest. `sent` grows with each
// part and stays right when a later one fails. MSG_NOSIGNAL turns a closed client into an error
// instead of a SIGPIPE.
bool FaultServer::writeAll(int fd, std::string_view data, uint64_t* sent) const {
  while (!data.empty()) {
    if (!wait(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    if (sent != nullptr) *sent += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the head and the body its Content-Length announces.
std::string FaultServer::readRequest(int fd) const {
  std::string in;
  // Unknown until the blank line arrives, so npos keeps the loop reading. With the blank line at
  // offset 100 and a Content-Length of 20, it becomes 124. A client that stops early leaves a
  // shorter text, which is returned as it is.
  size_t need = std::string::npos;
  char buf[16384];
  while (in.size() < need && wait(fd, POLLIN)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
    size_t end = in.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      std::string head = in.substr(0, end);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t cl = head.find("\r\ncontent-length:");
      need = end + 4 + (cl == std::string::npos ? 0 : std::stoull(head.substr(cl + 17)));
    }
  }
  return in;
}

void FaultServer::parseRequest(const std::string& request, Seen* seen) {
  size_t end = request.find("\r\n\r\n");
  // Without a blank line `end` is npos, so the whole text is taken as the head and the body stays
  // empty.
  std::string_view head(request.data(), std::min(end, request.size()));
  size_t line = head.find("\r\n");
  seen->requestLine = std::string(head.substr(0, line));
  while (line != std::string_view::npos) {
    size_t from = line + 2;
    line = head.find("\r\n", from);
    std::string_view field =
        head.substr(from, line == std::string_view::npos ? std::string_view::npos : line - from);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    seen->headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  if (end != std::string::npos) seen->body = request.substr(end + 4);
}

Seen FaultServer::serve(int fd, const Step& step) const {
  Seen s;
  // The request is read before any fault is played, so the record holds it even for a reset.
  parseRequest(readRequest(fd), &s);
  switch (step.kind) {
    case Step::Kind::kReply:
      writeAll(fd, step.bytes);
      break;
    case Step::Kind::kHang: {
      auto from = Clock::now();
      writeAll(fd, step.bytes);
      char c;
      // Bytes the client still sends are dropped; only its close or an error sets `peerClosed`. If
      // the server's time ends first, the flag stays false.
      while (wait(fd, POLLIN)) {
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          s.peerClosed = true;
          break;
        }
      }
      s.heldSeconds = std::chrono::duration<double>(Clock::now() - from).count();
      break;
    }
    case Step::Kind::kReset: {
      writeAll(fd, step.bytes);
      // Give the client time to read what came before the reset.
      std::this_thread::sleep_for(100ms);
      // Linger with a zero timeout makes the close below send a reset instead of an orderly end.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case Step::Kind::kStream: {
      writeAll(fd, step.bytes);
      const std::string block(64 * 1024, ' ');
      const std::string chunk = fmt::format("{:x}\r\n{}\r\n", block.size(), block);
      // Checked before each block, so the total can pass the target: 100000 asked for sends two
      // blocks, 131072 bytes. In chunked mode only whole chunks count, without their framing.
      while (s.bodyBytesSent < step.streamBytes) {
        uint64_t before = s.bodyBytesSent;
        uint64_t ignored = 0;
        bool ok =
            step.chunked ? writeAll(fd, chunk, &ignored) : writeAll(fd, block, &s.bodyBytesSent);
        if (step.chunked && ok) s.bodyBytesSent += block.size();
        if (!ok || s.bodyBytesSent == before) {
          // A write that fails after the server's own end is not blamed on the client.
          s.peerClosed = !over();
          break;
        }
      }
      if (step.chunked && s.bodyBytesSent >= step.streamBytes) writeAll(fd, "0\r\n\r\n");
      break;
    }
    // run() handles this kind before accepting, so no connection arrives here with it.
    case Step::Kind::kRefuse:
      break;
  }
  ::close(fd);
  return s;
}

void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want,
                 const std::string& url) {
  std::string all;
  for (const auto& l : got) all += "  " + l + "\n";
  // Leaves the function when the counts differ, which keeps got[i] below in range.
  ASSERT_EQ(got.size(), want.size()) << "agent printed:\n" << all;
  for (size_t i = 0; i < want.size(); ++i) {
    std::string w = Replace(want[i], "{url}", url);
    EXPECT_EQ(::fnmatch(w.c_str(), got[i].c_str(), FNM_NOESCAPE), 0)
        << "line " << i << ": " << got[i] << "\nwant: " << w << "\nagent printed:\n"
        << all;
  }
  const std::string cannot = "Cannot get http response data: ";
  const std::string error = "Error sending data: ";
  // A "Cannot get" line must be followed by an "Error sending data" line with the same reason:
  // "timeout" in one needs "timeout" in the next. Writing the bound as i + 1 also copes with an
  // empty list.
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    if (got[i].starts_with(cannot)) {
      EXPECT_EQ(got[i + 1], error + got[i].substr(cannot.size())) << "agent printed:\n" << all;
    }
  }
}

}  // namespace testsupport
