#include "gateway/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "gateway/gunzip.h"
#include "gateway/inflight_budget.h"
#include "gateway/tls.h"

namespace gateway {

namespace {

// A body larger than the upload bound is still read up to here (and dropped), so that the client,
// still sending, reads the refusal instead of a reset. Past it the connection is closed.
constexpr uint64_t kDrainLimit = uint64_t{32} << 20;

// The listening socket, made here so that a failure to bind says why and port 0 can be read back.
common::Result<int> listenOn(const ListenAddress& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET6;
  if (address.host.empty() || address.host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(address.port);
    a6->sin6_addr = in6addr_any;
    if (!address.host.empty()) inet_pton(AF_INET6, address.host.c_str(), &a6->sin6_addr);
    length = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    family = AF_INET;
    a4->sin_family = AF_INET;
    a4->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &a4->sin_addr);
    length = sizeof *a4;
  }
  std::string where = (family == AF_INET6 ? "[" + address.host + "]" : address.host) + ":" +
                      std::to_string(address.port);
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, common::SystemError("socket for", where, errno)};
  int one = 1;
  int zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The empty host serves both families on one socket.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return {-1, common::SystemError("listen on", where, err)};
  }
  return {fd, {}};
}

using Clock = std::chrono::steady_clock;

// A connection parked by MHD_suspend_connection, and woken from any thread. The lock orders the
// two: a wake that comes before the park is remembered, so none is lost.
struct Parkable {
  std::mutex mu;
  MHD_Connection* connection = nullptr;
  bool parked = false;
  bool woken = false;   // a wake came while not parked
  bool gone = false;    // the connection's request ended: never resumed again
  bool unseen = false;  // parked, and not yet called again by MHD since
};

// What the watchdog knows of a connection: which deadline applies and since when.
struct Conn {
  enum State { kHeaders, kBody, kExempt };
  int fd = -1;
  std::atomic<int> state{kHeaders};
  std::atomic<int64_t> since{0};  // Clock ticks
  std::atomic<uint64_t> bytes{0};

  void Enter(State s) {
    since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    bytes.store(0, std::memory_order_relaxed);
    state.store(s, std::memory_order_relaxed);
  }
};

// A request while its connection is open, shared with whoever may wake it.
struct Flow : Parkable {
  enum Phase { kGate, kRoom, kBody };
  Phase phase = kGate;
  Conn* conn = nullptr;
  std::string peer;
  std::optional<uint64_t> announced;  // Content-Length
  std::optional<GateAnswer> answer;
  bool roomAnswered = false;  // the budget answered a queued request
  bool roomGranted = false;
  uint64_t reserved = 0;  // bytes of the budget held
  uint64_t bodyRoom = 0;  // of which for the body as sent
  std::string body;
  uint64_t received = 0;
  bool tooLarge = false;
  bool refused = false;  // by the body gate: the body is read and dropped
  std::string unavailable;
};

// A body written by its own thread while the connection's thread sends it: the writer waits while
// kStreamAhead pieces are unsent, so a slow reader holds back the writer rather than memory; the
// connection is parked, not blocked, while the writer has nothing ready.
struct Stream : Parkable {
  static constexpr size_t kStreamAhead = 2;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  size_t offset = 0;  // into the front piece
  bool started = false;
  bool done = false;
  bool failed = false;
  std::function<void(const BodySink&)> writer;
};

// Thrown by a stream's sink to stop the writer once its reader is gone: the page's writer has
// nothing to free, and no other way to learn it.
struct StreamCancelled {};

}  // namespace

struct ServerState {
  explicit ServerState(uint64_t capacity) : budget(capacity) {}

  InflightBudget budget;
  std::atomic<bool> stopping{false};

  std::mutex connsMu;
  std::unordered_set<Conn*> conns;

  std::mutex parkedMu;
  std::unordered_set<std::shared_ptr<Parkable>> parked;
  std::atomic<int> unresumed{0};  // parked, not yet seen again by MHD

  std::mutex scrapesMu;
  std::condition_variable scrapesChanged;
  unsigned scrapes = 0;  // streams alive, with or without a writer thread

