#include "gateway/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/file.h"
#include "gateway/upload.h"

namespace gateway {

namespace {

// A body larger than the upload bound is still read up to here (and dropped), so that the client,
// still sending, reads the refusal instead of a reset. Past it the connection is closed.
constexpr uint64_t kDrainLimit = uint64_t{32} << 20;

// The TLS key pair in force, and the ones it replaced: GnuTLS holds no reference of its own to
// what the certificate callback returns, so a replaced pair is kept long past any handshake that
// may still be using it.
struct TlsPair {
  std::vector<gnutls_pcert_st> certs;
  gnutls_privkey_t key = nullptr;

  TlsPair() = default;
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;
  ~TlsPair() {
    for (gnutls_pcert_st& c : certs) gnutls_pcert_deinit(&c);
    if (key != nullptr) gnutls_privkey_deinit(key);
  }
};

constexpr std::chrono::hours kKeepRetired{1};

std::mutex tlsMutex;
std::shared_ptr<TlsPair> tlsCurrent;
std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<TlsPair>>> tlsRetired;

int certificateFor(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                   gnutls_pcert_st** pcert, unsigned int* pcert_length, gnutls_privkey_t* privkey) {
  std::lock_guard<std::mutex> lock(tlsMutex);
  if (tlsCurrent == nullptr) return -1;
  *pcert = tlsCurrent->certs.data();
  *pcert_length = static_cast<unsigned int>(tlsCurrent->certs.size());
  *privkey = tlsCurrent->key;
  return 0;
}

// The file's bytes, wiped from memory when dropped: it may be a private key.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { std::fill(text.begin(), text.end(), '\0'); }
  gnutls_datum_t datum() {
    return {reinterpret_cast<unsigned char*>(text.data()), static_cast<unsigned int>(text.size())};
  }
  std::string text;
};

common::Error readFile(const std::string& path, SecretText& out) {
  // A certificate chain or a key is a few KiB.
  common::Result<std::string> r = common::ReadWholeFile(path, size_t{1} << 20);
  if (r.error) return r.error;
  out.text = std::move(r.value);
  return {};
}

common::Result<std::shared_ptr<TlsPair>> loadTlsPair(const std::string& cert_path,
                                                     const std::string& key_path) {
  SecretText cert;
  SecretText key;
  if (common::Error e = readFile(cert_path, cert)) return {{}, e};
  if (common::Error e = readFile(key_path, key)) return {{}, e};
  gnutls_datum_t cert_datum = cert.datum();
  gnutls_datum_t key_datum = key.datum();
  auto fail = [&](int rc) {
    return common::Result<std::shared_ptr<TlsPair>>{
        {}, common::Error(cert_path + ", " + key_path + ": " + gnutls_strerror(rc))};
  };
  // Loading into throwaway credentials checks that the key belongs to the certificate.
  gnutls_certificate_credentials_t probe = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&probe); rc < 0) return fail(rc);
  int rc = gnutls_certificate_set_x509_key_mem(probe, &cert_datum, &key_datum, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(probe);
  if (rc < 0) return fail(rc);

  auto pair = std::make_shared<TlsPair>();
  unsigned int count = 16;
  std::vector<gnutls_pcert_st> certs(count);
  rc = gnutls_pcert_list_import_x509_raw(certs.data(), &count, &cert_datum, GNUTLS_X509_FMT_PEM, 0);
  if (rc < 0) return fail(rc);
  certs.resize(count);
  pair->certs = std::move(certs);
  if (rc = gnutls_privkey_init(&pair->key); rc < 0) return fail(rc);
  rc = gnutls_privkey_import_x509_raw(pair->key, &key_datum, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return fail(rc);
  return {pair, {}};
}

void installTlsPair(std::shared_ptr<TlsPair> pair) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(tlsMutex);
  std::erase_if(tlsRetired, [&](const auto& r) { return now - r.first > kKeepRetired; });
  if (tlsCurrent != nullptr) tlsRetired.emplace_back(now, std::move(tlsCurrent));
  tlsCurrent = std::move(pair);
}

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

