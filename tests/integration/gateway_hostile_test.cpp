// sorvane-gateway against hostile clients: what each kind of attack costs the gateway in memory and
// threads, and what a legitimate agent from another address sees meanwhile. 127.0.0.1 attacks,
// 127.0.0.2 is the agent; each attack runs for seconds.
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostile.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Attack;
using testsupport::BasicAuth;
using testsupport::HostileGateway;
using testsupport::StatusOf;
using testsupport::Tally;

constexpr const char* kAttacker = "127.0.0.1";
constexpr const char* kAgent = "127.0.0.2";

struct Users {
  testsupport::TempDir dir;
  std::string uploads = dir.Write("users", "web1:" + testsupport::HashPassword("pw-web1") + "\n");
  std::string scrapers =
      dir.Write("scrapers", "prom:" + testsupport::HashPassword("pw-prom") + "\n");
};

// The agent's uploads while `attack` runs for `duration`, with the gateway's peak RSS and threads.
struct Watched {
  long rss_before_kib = 0;
  long rss_peak_kib = 0;
  long threads_before = 0;
  long threads_peak = 0;
  std::vector<double> latencies;
  std::vector<long> statuses;
};

Watched WatchWhile(HostileGateway& gw, const std::string& authorization,
                   std::chrono::milliseconds duration,
                   const std::function<void(const std::atomic<bool>&)>& attack) {
  Watched w;
  testsupport::ProcStatus before = StatusOf(gw.process().pid());
  w.rss_before_kib = w.rss_peak_kib = before.rss_kib;
  w.threads_before = w.threads_peak = before.threads;
  Tally agent;
  {
    Attack attacker(attack);
    std::this_thread::sleep_for(300ms);  // the attack gets going first
    Attack uploads([&](const std::atomic<bool>& stopped) {
      testsupport::LegitUploads(gw.port(), kAgent, authorization, "web1", 200ms, agent, stopped);
    });
    auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
      testsupport::ProcStatus now = StatusOf(gw.process().pid());
      w.rss_peak_kib = std::max(w.rss_peak_kib, now.rss_kib);
      w.threads_peak = std::max(w.threads_peak, now.threads);
      std::this_thread::sleep_for(100ms);
    }
    uploads.Stop();
  }
  w.latencies = agent.latencies;
  w.statuses = agent.statuses;
  return w;
}

void ExpectAgentServed(const Watched& w, double max_seconds) {
  ASSERT_FALSE(w.latencies.empty());
  EXPECT_LT(testsupport::Percentile(w.latencies, 100), max_seconds)
      << "slowest of " << w.latencies.size() << " uploads";
  for (long status : w.statuses) EXPECT_EQ(status, 200);
}

// A body sent by a client that has not proven who it is, on any path with any method, is dropped
// as it arrives: 36 of them of 15 MiB each, held open, cost the gateway next to nothing.
TEST(GatewayHostile, BodiesWithoutCredentialsAreDroppedOnEveryPath) {
  Users users;
  HostileGateway gw({"--auth-file", users.uploads, "--metrics-auth-file", users.scrapers});
  ASSERT_TRUE(gw.ok()) << gw.process().Stdout() << gw.process().Stderr();
  struct Shape {
    std::string request;  // request line and headers
    std::string answer;   // what its status line starts with
    size_t held = 5;      // connections holding it
  } shapes[] = {
      {"PUT /sr/agent/v1/add HTTP/1.1\r\nHost: g", "HTTP/1.1 405"},
      {"POST /sr/agent/v1/add HTTP/1.1\r\nHost: g", "HTTP/1.1 401"},
      {"POST /sr/agent/v1/add HTTP/1.1\r\nHost: g\r\nAuthorization: " + BasicAuth("web1", "no"),
       "HTTP/1.1 401"},
      {"GET /healthz HTTP/1.1\r\nHost: g", "HTTP/1.1 200"},
      {"POST /metrics HTTP/1.1\r\nHost: g", "HTTP/1.1 405"},
      // Fewer than the pages written at once, so that none is answered 503 for that bound.
      {"GET /metrics HTTP/1.1\r\nHost: g\r\nAuthorization: " + BasicAuth("prom", "pw-prom"),
       "HTTP/1.1 200", 3},
      {"POST /anything/else HTTP/1.1\r\nHost: g", "HTTP/1.1 404"},
  };
  constexpr size_t kBody = size_t{15} << 20;
  std::vector<std::pair<const Shape*, std::unique_ptr<testsupport::Fd>>> held;
  Watched w = WatchWhile(gw, BasicAuth("web1", "pw-web1"), 1s, [&](const std::atomic<bool>&) {
    for (const Shape& shape : shapes) {
      for (auto& fd :
           testsupport::HoldBodies(gw.port(), kAttacker, shape.held, shape.request, kBody)) {
        held.emplace_back(&shape, std::move(fd));
      }
    }
  });
  long rss_held = StatusOf(gw.process().pid()).rss_kib;
  size_t expected = 0;
  for (const Shape& shape : shapes) expected += shape.held;
  EXPECT_EQ(held.size(), expected);
  EXPECT_LT(std::max(rss_held, w.rss_peak_kib) - w.rss_before_kib, 64 * 1024)
      << "KiB grown with " << held.size() << " bodies of 15 MiB";
  ExpectAgentServed(w, 3);
  for (const auto& [shape, fd] : held) {
    SCOPED_TRACE(shape->request);
    ASSERT_EQ(send(fd->get(), "x", 1, MSG_NOSIGNAL), 1);
    timeval limit{20, 0};
    setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[64] = {};
    ASSERT_GT(recv(fd->get(), buf, sizeof buf - 1, 0), 12);
    EXPECT_TRUE(std::string(buf).starts_with(shape->answer)) << buf;
  }
}