  std::mutex watchMu;
  std::condition_variable watchWake;
  std::thread watchdog;

  // Parks the connection of `p`, whose lock is held, unless a wake came first. Only from MHD's
  // callbacks.
  bool Park(const std::shared_ptr<Parkable>& p) {
    if (p->woken || stopping.load()) {
      p->woken = false;
      return false;
    }
    MHD_suspend_connection(p->connection);
    p->parked = true;
    p->unseen = true;
    unresumed.fetch_add(1);
    std::lock_guard lock(parkedMu);
    parked.insert(p);
    return true;
  }

  // Resumes the connection of `p` (whose lock is held) if it is parked, else remembers the wake.
  void Wake(const std::shared_ptr<Parkable>& p) {
    if (p->gone) return;
    if (!p->parked) {
      p->woken = true;
      return;
    }
    p->parked = false;
    MHD_resume_connection(p->connection);
    std::lock_guard lock(parkedMu);
    parked.erase(p);
  }

  // MHD calls again the connection of `p` (whose lock is held), or ends it.
  void Seen(Parkable& p) {
    if (std::exchange(p.unseen, false)) unresumed.fetch_sub(1);
  }

  void WakeAll() {
    std::vector<std::shared_ptr<Parkable>> all;
    {
      std::lock_guard lock(parkedMu);
      all.assign(parked.begin(), parked.end());
    }
    for (const auto& p : all) {
      std::lock_guard lock(p->mu);
      Wake(p);
    }
  }

  void ReleaseScrape() {
    {
      std::lock_guard lock(scrapesMu);
      --scrapes;
    }
    scrapesChanged.notify_all();
  }
};