struct Pending {
  std::string body;
  uint64_t received = 0;
  bool too_large = false;
  bool refused = false;  // by the body gate: the body is read and dropped
};

// A body written by its own thread while the connection's thread sends it: the writer waits while
// kStreamAhead pieces are unsent, so a slow reader holds back the writer rather than memory.
class Stream {
 public:
  static constexpr size_t kStreamAhead = 2;

  explicit Stream(std::function<void(const BodySink&)> writer)
      : writer_(std::move(writer)), thread_([this] { write(); }) {}

  ~Stream() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  static ssize_t Read(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<Stream*>(cls);
    std::unique_lock lock(s->mu_);
    s->changed_.wait(lock, [&] { return !s->pieces_.empty() || s->done_; });
    if (s->pieces_.empty()) {
      return s->failed_ ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    }
    const std::string& front = s->pieces_.front();
    size_t n = std::min(max, front.size() - s->offset_);
    std::memcpy(buf, front.data() + s->offset_, n);
    s->offset_ += n;
    if (s->offset_ == front.size()) {
      s->pieces_.pop_front();
      s->offset_ = 0;
      lock.unlock();
      s->changed_.notify_all();
    }
    return static_cast<ssize_t>(n);
  }

  static void Free(void* cls) { delete static_cast<Stream*>(cls); }

 private:
  void write() {
    bool failed = false;
    try {
      writer_([this](std::string_view piece) {
        if (piece.empty()) return;
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return cancelled_ || pieces_.size() < kStreamAhead; });
        // A reader gone away: the rest is written to nowhere.
        if (cancelled_) return;
        pieces_.emplace_back(piece);
        lock.unlock();
        changed_.notify_all();
      });
    } catch (const std::exception&) {
      failed = true;  // out of memory, most likely: the client sees a cut body
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
      failed_ = failed;
    }
    changed_.notify_all();
  }

  std::function<void(const BodySink&)> writer_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  size_t offset_ = 0;  // into the front piece
  bool done_ = false;
  bool failed_ = false;
  bool cancelled_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

MHD_Response* streamed(const Response& r) {
  Stream* stream = nullptr;
  try {
    stream = new Stream(r.stream);
  } catch (const std::exception&) {  // no thread or no memory
    return nullptr;
  }
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024,
                                                             &Stream::Read, stream, &Stream::Free);
  if (response == nullptr) delete stream;
  return response;
}

MHD_Result send(MHD_Connection* connection, const Response& r, bool close) {
  MHD_Response* response =
      r.stream ? streamed(r)
               : MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                 MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
  for (const auto& [name, value] : r.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned int>(r.status), response);
  MHD_destroy_response(response);
  return rc;
}

std::string_view header(MHD_Connection* connection, const char* name) {
  const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return v != nullptr ? std::string_view(v) : std::string_view();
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

  static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload_data,
                           size_t* upload_data_size, void** con_cls) {
    auto* server = static_cast<Server*>(cls);
    auto* pending = static_cast<Pending*>(*con_cls);
    if (pending == nullptr) {
      pending = new (std::nothrow) Pending;
      if (pending == nullptr) return MHD_NO;
      *con_cls = pending;
      // A body announced past the drain bound is refused before it is sent.
      std::string_view length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
      uint64_t announced = 0;
      std::from_chars(length.data(), length.data() + length.size(), announced);
      if (announced > kDrainLimit) {
        Request request{method, url, header(connection, MHD_HTTP_HEADER_AUTHORIZATION), {}, true};
        return send(connection, call(server, request), true);
      }
      if (server->gate_) {
        Request head{method, url, header(connection, MHD_HTTP_HEADER_AUTHORIZATION), {}, false};
        try {
          pending->refused = !server->gate_(head);
        } catch (const std::exception&) {
          pending->refused = true;
        }
      }
      return MHD_YES;
    }
    if (*upload_data_size > 0) {
      size_t n = *upload_data_size;
      *upload_data_size = 0;
      pending->received += n;
      if (!pending->too_large && !pending->refused) {
        if (pending->body.size() + n > kMaxCompressedBytes) {
          pending->too_large = true;
          std::string().swap(pending->body);
        } else {
          pending->body.append(upload_data, n);
        }
      }
      return pending->received > kDrainLimit ? MHD_NO : MHD_YES;
    }
    Request request{method,
                    url,
                    header(connection, MHD_HTTP_HEADER_AUTHORIZATION),
                    pending->body,
                    pending->too_large,
                    pending->refused};
    return send(connection, call(server, request), false);
  }

  static void completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*con_cls);
    *con_cls = nullptr;
  }
};

