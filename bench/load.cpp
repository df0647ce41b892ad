// Load for the bench: many idle processes, or many open loopback TCP connections, held until the
// bench ends this program by its PID or the time limit passes, whichever comes first. Nothing
// outlives the limit: the program arms an alarm, and each idle child arms its own and dies with
// its parent.
//
//   sorvane-bench-load idle COUNT LIMIT_SECONDS    COUNT children that only wait
//   sorvane-bench-load conns PAIRS LIMIT_SECONDS   PAIRS client/server pairs on 127.0.0.1
//
// Prints "ready N" once the load stands.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/message.h"

namespace {

[[noreturn]] void idleChild(unsigned limit) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(limit);
  // No descriptors at all: the child holds nothing a collector could count, and the bench's pipe
  // to the parent closes when the parent ends.
  syscall(SYS_close_range, 0u, ~0u, 0u);
  for (;;) pause();
}

int runIdle(int count, unsigned limit, const sigset_t& stop) {
  prctl(PR_SET_NAME, "bench-idle");
  std::vector<pid_t> children;
  children.reserve(size_t(count));
  const pid_t self = getpid();
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
      break;
    }
    if (pid == 0) {
      // The parent may already be gone (and the death signal missed).
      if (getppid() != self) _exit(0);
      idleChild(limit);
    }
    children.push_back(pid);
  }
  common::Printf("ready {}\n", children.size());
  int sig = 0;
  sigwait(&stop, &sig);
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  return children.size() == size_t(count) ? 0 : 1;
}

int runConns(int pairs, unsigned limit, const sigset_t& stop) {
  (void)limit;
  prctl(PR_SET_NAME, "bench-conns");
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlim_t need = rlim_t(pairs) * 2 + 64;
  if (rl.rlim_cur < need) {
    rl.rlim_cur = need;
    if (rl.rlim_max < need) rl.rlim_max = need;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      std::fprintf(stderr, "setrlimit: %s\n", std::strerror(errno));
      return 1;
    }
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 128) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
    std::fprintf(stderr, "listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<int> fds;
  fds.reserve(size_t(pairs) * 2);
  int made = 0;
  for (; made < pairs; ++made) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) break;
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(client);
      break;
    }
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) {
      close(client);
      break;
    }
    fds.push_back(client);
    fds.push_back(server);
  }
  if (made < pairs) std::fprintf(stderr, "connections: %s\n", std::strerror(errno));
  common::Printf("ready {}\n", made);
  int sig = 0;
  sigwait(&stop, &sig);
  for (int fd : fds) close(fd);
  close(listener);
  return made == pairs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: sorvane-bench-load idle|conns COUNT LIMIT_SECONDS\n", stderr);
    return 2;
  }
  std::string_view mode = argv[1];
  int count = std::atoi(argv[2]);
  int limit = std::atoi(argv[3]);
  if (count <= 0 || count > 100000 || limit <= 0 || limit > 3600 ||
      (mode != "idle" && mode != "conns")) {
    std::fputs("usage: sorvane-bench-load idle|conns COUNT LIMIT_SECONDS\n", stderr);
    return 2;
  }
  // The stop signals and the time limit are taken synchronously; children reset the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigaddset(&stop, SIGALRM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  alarm(unsigned(limit));
  // Ends with the bench as well, should the bench die first.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  return mode == "idle" ? runIdle(count, unsigned(limit), stop)
                        : runConns(count, unsigned(limit), stop);
}