namespace {

using Shared = ServerState;

bool overDeadline(const Conn& c, Clock::time_point now) {
  auto since = Clock::time_point(Clock::duration(c.since.load(std::memory_order_relaxed)));
  auto elapsed = now - since;
  switch (c.state.load(std::memory_order_relaxed)) {
    case Conn::kHeaders:
      return elapsed > kHeaderDeadline;
    case Conn::kBody: {
      if (elapsed <= kBodyGrace) return false;
      double late = std::chrono::duration<double>(elapsed - kBodyGrace).count();
      return static_cast<double>(c.bytes.load(std::memory_order_relaxed)) <
             late * static_cast<double>(kMinBodyRate);
    }
    default:
      return false;
  }
}

// Closes connections past their deadlines, gives up on uploads that waited too long for room,
// and hands freed memory back to the system after bursts.
void watch(const std::shared_ptr<Shared>& shared) {
  constexpr auto kEvery = std::chrono::milliseconds(250);
  // Large bodies are mapped and unmapped whole, but what was decoded from them comes from the
  // heap, whose free pages glibc keeps unless asked.
  constexpr uint64_t kTrimAfter = uint64_t{4} << 20;
  // Trimming while bodies keep coming hands back pages that are faulted in again at once, and each
  // trim of a large heap costs milliseconds: trim once the flow stops, and under load this seldom.
  constexpr auto kTrimEvery = std::chrono::seconds(10);
#ifdef __GLIBC__
  uint64_t givenSinceTrim = 0;
  auto lastTrim = Clock::now();
#endif
  std::unique_lock lock(shared->watchMu);
  while (!shared->stopping.load()) {
    shared->watchWake.wait_for(lock, kEvery);
    auto now = Clock::now();
    {
      std::lock_guard conns(shared->connsMu);
      for (Conn* c : shared->conns) {
        if (!overDeadline(*c, now)) continue;
        // The connection's socket stays open until its close is notified, which takes connsMu:
        // the descriptor cannot have been reused meanwhile. MHD sees the end and closes it.
        shutdown(c->fd, SHUT_RDWR);
        c->state.store(Conn::kExempt, std::memory_order_relaxed);
      }
    }
    shared->budget.Expire(now - kInflightWait);
#ifdef __GLIBC__
    const uint64_t given = shared->budget.TakeGivenSinceTrim();
    givenSinceTrim += given;
    if (givenSinceTrim >= kTrimAfter && (given == 0 || now - lastTrim >= kTrimEvery)) {
      malloc_trim(0);
      givenSinceTrim = 0;
      lastTrim = now;
    }
#endif
  }
}

ssize_t readStream(void* cls, uint64_t, char* buf, size_t max);

void freeStream(void* cls) {
  auto* holder = static_cast<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Shared>>*>(cls);
  auto& [stream, shared] = *holder;
  bool started = false;
  {
    std::lock_guard lock(stream->mu);
    stream->gone = true;
    shared->Seen(*stream);
    started = stream->started;
    if (!started) stream->writer = nullptr;
  }
  stream->changed.notify_all();
  // A writer started gives its place back when it ends.
  if (!started) shared->ReleaseScrape();
  delete holder;
}

void writeStream(std::shared_ptr<Stream> stream, std::shared_ptr<Shared> shared) {
  const auto deadline = Clock::now() + kScrapeDeadline;
  bool failed = false;
  try {
    stream->writer([&](std::string_view piece) {
      if (piece.empty()) return;
      std::unique_lock lock(stream->mu);
      bool room = stream->changed.wait_until(lock, deadline, [&] {
        return stream->gone || stream->pieces.size() < Stream::kStreamAhead;
      });
      if (!room || stream->gone) throw StreamCancelled{};
      stream->pieces.emplace_back(piece);
      shared->Wake(stream);
    });
  } catch (const StreamCancelled&) {
    failed = true;
  } catch (const std::exception&) {
    failed = true;  // out of memory, most likely: the client sees a cut body
  }
  std::function<void(const BodySink&)> writer;
  {
    std::lock_guard lock(stream->mu);
    stream->done = true;
    stream->failed = failed;
    writer.swap(stream->writer);
    shared->Wake(stream);
  }
  writer = nullptr;  // what the page's writer holds goes before its place is given back
  shared->ReleaseScrape();
}

ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
  auto* holder = static_cast<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Shared>>*>(cls);
  auto& [stream, shared] = *holder;
  std::unique_lock lock(stream->mu);
  // Whether the writer woke it or not, what it has is looked at below.
  stream->woken = false;
  shared->Seen(*stream);
  if (!stream->started) {
    stream->started = true;
    try {
      std::thread(writeStream, stream, shared).detach();
    } catch (const std::exception&) {
      stream->writer = nullptr;
      lock.unlock();
      shared->ReleaseScrape();
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }
  if (stream->pieces.empty()) {
    if (stream->done || shared->stopping.load()) {
      return stream->failed || !stream->done ? MHD_CONTENT_READER_END_WITH_ERROR
                                             : MHD_CONTENT_READER_END_OF_STREAM;
    }
    // Nothing ready: the connection's thread serves others until the writer wakes it.
    shared->Park(stream);
    return 0;
  }
  const std::string& front = stream->pieces.front();
  size_t n = std::min(max, front.size() - stream->offset);
  std::memcpy(buf, front.data() + stream->offset, n);
  stream->offset += n;
  if (stream->offset == front.size()) {
    stream->pieces.pop_front();
    stream->offset = 0;
    lock.unlock();
    stream->changed.notify_all();
  }
  return static_cast<ssize_t>(n);
}

// A response whose body `r.stream` writes; null when there is no place for another scrape.
MHD_Response* streamed(const Response& r, MHD_Connection* connection,
                       const std::shared_ptr<Shared>& shared) {
  {
    std::lock_guard lock(shared->scrapesMu);
    if (shared->scrapes >= kMaxScrapes) return nullptr;
    ++shared->scrapes;
  }
  auto stream = std::make_shared<Stream>();
  stream->connection = connection;
  stream->writer = r.stream;
  auto* holder = new std::pair<std::shared_ptr<Stream>, std::shared_ptr<Shared>>(stream, shared);
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024,
                                                             &readStream, holder, &freeStream);
  if (response == nullptr) freeStream(holder);
  return response;
}

