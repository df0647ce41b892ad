// A small program for the port collector's tests, copied and run under a unique name. It listens
// on TCP 127.0.0.1 and ::1, binds an unconnected UDP port, opens three TCP connections and one
// connected UDP socket to 127.0.0.1:PORT (argv[1]), prints the ports it got, and exits by itself
// after argv[2] seconds (60 by default).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int fail(const char* what) {
  std::printf("error %s: %s\n", what, std::strerror(errno));
  std::fflush(stdout);
  return 1;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

sockaddr_in loopback4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PEER_PORT [SECONDS]\n", argv[0]);
    return 2;
  }
  const int peer = std::atoi(argv[1]);
  const long life = argc > 2 ? std::atol(argv[2]) : 60;

  int l4 = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4 = loopback4(0);
  if (l4 < 0 || ::bind(l4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
      ::listen(l4, 8) != 0) {
    return fail("tcp listen 127.0.0.1");
  }

  int l6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  if (l6 < 0 || ::setsockopt(l6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
      ::bind(l6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 || ::listen(l6, 8) != 0) {
    return fail("tcp listen ::1");
  }

  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in au = loopback4(0);
  if (u < 0 || ::bind(u, reinterpret_cast<sockaddr*>(&au), sizeof au) != 0) {
    return fail("udp bind 127.0.0.1");
  }

  sockaddr_in to = loopback4(peer);
  for (int i = 0; i < 3; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return fail("tcp connect");
    }
  }
  int cu = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (cu < 0 || ::connect(cu, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return fail("udp connect");
  }

  std::printf("ready tcp=%d tcp6=%d udp=%d\n", boundPort(l4), boundPort(l6), boundPort(u));
  std::fflush(stdout);
  const time_t end = std::time(nullptr) + life;
  while (std::time(nullptr) < end) ::sleep(1);
  return 0;
}
