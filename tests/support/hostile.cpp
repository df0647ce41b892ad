/*
 * Puts a gateway under load from misbehaving clients on chosen loopback addresses, with ordinary
 * uploads beside them, and collects figures for tests to judge. The long-running loops take a stop
 * flag, such as the one Attack passes to the function on its thread, and look at it between short
 * waits. They report into a shared Tally under its mutex. HoldBodies() and SendBodies() run once
 * instead and return open sockets or answers. The raw-socket clients get their connections, bound
 * to a source address, from ConnectFrom().
 */
#include "tests/support/hostile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "agent/gzip_pool.h"
#include "common/data.h"

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> named(std::vector<std::string> args) {
  args.insert(args.begin(), {"--instance", "hostile-gw"});
  return args;
}

}  // namespace

HostileGateway::HostileGateway(std::vector<std::string> args)
    : GatewayProcess(named(std::move(args))) {}

// A field whose line is not found keeps its default. "Threads: 7" gives threads 7; the memory
// figure is in the kernel's kB, which are units of 1024 bytes.
ProcStatus StatusOf(pid_t pid) {
  ProcStatus s;
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (std::regex_search(text, m, std::regex("VmRSS:\\s+(\\d+) kB"))) s.rss_kib = std::stol(m[1]);
  if (std::regex_search(text, m, std::regex("Threads:\\s+(\\d+)"))) s.threads = std::stol(m[1]);
  return s;
}