Response tooManyScrapes() {
  Response r{503,
             "text/plain; charset=utf-8",
             "503 Service Unavailable: too many pages are being written at once\n",
             {},
             {}};
  r.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
  return r;
}

MHD_Result send(MHD_Connection* connection, const Response& given, bool close,
                const std::shared_ptr<Shared>& shared) {
  const Response* r = &given;
  MHD_Response* response = nullptr;
  Response busy;
  if (r->stream) {
    response = streamed(*r, connection, shared);
    if (response == nullptr) {
      busy = tooManyScrapes();
      r = &busy;
    }
  }
  if (response == nullptr) {
    response = MHD_create_response_from_buffer(r->body.size(), const_cast<char*>(r->body.data()),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r->contentType.c_str());
  for (const auto& [name, value] : r->headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned int>(r->status), response);
  MHD_destroy_response(response);
  return rc;
}

bool hasHeader(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr;
}

std::string_view header(MHD_Connection* connection, const char* name) {
  const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

// The client's address without the port; an IPv4 client of a dual-stack socket as IPv4.
std::string peerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* a = info->client_addr;
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  } else if (a->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
  }
  return text;
}

Conn* connOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
}

MHD_Result addArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<std::pair<std::string_view, std::string_view>>*>(cls)->emplace_back(
      key, value != nullptr ? std::string_view(value) : std::string_view());
  return MHD_YES;
}

}  // namespace

struct ServerAccess {
  static Response call(Server* server, const Request& request) {
    try {
      return server->handler_(request);
    } catch (const std::exception&) {
      // Out of memory, most likely: this request fails, the server goes on.
      return Response{500, "text/plain; charset=utf-8", "500 Internal Server Error\n", {}, {}};
    }
  }