// A body announced past what is ever read is refused before it is sent, with the answer the
// request's credentials earn, and without a password check on a server thread.
TEST(GatewayHostile, BodiesAnnouncedPastTheBoundAreRefusedUnsent) {
  Users users;
  HostileGateway gw({"--auth-file", users.uploads});
  ASSERT_TRUE(gw.ok()) << gw.process().Stdout() << gw.process().Stderr();
  struct Case {
    std::string authorization;
    std::string answer;
  } cases[] = {
      {"", "HTTP/1.1 401"},
      {BasicAuth("web1", "wrong"), "HTTP/1.1 401"},
      {BasicAuth("web1", "pw-web1"), "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    testsupport::Fd fd(testsupport::ConnectFrom(kAgent, gw.port()));
    ASSERT_GE(fd.get(), 0);
    std::string request =
        "POST /sr/agent/v1/add HTTP/1.1\r\nHost: g\r\nContent-Length: 1000000000\r\n";
    if (!c.authorization.empty()) request += "Authorization: " + c.authorization + "\r\n";
    request += "\r\n";
    ASSERT_EQ(send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    timeval limit{10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[64] = {};
    ASSERT_GT(recv(fd.get(), buf, sizeof buf - 1, 0), 12);
    EXPECT_TRUE(std::string(buf).starts_with(c.answer)) << buf;
  }
}

// Bytes dripped into a request keep no connection past its deadlines, and one address holds at
// most --max-connections-per-address of them: the agent from another address is served all along.
TEST(GatewayHostile, DrippingClientsAreCutAndCapped) {
  Users users;
  for (bool body : {false, true}) {
    SCOPED_TRACE(body ? "dripping bodies" : "dripping headers");
    HostileGateway gw({"--auth-file", users.uploads, "--max-connections-per-address", "64"});
    ASSERT_TRUE(gw.ok()) << gw.process().Stdout() << gw.process().Stderr();
    Tally slow;
    Watched w =
        WatchWhile(gw, BasicAuth("web1", "pw-web1"), 10s, [&](const std::atomic<bool>& stopped) {
          testsupport::Drip(gw.port(), kAttacker, 200, 1s, body, slow, stopped);
        });
    ExpectAgentServed(w, 3);
    std::lock_guard lock(slow.mu);
    EXPECT_LE(slow.peak, 64) << "connections held at once from one address";
    EXPECT_GE(slow.peak, 32) << "the attack could not get going";
    // Headers are due within 5 s; a body at 4 KiB/s after 5 s.
    EXPECT_LT(slow.longest, 8.0) << "seconds a dripping connection was kept";
    EXPECT_GT(slow.opened, slow.peak) << "cut connections were opened again";
    EXPECT_LT(w.threads_peak, w.threads_before + 4);
  }
}

// Over TLS the same deadlines hold: a handshake never finished, and headers dripped after one.
TEST(GatewayHostile, TlsClientsMeetTheSameDeadlines) {
  testsupport::TempDir dir;
  const std::string cert = dir.path() + "/server.pem";
  const std::string key = dir.path() + "/server.key";
  testsupport::RunResult made = testsupport::Run(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"},
      30s);
  ASSERT_EQ(made.status, 0) << made.err;
  HostileGateway gw({"--no-auth", "--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(gw.ok()) << gw.process().Stdout() << gw.process().Stderr();
  struct Client {
    std::unique_ptr<testsupport::Fd> fd;
    gnutls_session_t session = nullptr;
  };
  std::vector<Client> clients;
  gnutls_certificate_credentials_t credentials = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&credentials), 0);
  for (int i = 0; i < 6; ++i) {
    Client c{std::make_unique<testsupport::Fd>(testsupport::ConnectFrom(kAttacker, gw.port()))};
    ASSERT_GE(c.fd->get(), 0);
    if (i % 2 == 1) {  // the others never start their handshake
      gnutls_init(&c.session, GNUTLS_CLIENT);
      gnutls_set_default_priority(c.session);
      gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, credentials);
      gnutls_transport_set_int(c.session, c.fd->get());
      ASSERT_EQ(gnutls_handshake(c.session), 0);
      fcntl(c.fd->get(), F_SETFL, fcntl(c.fd->get(), F_GETFL) | O_NONBLOCK);
    }
    clients.push_back(std::move(c));
  }
  const std::string head = "POST /sr/agent/v1/add HTTP/1.1\r\nHost: g\r\n";
  auto start = std::chrono::steady_clock::now();
  std::vector<double> lasted(clients.size(), -1);
  for (size_t tick = 0; std::chrono::steady_clock::now() - start < 12s; ++tick) {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (lasted[i] >= 0) continue;
      // What the gateway sends before it closes (a TLS alert, a session ticket) is read and
      // dropped; the end of the stream, or an error, is the close.
      char buf[256];
      bool closed = false;
      if (clients[i].session != nullptr) {
        ssize_t n = gnutls_record_recv(clients[i].session, buf, sizeof buf);
        closed = n >= 0 || (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED);
      } else {
        ssize_t n = recv(clients[i].fd->get(), buf, sizeof buf, MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      if (closed) {
        lasted[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        continue;
      }
      if (clients[i].session != nullptr && tick % 5 == 0) {
        gnutls_record_send(clients[i].session, &head[(tick / 5) % head.size()], 1);
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(clients[i].session != nullptr ? "dripping after the handshake" : "no handshake");
    EXPECT_GE(lasted[i], 0) << "still open after 12 s";
    EXPECT_LT(lasted[i], 8.0);
    if (clients[i].session != nullptr) gnutls_deinit(clients[i].session);
  }
  gnutls_certificate_free_credentials(credentials);
}

// Scrapes that never read their page, leave after its first bytes or ask only for its headers
// stop its writing at once: a bounded number of pages is written at a time, off the threads that
// serve uploads.
TEST(GatewayHostile, AbandonedScrapesHoldNothing) {
  Users users;
  HostileGateway gw({"--auth-file", users.uploads, "--metrics-auth-file", users.scrapers,
                     "--max-process-groups", "1000"});
  ASSERT_TRUE(gw.ok()) << gw.process().Stdout() << gw.process().Stderr();
  const std::string agent = BasicAuth("web1", "pw-web1");
  {
    users.dir.Write("users", "web1:" + testsupport::HashPassword("pw-web1") + ":*\n");
    ASSERT_EQ(kill(gw.process().pid(), SIGHUP), 0);
    ASSERT_TRUE(gw.process().WaitForOutput("reloaded", 10s));
    const std::string body = testsupport::GzipUpload("n", 1000);
    for (int n = 0; n < 60; ++n) {
      std::string upload = testsupport::GzipUpload("node" + std::to_string(n), 1000);
      ASSERT_EQ(testsupport::TimedRequest("POST", gw.Url("/sr/agent/v1/add"), kAgent, agent, upload)
                    .status,
                200);
    }
  }
  Tally scrapes;
  Watched w = WatchWhile(gw, agent, 6s, [&](const std::atomic<bool>& stopped) {
    testsupport::BadScrapes(gw.port(), kAttacker, 30, BasicAuth("prom", "pw-prom"), scrapes,
                            stopped);
  });
  ExpectAgentServed(w, 3);
  {
    std::lock_guard lock(scrapes.mu);
    EXPECT_GT(scrapes.opened, 60);
    EXPECT_FALSE(scrapes.statuses.empty());
    for (long status : scrapes.statuses) EXPECT_TRUE(status == 200 || status == 503) << status;
  }
  // Four pages written at once, and room for the password checks' threads.
  EXPECT_LE(w.threads_peak, w.threads_before + 8) << "threads while scrapes were abandoned";
  // Their places are given back: a whole page comes once they are gone.
  testsupport::Timed page;
  for (int i = 0; i < 50 && page.status != 200; ++i) {
    page = testsupport::TimedRequest("GET", gw.Url("/metrics"), kAgent,
                                     BasicAuth("prom", "pw-prom"), "", 30s);
    if (page.status != 200) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(page.status, 200);
  EXPECT_GT(page.body.size(), size_t{5} << 20);
  EXPECT_NE(page.body.find("sorvane_gateway_nodes"), std::string::npos);
}

// Bodies of uploads that may be made share --max-inflight-bytes: past it an upload waits unread,
// then gets 503 with Retry-After, and memory is given back once the burst is over.
TEST(GatewayHostile, BodiesInFlightShareOneBudget) {
  HostileGateway gw({"--no-auth", "--metrics-no-auth", "--max-inflight-bytes", "64MiB"});
  ASSERT_TRUE(gw.ok()) << gw.process().Stdout() << gw.process().Stderr();
  // A first upload, so what is left afterwards is measured against a gateway that has served.
  ASSERT_EQ(testsupport::TimedRequest("POST", gw.Url("/sr/agent/v1/add"), kAgent, "",
                                      testsupport::GzipUpload("web1"))
                .status,
            200);
  constexpr size_t kBody = size_t{15} << 20;
  std::vector<std::string> answers;
  Watched w = WatchWhile(gw, "", 1s, [&](const std::atomic<bool>&) {
    // About 6 s each: past the 4 s the others wait for room.
    answers = testsupport::SendBodies(gw.port(), kAttacker, 16,
                                      "POST /sr/agent/v1/add HTTP/1.1\r\nHost: g", kBody, 400ms);
  });
  EXPECT_LT(w.rss_peak_kib - w.rss_before_kib, (64 + 32) * 1024)
      << "KiB grown with 16 uploads of 15 MiB under way";
  std::map<std::string, int> statuses;
  for (const std::string& answer : answers) {
    ASSERT_GT(answer.size(), 12u);
    ++statuses[answer.substr(9, 3)];
    if (answer.starts_with("HTTP/1.1 503")) {
      EXPECT_NE(answer.find("Retry-After: 5"), std::string::npos) << answer;
    }
  }
  EXPECT_GE(statuses["400"], 1) << "a body had room, and was read whole: it is not gzip";
  EXPECT_GE(statuses["503"], 1) << "the others waited for room in vain";
  EXPECT_EQ(statuses["400"] + statuses["503"], 16);
  // Memory comes back once the burst is over.
  long rss_after = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(250ms);
    rss_after = StatusOf(gw.process().pid()).rss_kib;
    if (rss_after - w.rss_before_kib < 8 * 1024) break;
  }
  EXPECT_LT(rss_after - w.rss_before_kib, 8 * 1024) << "KiB kept after the burst";
  // Every byte set aside was given back: the budget is whole again.
  testsupport::Timed page = testsupport::TimedRequest("GET", gw.Url("/metrics"), kAgent, "", "");
  EXPECT_NE(page.body.find("\nsorvane_gateway_inflight_bytes 0\n"), std::string::npos)
      << page.body.substr(std::min(page.body.find("sorvane_gateway_inflight"), page.body.size()),
                          80);
  EXPECT_EQ(testsupport::TimedRequest("POST", gw.Url("/sr/agent/v1/add"), kAgent, "",
                                      testsupport::GzipUpload("web1"))
                .status,
            200);
}

// Wrong credentials sent as fast as they are answered, from 64 connections: each costs a password
// check, none of which holds up an agent whose credentials were checked before.
TEST(GatewayHostile, WrongPasswordsDoNotHoldUpAgents) {
  Users users;
  HostileGateway gw({"--auth-file", users.uploads});
  ASSERT_TRUE(gw.ok()) << gw.process().Stdout() << gw.process().Stderr();
  const std::string agent = BasicAuth("web1", "pw-web1");
  ASSERT_EQ(testsupport::TimedRequest("POST", gw.Url("/sr/agent/v1/add"), kAgent, agent,
                                      testsupport::GzipUpload("web1"))
                .status,
            200);
  for (const std::string& wrong : {BasicAuth("nobody", "guess"), BasicAuth("web1", "guess")}) {
    SCOPED_TRACE(wrong);
    Tally hammer;
    Watched w = WatchWhile(gw, agent, 4s, [&](const std::atomic<bool>& stopped) {
      testsupport::Hammer(gw.port(), kAttacker, 64, wrong, hammer, stopped);
    });
    ExpectAgentServed(w, 1);
    std::lock_guard lock(hammer.mu);
    EXPECT_FALSE(hammer.statuses.empty());
    for (long status : hammer.statuses) EXPECT_TRUE(status == 401 || status == 503) << status;
    EXPECT_LT(w.threads_peak, w.threads_before + 16);
  }
}

}  // namespace
