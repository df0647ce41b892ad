// A loopback collection endpoint for the bench: accepts every upload with 200 and an empty JSON
// object, so the agent keeps its period and never stops. Listens on 127.0.0.1 only, prints
// "port N" once it listens, and stops by itself after the time limit (or at SIGTERM). Given a
// certificate and its key it speaks HTTPS, as a collection server in use does, and takes any POST.
//
//   sorvane-bench-sink LIMIT_SECONDS [CERT_PEM KEY_PEM]

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/message.h"

int main(int argc, char** argv) {
  int limit = argc == 2 || argc == 4 ? std::atoi(argv[1]) : 0;
  if (limit <= 0 || limit > 3600) {
    std::fputs("usage: sorvane-bench-sink LIMIT_SECONDS [CERT_PEM KEY_PEM]\n", stderr);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigaddset(&stop, SIGALRM);
  // Blocked before the server's threads start, so only the wait below takes them.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  alarm(unsigned(limit));

  std::atomic<uint64_t> posts{0};
  std::atomic<uint64_t> bytes{0};
  std::unique_ptr<httplib::Server> owned;
  if (argc == 4) {
    auto tls = std::make_unique<httplib::SSLServer>(argv[2], argv[3]);
    if (!tls->is_valid()) {
      std::fputs("sorvane-bench-sink: cannot load the certificate or its key\n", stderr);
      return 1;
    }
    owned = std::move(tls);
  } else {
    owned = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *owned;
  // Every path: the agent posts to its own, other programs to theirs.
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    posts.fetch_add(1);
    bytes.fetch_add(req.body.size());
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("sorvane-bench-sink: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::thread listener([&] { server.listen_after_bind(); });
  common::Printf("port {}\n", port);

  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  listener.join();
  common::Printf("posts {} bytes {}\n", posts.load(), bytes.load());
  return 0;
}