  static Request requestOf(MHD_Connection* connection, const char* url, const char* method,
                           const Flow& flow) {
    Request r;
    r.method = method;
    r.path = url;
    r.authorization = header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
    r.run = header(connection, "Sorvane-Run");
    r.sequence = header(connection, "Sorvane-Sequence");
    r.date = header(connection, MHD_HTTP_HEADER_DATE);
    r.peer = flow.peer;
    r.gate = flow.answer ? &*flow.answer : nullptr;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &addArgument, &r.args);
    return r;
  }

  // Asks the gate about the request's headers; false when the answer is to come.
  static bool askGate(Server* server, MHD_Connection* connection, const char* url,
                      const char* method, const std::shared_ptr<Flow>& flow) {
    if (!server->gate_) {
      flow->answer = GateAnswer{true, false, std::nullopt};
      return true;
    }
    std::weak_ptr<Flow> weak = flow;
    std::shared_ptr<Shared> shared = server->shared_;
    auto done = [weak, shared](GateAnswer answer) {
      std::shared_ptr<Flow> f = weak.lock();
      if (f == nullptr) return;
      std::lock_guard lock(f->mu);
      f->answer = std::move(answer);
      shared->Wake(f);
    };
    std::optional<GateAnswer> answer;
    try {
      answer = server->gate_(requestOf(connection, url, method, *flow), done);
    } catch (const std::exception&) {
      answer = GateAnswer{false, true, std::nullopt};
    }
    std::lock_guard lock(flow->mu);
    if (answer) flow->answer = std::move(answer);
    if (flow->answer) return true;
    // A check under way has no deadline of the client's to meet.
    if (flow->conn != nullptr) flow->conn->state.store(Conn::kExempt, std::memory_order_relaxed);
    server->shared_->Park(flow);
    return false;
  }

  // Sets aside room for the body and its inflation; false while waiting for it.
  static bool askRoom(Server* server, const std::shared_ptr<Flow>& flow) {
    InflightBudget& budget = server->shared_->budget;
    std::lock_guard lock(flow->mu);
    if (flow->roomAnswered) {
      if (!flow->roomGranted) {
        flow->unavailable = "no room for another body now";
        flow->reserved = 0;
      }
      return true;
    }
    flow->woken = false;
    const BodyRoom room = RoomFor(flow->announced, budget.capacity());
    flow->bodyRoom = room.body;
    flow->reserved = room.total();
    std::weak_ptr<Flow> weak = flow;
    std::shared_ptr<Shared> shared = server->shared_;
    uint64_t want = flow->reserved;
    auto grant = [weak, shared, want](bool granted) {
      std::shared_ptr<Flow> f = weak.lock();
      if (f != nullptr) {
        std::lock_guard lock(f->mu);
        if (!f->gone) {
          f->roomAnswered = true;
          f->roomGranted = granted;
          shared->Wake(f);
          return;
        }
      }
      if (granted) shared->budget.Give(want);
    };
    if (budget.Take(want, flow.get(), grant)) return true;
    flow->phase = Flow::kRoom;
    if (flow->conn != nullptr) flow->conn->state.store(Conn::kExempt, std::memory_order_relaxed);
    // Not read meanwhile: the client's sends fill the socket's buffers and then wait.
    server->shared_->Park(flow);
    return false;
  }

  // Past the gate and the budget: the body is read from here on, or the refusal sent.
  static MHD_Result startBody(Server* server, MHD_Connection* connection, const char* url,
                              const char* method, const std::shared_ptr<Flow>& flow) {
    flow->phase = Flow::kBody;
    if (flow->conn != nullptr) flow->conn->Enter(Conn::kBody);
    const GateAnswer& answer = *flow->answer;
    if (answer.busy) flow->unavailable = "too many password checks under way";
    // A body announced past the drain bound is refused before it is sent.
    if (flow->unavailable.empty() && flow->announced.value_or(0) > kDrainLimit) {
      Request request = requestOf(connection, url, method, *flow);
      request.bodyTooLarge = true;
      request.bodyRefused = !answer.keepBody;
      return send(connection, call(server, request), true, server->shared_);
    }
    // A client that waits for "100 Continue" has sent no body: it is answered now. Any other is
    // answered once its body is read and dropped, so that it reads the answer, not a reset.
    std::string expect(header(connection, MHD_HTTP_HEADER_EXPECT));
    if (!flow->unavailable.empty() &&
        (flow->announced.value_or(1) == 0 || strcasecmp(expect.c_str(), "100-continue") == 0)) {
      Request request = requestOf(connection, url, method, *flow);
      request.bodyRefused = true;
      request.unavailable = flow->unavailable;
      return send(connection, call(server, request), true, server->shared_);
    }
    flow->refused = !answer.keepBody || !flow->unavailable.empty();
    if (!flow->refused) flow->body.reserve(flow->bodyRoom);
    return MHD_YES;
  }

  static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* uploadData,
                           size_t* uploadDataSize, void** conCls) {
    auto* server = static_cast<Server*>(cls);
    auto* holder = static_cast<std::shared_ptr<Flow>*>(*conCls);
    if (server->shared_->stopping.load()) return MHD_NO;
    if (holder == nullptr) {
      // A body framed both by its length and by chunks may be read one way here and the other way
      // by a proxy in front, and its rest taken for a request of its own (RFC 9112, 6.1).
      if (hasHeader(connection, MHD_HTTP_HEADER_CONTENT_LENGTH) &&
          hasHeader(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        return send(connection,
                    Response{400,
                             "text/plain; charset=utf-8",
                             "400 Bad Request: both Content-Length and Transfer-Encoding\n",
                             {},
                             {}},
                    true, server->shared_);
      }
      holder = new (std::nothrow) std::shared_ptr<Flow>();
      if (holder == nullptr) return MHD_NO;
      *conCls = holder;
      try {
        *holder = std::make_shared<Flow>();
        (*holder)->peer = peerOf(connection);
      } catch (const std::exception&) {
        return MHD_NO;
      }
      Flow& flow = **holder;
      flow.connection = connection;
      flow.conn = connOf(connection);
      if (flow.conn != nullptr) flow.conn->Enter(Conn::kBody);
      // A body announced past the drain bound is refused before it is sent.
      std::string_view length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
      uint64_t announced = 0;
      if (!length.empty() &&
          std::from_chars(length.data(), length.data() + length.size(), announced).ec ==
              std::errc()) {
        flow.announced = announced;
      }
      if (!askGate(server, connection, url, method, *holder)) return MHD_YES;
    }
    const std::shared_ptr<Flow>& flow = *holder;
    if (flow->phase != Flow::kBody) {
      // Called again once woken from the gate or the budget, or straight on from above.
      {
        std::lock_guard lock(flow->mu);
        server->shared_->Seen(*flow);
        if (!flow->answer) return MHD_NO;
      }
      if (flow->answer->keepBody && !flow->answer->busy &&
          flow->announced.value_or(0) <= kDrainLimit && !askRoom(server, flow)) {
        return MHD_YES;
      }
      return startBody(server, connection, url, method, flow);
    }
    if (*uploadDataSize > 0) {
      size_t n = *uploadDataSize;
      *uploadDataSize = 0;
      flow->received += n;
      if (flow->conn != nullptr) flow->conn->bytes.fetch_add(n, std::memory_order_relaxed);
      if (!flow->tooLarge && !flow->refused) {
        if (flow->body.size() + n > flow->bodyRoom) {
          flow->tooLarge = true;
          std::string().swap(flow->body);
        } else {
          flow->body.append(uploadData, n);
        }
      }
      return flow->received > kDrainLimit ? MHD_NO : MHD_YES;
    }
    if (flow->conn != nullptr) flow->conn->state.store(Conn::kExempt, std::memory_order_relaxed);
    Request request = requestOf(connection, url, method, *flow);
    request.body = flow->body;
    request.bodyTooLarge = flow->tooLarge;
    request.bodyRefused = flow->refused;
    request.unavailable = flow->unavailable;
    if (!flow->refused && !flow->tooLarge) {
      // The room for inflation grows to what a gzip body says it holds, when there is room now.
      uint64_t inflate = flow->reserved - flow->bodyRoom;
      uint64_t claimed = std::min<uint64_t>(ClaimedInflatedSize(flow->body), kMaxInflatedBytes);
      if (claimed > inflate && server->shared_->budget.TakeNow(claimed - inflate)) {
        std::lock_guard lock(flow->mu);
        flow->reserved += claimed - inflate;
        inflate = claimed;
      }
      request.maxInflated = inflate;
    }
    MHD_Result rc = send(connection, call(server, request), false, server->shared_);
    release(server, *flow);
    return rc;
  }

  // Frees the body and gives its room back.
  static void release(Server* server, Flow& flow) {
    std::string().swap(flow.body);
    uint64_t reserved = 0;
    {
      std::lock_guard lock(flow.mu);
      reserved = std::exchange(flow.reserved, 0);
    }
    server->shared_->budget.Give(reserved);
  }

  static void completed(void* cls, MHD_Connection* connection, void** conCls,
                        MHD_RequestTerminationCode) {
    auto* server = static_cast<Server*>(cls);
    auto* holder = static_cast<std::shared_ptr<Flow>*>(*conCls);
    *conCls = nullptr;
    if (Conn* conn = connOf(connection)) conn->Enter(Conn::kHeaders);
    if (holder == nullptr) return;
    std::shared_ptr<Flow> flow = std::move(*holder);
    delete holder;
    if (flow == nullptr) return;
    server->shared_->budget.Withdraw(flow.get());
    {
      std::lock_guard lock(flow->mu);
      flow->gone = true;
      server->shared_->Seen(*flow);
      if (flow->roomAnswered && !flow->roomGranted) flow->reserved = 0;
      if (flow->phase == Flow::kRoom && !flow->roomAnswered) flow->reserved = 0;
    }
    release(server, *flow);
  }

  static void notify(void* cls, MHD_Connection* connection, void** socketContext,
                     MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(cls);
    Shared& shared = *server->shared_;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new (std::nothrow) Conn;
      *socketContext = conn;
      if (conn == nullptr) return;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      conn->fd = info != nullptr ? info->connect_fd : -1;
      conn->Enter(Conn::kHeaders);
      std::lock_guard lock(shared.connsMu);
      shared.conns.insert(conn);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* conn = static_cast<Conn*>(*socketContext);
      *socketContext = nullptr;
      if (conn == nullptr) return;
      {
        std::lock_guard lock(shared.connsMu);
        shared.conns.erase(conn);
      }
      delete conn;
    }
  }
};

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      shared_(std::make_shared<ServerState>(options_.maxInflightBytes)) {}