int ConnectFrom(const std::string& from, int port, std::chrono::milliseconds send_timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500 * 1000 = 500000 us.
  timeval limit{static_cast<time_t>(send_timeout.count() / 1000),
                static_cast<suseconds_t>(send_timeout.count() % 1000 * 1000)};
  // On Linux the send timeout also bounds connect(), so it limits how long this function can
  // block.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  timeval connect_limit{2, 0};
  // Reads give up after two seconds unless the caller sets another limit, as SendBodies() does.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &connect_limit, sizeof connect_limit);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the test process. A send timeout also gives false.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the peer has closed `fd` (or reset it); reads and drops what is there.
bool closedByPeer(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    // Nothing to read for now means the connection is still open; other errors count as closed.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Sleeps in slices of 20 ms, so that a stop is noticed quickly even when `d` is long.
void sleepUnlessStopped(std::chrono::milliseconds d, const std::atomic<bool>& stopped) {
  auto until = Clock::now() + d;
  while (!stopped.load() && Clock::now() < until) std::this_thread::sleep_for(20ms);
}

}  // namespace

std::string GzipUpload(const std::string& node, size_t groups) {
  common::Data data;
  data.TicksPerSecond = 100;
  data.UptimeTicks = 1000;
  data.WhenSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  data.Memory = std::make_unique<common::DataMemory>();
  data.Memory->RealUsed = 123456789;
  for (size_t i = 0; i < groups; ++i) {
    auto p = std::make_unique<common::DataProcess>();
    p->Name = "proc" + std::to_string(i);
    p->User = "root";
    p->Count = 1;
    // Makes the entries differ: proc0 gets 4096, proc1 8192, proc2 12288. More groups make a
    // larger upload.
    p->RSS = 4096 * (i + 1);
    data.Processes.push_back(std::move(p));
  }
  // The post holds a pointer to `data`, which therefore has to live until the encoding is done.
  common::PostData post{1, node, &data};
  return agent::GzipWriter().Compress(common::EncodePostData(post).value);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest position in the sorted list. For five values, the 50th percentile gives
  // 2 + 0.5, so index 2, the middle one; the 95th gives 3.8 + 0.5, so index 4, the largest.
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

// The thread may start running before the constructor returns, so stopped_ must be declared ahead
// of thread_.
Attack::Attack(std::function<void(const std::atomic<bool>& stopped)> run)
    : thread_([this, run = std::move(run)] { run(stopped_); }) {}

// Blocks until the function returns, so that function has to watch the flag. A second call finds
// nothing to join and does no harm.
void Attack::Stop() {
  stopped_.store(true);
  if (thread_.joinable()) thread_.join();
}

void LegitUploads(int port, const std::string& from, const std::string& authorization,
                  const std::string& node, std::chrono::milliseconds every, Tally& tally,
                  const std::atomic<bool>& stopped) {
  // Built once, so the uploads of one run carry the same timestamp.
  const std::string body = GzipUpload(node);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sr/agent/v1/add";
  while (!stopped.load()) {
    Timed t = TimedRequest("POST", url, from, authorization, body, 20s);
    {
      // Taken after the request has finished, so a slow answer does not keep other threads from
      // the tally.
      std::lock_guard lock(tally.mu);
      tally.latencies.push_back(t.seconds);
      tally.statuses.push_back(t.status);
    }
    // The pause starts after the answer; slow answers therefore lower the upload rate.
    sleepUnlessStopped(every, stopped);
  }
}

std::vector<std::unique_ptr<Fd>> HoldBodies(int port, const std::string& from, int count,
                                            const std::string& head, size_t body_bytes,
                                            std::chrono::milliseconds send_timeout) {
  std::vector<std::unique_ptr<Fd>> held;
  const std::string chunk(1 << 20, 'x');
  const std::string request =
      head + "\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = ConnectFrom(from, port, send_timeout);
    // A failed connection is skipped, so the result may hold fewer than `count` sockets.
    if (fd < 0) continue;
    // Kept before anything is sent, so a connection whose request is cut short is still returned.
    // The caller's vector owns the sockets.
    held.push_back(std::make_unique<Fd>(fd));
    if (!sendAll(fd, request)) continue;
    // Stops one byte short of the announced length: of 10 bytes, 9 are sent. The gateway is left
    // waiting for the last one, which keeps the request unfinished.
    for (size_t sent = 0; sent + 1 < body_bytes;) {
      ssize_t n =
          send(fd, chunk.data(), std::min(chunk.size(), body_bytes - 1 - sent), MSG_NOSIGNAL);
      if (n <= 0) break;  // refused, or not read for two seconds
      sent += static_cast<size_t>(n);
    }
  }
  return held;
}

std::vector<std::string> SendBodies(int port, const std::string& from, int count,
                                    const std::string& head, size_t body_bytes,
                                    std::chrono::milliseconds pause) {
  // One slot per thread, sized beforehand, so the threads write without a lock. A slot stays empty
  // when the connection or the request failed, or no answer came.
  std::vector<std::string> answers(static_cast<size_t>(count));
  const std::string chunk(1 << 20, 'x');
  const std::string request =
      head + "\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n\r\n";
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest outlives the
    // threads, which are joined below.
    threads.emplace_back([&, i] {
      int raw = ConnectFrom(from, port, 30s);
      if (raw < 0) return;
      Fd fd(raw);
      timeval limit{30, 0};
      // Replaces the two seconds set by ConnectFrom(), since an answer may come late.
      setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (!sendAll(raw, request)) return;
      for (size_t sent = 0; sent < body_bytes;) {
        ssize_t n =
            send(raw, chunk.data(), std::min(chunk.size(), body_bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;  // answered early and closed
        sent += static_cast<size_t>(n);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      std::string in;
      char buf[1024];
      ssize_t n = 0;
      while (in.find("\r\n\r\n") == std::string::npos && (n = recv(raw, buf, sizeof buf, 0)) > 0) {
        in.append(buf, static_cast<size_t>(n));
      }
      // Without a blank line the search gives npos, and substr() then keeps whatever had arrived.
      answers[static_cast<size_t>(i)] = in.substr(0, in.find("\r\n\r\n"));
    });
  }
  for (std::thread& t : threads) t.join();
  return answers;
}

void Drip(int port, const std::string& from, int max, std::chrono::milliseconds every, bool body,
          Tally& tally, const std::atomic<bool>& stopped) {
  const std::string head =
      "POST /sr/agent/v1/add HTTP/1.1\r\nHost: gateway\r\nContent-Type: application/json\r\n";
  // For a slow body, complete headers go out at once and announce 10,000,000 bytes. For slow
  // headers the prefix is empty and `head` itself is dripped.
  const std::string prefix = body ? head + "Content-Length: 10000000\r\n\r\n" : std::string();
  struct Slow {
    std::unique_ptr<Fd> fd;
    Clock::time_point since = Clock::now();
    size_t next = 0;  // the next byte of `head` to drip
  };
  std::vector<Slow> slow;
  while (!stopped.load()) {
    // Closed ones go; new ones are opened up to `max`.
    std::erase_if(slow, [](const Slow& s) { return closedByPeer(s.fd->get()); });
    {
      // Counted once they have lasted a round: the gateway closes at once those it refuses.
      std::lock_guard lock(tally.mu);
      tally.open = static_cast<long>(slow.size());
      tally.peak = std::max(tally.peak, tally.open);
      for (const Slow& s : slow) {
        tally.longest =
            std::max(tally.longest, std::chrono::duration<double>(Clock::now() - s.since).count());
      }
    }
    // Opening is limited to half a second per round, so that the connections already held still
    // get their next byte.
    auto open_until = Clock::now() + 500ms;
    while (static_cast<int>(slow.size()) < max && Clock::now() < open_until && !stopped.load()) {
      int fd = ConnectFrom(from, port, 100ms);
      if (fd < 0) break;
      Slow s{std::make_unique<Fd>(fd)};
      if (!prefix.empty() && !sendAll(fd, prefix)) continue;
      // Accepted and then closed at once: the gateway refused it.
      std::this_thread::sleep_for(1ms);
      if (closedByPeer(fd)) {
        std::lock_guard lock(tally.mu);
        // Refused connections count as opened too. The first refusal ends the opening for this
        // round; the next round tries again.
        ++tally.opened;
        break;
      }
      slow.push_back(std::move(s));
      std::lock_guard lock(tally.mu);
      ++tally.opened;
    }
    for (Slow& s : slow) {
      // `head` ends with a single line end and then starts over, so the blank line that would
      // finish the headers does not come.
      char c = body ? 'x' : head[s.next % head.size()];
      // Without MSG_DONTWAIT one full socket could hold up the others. The result is ignored
      // because closed connections are found at the start of the next round.
      send(s.fd->get(), &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ++s.next;
    }
    sleepUnlessStopped(every, stopped);
  }
}

namespace {

// Reads one whole answer (headers and a Content-Length body) from a blocking socket; its status,
// or 0 when the connection ended first.
long readAnswer(int fd) {
  std::string in;
  char buf[4096];
  size_t end = std::string::npos;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  std::smatch m;
  std::string headers = in.substr(0, end);
  // An answer without this header is taken to have no body.
  if (std::regex_search(headers, m, std::regex("[Cc]ontent-[Ll]ength: *(\\d+)"))) {
    length = std::stoul(m[1]);
  }
  // The 4 is the length of the blank-line marker. Reading the body to its end leaves the
  // connection at the start of the next answer, which Hammer() needs to reuse it.
  while (in.size() < end + 4 + length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
  // In "HTTP/1.1 200 OK" the status fills positions 9 to 11.
  return in.size() > 12 ? std::stol(in.substr(9, 3)) : 0;
}

}  // namespace

void Hammer(int port, const std::string& from, int connections, const std::string& authorization,
            Tally& tally, const std::atomic<bool>& stopped) {
  const std::string body = GzipUpload("victim");
  const std::string request =
      "POST /sr/agent/v1/add HTTP/1.1\r\nHost: gateway\r\nContent-Type: application/json\r\n"
      "Content-Encoding: gzip\r\nAuthorization: " +
      authorization + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      std::unique_ptr<Fd> fd;
      while (!stopped.load()) {
        // A connection is kept for request after request and replaced only after a failure.
        if (fd == nullptr) {
          int raw = ConnectFrom(from, port);
          if (raw < 0) {
            sleepUnlessStopped(50ms, stopped);
            continue;
          }
          fd = std::make_unique<Fd>(raw);
          // This lock ends with the enclosing block, before the request is sent, so the threads do
          // not wait for each other's answers.
          std::lock_guard lock(tally.mu);
          ++tally.opened;
        }
        long status = sendAll(fd->get(), request) ? readAnswer(fd->get()) : 0;
        std::lock_guard lock(tally.mu);
        // 0 stands for a failed send, a timed-out read or a closed connection; the next pass opens
        // a new one.
        if (status == 0) {
          fd.reset();
        } else {
          tally.statuses.push_back(status);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

void BadScrapes(int port, const std::string& from, int connections,
                const std::string& authorization, Tally& tally, const std::atomic<bool>& stopped) {
  std::string auth = authorization.empty() ? "" : "Authorization: " + authorization + "\r\n";
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: gateway\r\n" + auth + "\r\n";
  const std::string head = "HEAD /metrics HTTP/1.1\r\nHost: gateway\r\n" + auth + "\r\n";
  std::vector<std::unique_ptr<Fd>> unread;
  for (int round = 0; !stopped.load(); ++round) {
    std::erase_if(unread, [](const std::unique_ptr<Fd>& fd) { return closedByPeer(fd->get()); });
    for (int i = 0; i < connections && !stopped.load(); ++i) {
      int raw = ConnectFrom(from, port, 500ms);
      if (raw < 0) continue;
      auto fd = std::make_unique<Fd>(raw);
      {
        std::lock_guard lock(tally.mu);
        ++tally.opened;
      }
      // Adding the round shifts the kinds along: a single connection goes through the three in
      // turn, while three connections cover them all in each round.
      switch ((round + i) % 3) {
        case 0:  // HEAD, answered, closed
          if (sendAll(raw, head)) {
            char buf[512];
            ssize_t n = recv(raw, buf, sizeof buf, 0);
            // Needs enough bytes to hold the status, at positions 9 to 11 of the first line.
            if (n > 12) {
              std::lock_guard lock(tally.mu);
              tally.statuses.push_back(std::stol(std::string(buf + 9, 3)));
            }
          }
          break;
        case 1: {  // the first bytes, then a reset
          if (sendAll(raw, get)) {
            char buf[512];
            recv(raw, buf, sizeof buf, 0);
          }
          // Lingering for zero seconds makes the close discard unsent data and send a reset
          // instead of ending the connection in order.
          linger reset{1, 0};
          setsockopt(raw, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          break;
        }
        default:  // asked for and never read
          // The list is capped at `connections`; beyond that the socket is not kept and goes at
          // the end of this pass.
          if (sendAll(raw, get) && unread.size() < static_cast<size_t>(connections)) {
            unread.push_back(std::move(fd));
          }
          break;
      }
    }
    {
      std::lock_guard lock(tally.mu);
      // Counts the kept sockets, not the two kinds that end within their pass.
      tally.open = static_cast<long>(unread.size());
      tally.peak = std::max(tally.peak, tally.open);
    }
    sleepUnlessStopped(100ms, stopped);
  }
}

}  // namespace testsupport