Server::Server(ServerOptions options) : options_(std::move(options)) {}

common::Result<std::unique_ptr<Server>> Server::Listen(const ServerOptions& options) {
  std::unique_ptr<Server> server(new Server(options));
  if (server->tls()) {
    if (MHD_is_feature_supported(MHD_FEATURE_HTTPS_CERT_CALLBACK) != MHD_YES) {
      return {nullptr,
              common::Error("this libmicrohttpd cannot choose certificates per handshake")};
    }
    auto pair = loadTlsPair(options.tls_cert, options.tls_key);
    if (pair.error) return {nullptr, pair.error};
    installTlsPair(std::move(pair.value));
  }
  auto fd = listenOn(options.listen);
  if (fd.error) return {nullptr, fd.error};
  server->listen_fd_ = fd.value;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd.value, reinterpret_cast<sockaddr*>(&bound), &length);
  server->port_ =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return {std::move(server), {}};
}

common::Error Server::Serve(RequestHandler handler, BodyGate gate) {
  if (daemon_ != nullptr || listen_fd_ < 0) return common::Error("the server is already serving");
  handler_ = std::move(handler);
  gate_ = std::move(gate);
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
  if (tls()) flags |= MHD_USE_TLS;
  unsigned int threads = std::max(1u, options_.threads);
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_CERT_CALLBACK, 0, reinterpret_cast<void*>(&certificateFor)},
      {MHD_OPTION_END, 0, nullptr},
  };
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &ServerAccess::access, this, MHD_OPTION_LISTEN_SOCKET, listen_fd_,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT,
      std::max(options_.max_connections, threads), MHD_OPTION_CONNECTION_TIMEOUT,
      options_.idle_timeout_seconds, MHD_OPTION_NOTIFY_COMPLETED, &ServerAccess::completed, nullptr,
      MHD_OPTION_ARRAY, tls() ? tls_options : tls_options + 1, MHD_OPTION_END);
  if (daemon_ == nullptr) return common::Error("cannot start the HTTP server");
  // The daemon owns the socket from here on.
  listen_fd_ = -1;
  return {};
}

Server::~Server() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (tls()) {
    std::lock_guard<std::mutex> lock(tlsMutex);
    tlsCurrent.reset();
    tlsRetired.clear();
  }
}

common::Error Server::ReloadCertificate() {
  if (!tls()) return {};
  auto pair = loadTlsPair(options_.tls_cert, options_.tls_key);
  if (pair.error) return pair.error;
  installTlsPair(std::move(pair.value));
  return {};
}

void Server::StopAccepting() {
  if (daemon_ == nullptr) return;
  MHD_socket fd = MHD_quiesce_daemon(daemon_);
  // The socket is the caller's once quiesced.
  if (fd != MHD_INVALID_SOCKET) close(fd);
}

unsigned Server::Connections() const {
  if (daemon_ == nullptr) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  return info != nullptr ? info->num_connections : 0;
}

}  // namespace gateway