common::Result<std::unique_ptr<Server>> Server::Listen(const ServerOptions& options) {
  std::unique_ptr<Server> server(new Server(options));
  if (server->tls()) {
    if (MHD_is_feature_supported(MHD_FEATURE_HTTPS_CERT_CALLBACK) != MHD_YES) {
      return {nullptr,
              common::Error("this libmicrohttpd cannot choose certificates per handshake")};
    }
    if (common::Error e = LoadTlsPair(options.tlsCert, options.tlsKey)) return {nullptr, e};
  }
  auto fd = listenOn(options.listen);
  if (fd.error) return {nullptr, fd.error};
  server->listenFd_ = fd.value;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd.value, reinterpret_cast<sockaddr*>(&bound), &length);
  server->port_ =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return {std::move(server), {}};
}

common::Error Server::Serve(RequestHandler handler, BodyGate gate) {
  if (daemon_ != nullptr || listenFd_ < 0) return common::Error("the server is already serving");
  handler_ = std::move(handler);
  gate_ = std::move(gate);
  unsigned int flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
  if (tls()) flags |= MHD_USE_TLS;
  unsigned int threads = std::max(1u, options_.threads);
  MHD_OptionItem tlsOptions[] = {
      {MHD_OPTION_HTTPS_CERT_CALLBACK, 0, reinterpret_cast<void*>(&TlsPairForHandshake)},
      {MHD_OPTION_END, 0, nullptr},
  };
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &ServerAccess::access, this, MHD_OPTION_LISTEN_SOCKET, listenFd_,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT,
      std::max(options_.maxConnections, threads), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      std::max(1u, options_.maxConnectionsPerAddress), MHD_OPTION_CONNECTION_TIMEOUT,
      options_.idleTimeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED, &ServerAccess::completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &ServerAccess::notify, this, MHD_OPTION_ARRAY,
      tls() ? tlsOptions : tlsOptions + 1, MHD_OPTION_END);
  if (daemon_ == nullptr) return common::Error("cannot start the HTTP server");
  try {
    shared_->watchdog = std::thread(watch, shared_);
  } catch (const std::exception&) {
    return common::Error("cannot start the server's watchdog");
  }
  // The daemon owns the socket from here on.
  listenFd_ = -1;
  return {};
}

Server::~Server() {
  shared_->stopping.store(true);
  shared_->watchWake.notify_all();
  if (shared_->watchdog.joinable()) shared_->watchdog.join();
  if (daemon_ != nullptr) {
    // libmicrohttpd refuses to stop with connections parked: each is woken, and seen once more,
    // to be closed.
    shared_->budget.Expire(Clock::time_point::max());
    auto until = Clock::now() + std::chrono::seconds(2);
    do {
      shared_->WakeAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (shared_->unresumed.load() > 0 && Clock::now() < until);
    MHD_stop_daemon(daemon_);
  }
  // Page writers end at their next piece once their connection is gone.
  {
    std::unique_lock lock(shared_->scrapesMu);
    shared_->scrapesChanged.wait(lock, [&] { return shared_->scrapes == 0; });
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (tls()) ClearTlsPairs();
}

common::Error Server::ReloadCertificate() {
  if (!tls()) return {};
  return LoadTlsPair(options_.tlsCert, options_.tlsKey);
}

void Server::StopAccepting() {
  if (daemon_ == nullptr) return;
  MHD_socket fd = MHD_quiesce_daemon(daemon_);
  // The socket is the caller's once quiesced.
  if (fd != MHD_INVALID_SOCKET) close(fd);
}

uint64_t Server::InflightBytes() const { return shared_->budget.used(); }

unsigned Server::Connections() const {
  if (daemon_ == nullptr) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  return info != nullptr ? info->num_connections : 0;
}

}  // namespace gateway
