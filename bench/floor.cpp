// The floor: what one sample costs when the agent's kernel sources are read the cheapest way and
// nothing is parsed. Every file is opened, read into a reused buffer and closed; per-process files
// are opened by full path (cheaper than opening the process's directory first, for four files);
// sockets come from NETLINK_SOCK_DIAG, TCP of both families in one dump. Only what is needed to
// know what to read next is looked at (mount points, a process's name and user).
// Prints one JSON object with the median CPU time per sample and what a sample read.
//
//   sorvane-bench-floor [--samples N] [--warmup N]

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/bench_usage.h"
#include "common/message.h"

namespace {

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Counters {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t processes = 0;
  uint64_t groups = 0;
  uint64_t fdLinks = 0;
  uint64_t sockets = 0;
  uint64_t statfs = 0;
  uint64_t users = 0;
};

class Reader {
 public:
  Reader() : buf_(256 * 1024) {}

  // Reads the whole file at `path` (relative to `dirfd`) into the buffer; returns its length or -1.
  // Proc files may arrive a page per read(), so only a read of 0 bytes ends them.
  ssize_t ReadAll(int dirfd, const char* path, Counters& c) { return read(dirfd, path, c, false); }

  // For the small per-process files, which the kernel hands over whole in one read: a single read
  // that does not fill the buffer is the whole file.
  ssize_t ReadSmall(int dirfd, const char* path, Counters& c) { return read(dirfd, path, c, true); }

  std::string_view Text(ssize_t len) const {
    return len > 0 ? std::string_view(buf_.data(), size_t(len)) : std::string_view();
  }

 private:
  ssize_t read(int dirfd, const char* path, Counters& c, bool shortReadEnds) {
    Fd fd(openat(dirfd, path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return -1;
    size_t len = 0;
    for (;;) {
      if (len == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t n = ::read(fd.get(), buf_.data() + len, buf_.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      len += size_t(n);
      if (n == 0 || (shortReadEnds && len < buf_.size())) break;
    }
    ++c.files;
    c.bytes += len;
    return ssize_t(len);
  }

  std::vector<char> buf_;
};

// Reads the names of the open directory `fd` with getdents64 into `names`.
void listOpenDir(int fd, std::vector<char>& space, std::vector<std::string_view>& names) {
  names.clear();
  size_t used = 0;
  for (;;) {
    if (space.size() - used < 32 * 1024) space.resize(space.size() * 2 + 64 * 1024);
    long n = syscall(SYS_getdents64, fd, space.data() + used, space.size() - used);
    if (n <= 0) break;
    used += size_t(n);
  }
  // Collected after all reads: the buffer may have moved while it grew.
  for (size_t off = 0; off < used;) {
    auto* d = reinterpret_cast<struct dirent64*>(space.data() + off);
    std::string_view name(d->d_name);
    if (name != "." && name != "..") names.push_back(name);
    off += d->d_reclen;
  }
}

// As listOpenDir, for the directory at `path`; false when it cannot be opened.
bool listDir(int dirfd, const char* path, std::vector<char>& space,
             std::vector<std::string_view>& names) {
  Fd fd(openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return false;
  listOpenDir(fd.get(), space, names);
  return true;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Dumps one socket table over sock_diag, all states; returns the number of sockets. AF_UNSPEC asks
// for TCP of both families in the older request form, which walks the connection table once.
uint64_t dumpSockets(int nl, uint8_t family, uint8_t protocol, std::vector<char>& buf) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  struct {
    nlmsghdr nlh;
    inet_diag_req req;
  } compat{};
  const void* request = &msg;
  size_t size = sizeof msg;
  if (family == AF_UNSPEC) {
    compat.nlh.nlmsg_len = sizeof compat;
    compat.nlh.nlmsg_type = TCPDIAG_GETSOCK;
    compat.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    compat.req.idiag_states = ~0u;
    request = &compat;
    size = sizeof compat;
  }
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return 0;
  }
  uint64_t count = 0;
  for (;;) {
    ssize_t n = recv(nl, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return count;
    }
    if (n == 0) return count;
    auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
    size_t left = size_t(n);
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return count;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY || h->nlmsg_type == TCPDIAG_GETSOCK) ++count;
    }
  }
}

// The first line's value of "Name:" and the real uid of a status text, enough to group processes
// as the agent does (name and user).
bool nameAndUid(std::string_view status, std::string_view& name, uid_t& uid) {
  if (!status.starts_with("Name:\t")) return false;
  size_t eol = status.find('\n');
  if (eol == std::string_view::npos) return false;
  name = status.substr(6, eol - 6);
  size_t u = status.find("\nUid:\t");
  if (u == std::string_view::npos) return false;
  uid = uid_t(std::strtoul(status.data() + u + 6, nullptr, 10));
  return true;
}

class Floor {
 public:
  Floor() : links_(4096), dirSpace_(256 * 1024), netlinkBuf_(64 * 1024) {
    // The set of block devices is fixed for the life of the bench; the agent looks up the sector
    // size of each active device, so the floor reads each device's file once per sample.
    std::vector<std::string_view> names;
    std::vector<char> space(64 * 1024);
    Fd sys(open("/sys/block", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sys.ok() && listDir(sys.get(), ".", space, names)) {
      for (std::string_view n : names) {
        blockSectorFiles_.push_back("/sys/block/" + std::string(n) + "/queue/hw_sector_size");
      }
    }
  }

  // The parts of a sample, timed on their own.
  enum Part { kSystemFiles, kSockets, kProcesses, kParts };
  static constexpr const char* kPartNames[kParts] = {"system_files", "sockets", "processes"};

  Counters Sample(bench::CpuTime (&parts)[kParts]) {
    Counters c;
    bench::CpuTime mark = bench::ProcessCpuTime();
    auto lap = [&](Part p) {
      bench::CpuTime now = bench::ProcessCpuTime();
      parts[p] = parts[p] + (now - mark);
      mark = now;
    };
    (void)sysconf(_SC_CLK_TCK);
    r_.ReadAll(AT_FDCWD, "/proc/uptime", c);
    r_.ReadAll(AT_FDCWD, "/proc/meminfo", c);
    r_.ReadAll(AT_FDCWD, "/proc/stat", c);
    r_.ReadAll(AT_FDCWD, "/proc/loadavg", c);
    r_.ReadAll(AT_FDCWD, "/proc/net/dev", c);
    r_.ReadAll(AT_FDCWD, "/sys/class/net/eth0/address", c);
    r_.ReadAll(AT_FDCWD, "/proc/net/netstat", c);
    r_.ReadAll(AT_FDCWD, "/proc/net/snmp6", c);
    mounts(c);
    r_.ReadAll(AT_FDCWD, "/proc/cmdline", c);
    r_.ReadAll(AT_FDCWD, "/proc/swaps", c);
    r_.ReadAll(AT_FDCWD, "/proc/diskstats", c);
    for (const std::string& f : blockSectorFiles_) r_.ReadAll(AT_FDCWD, f.c_str(), c);
    lap(kSystemFiles);
    sockets(c);
    lap(kSockets);
    processes(c);
    lap(kProcesses);
    r_.ReadAll(AT_FDCWD, "/proc/cpuinfo", c);
    struct utsname u {};
    uname(&u);
    r_.ReadAll(AT_FDCWD, "/etc/os-release", c);
    lap(kSystemFiles);
    return c;
  }

 private:
  // statfs of every mount whose device is a path, as the disk collector takes them.
  void mounts(Counters& c) {
    ssize_t len = r_.ReadAll(AT_FDCWD, "/etc/mtab", c);
    std::string mtab(r_.Text(len));  // the reader's buffer is reused below
    size_t pos = 0;
    while (pos < mtab.size()) {
      size_t eol = mtab.find('\n', pos);
      if (eol == std::string::npos) eol = mtab.size();
      if (mtab[pos] == '/') {
        size_t sp1 = mtab.find(' ', pos);
        size_t sp2 = sp1 < eol ? mtab.find(' ', sp1 + 1) : std::string::npos;
        if (sp2 != std::string::npos && sp2 < eol) {
          std::string mountPoint = mtab.substr(sp1 + 1, sp2 - sp1 - 1);
          struct statfs st {};
          statfs(mountPoint.c_str(), &st);
          ++c.statfs;
        }
      }
      pos = eol + 1;
    }
  }

  void sockets(Counters& c) {
    Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.ok()) return;
    c.sockets += dumpSockets(nl.get(), AF_UNSPEC, IPPROTO_TCP, netlinkBuf_);
    c.sockets += dumpSockets(nl.get(), AF_INET, IPPROTO_UDP, netlinkBuf_);
    c.sockets += dumpSockets(nl.get(), AF_INET6, IPPROTO_UDP, netlinkBuf_);
  }

  void processes(Counters& c) {
    Fd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.ok()) return;
    std::vector<std::string_view> names;
    if (!listDir(proc.get(), ".", dirSpace_, names)) return;
    const std::string self = std::to_string(getpid());
    groups_.clear();
    uids_.clear();
    std::vector<std::string_view> fds;
    std::string path;
    for (std::string_view pid : names) {
      if (!allDigits(pid)) continue;
      path.assign("/proc/").append(pid).push_back('/');
      const size_t dirLen = path.size();
      auto file = [&](const char* name) {
        path.resize(dirLen);
        path += name;
        return path.c_str();
      };
      ssize_t statusLen = r_.ReadSmall(AT_FDCWD, file("status"), c);
      if (statusLen < 0) continue;
      std::string_view name;
      uid_t uid = 0;
      bool known = nameAndUid(r_.Text(statusLen), name, uid);
      std::string key = known ? std::string(name) + '.' + std::to_string(uid) : std::string();
      if (r_.ReadSmall(AT_FDCWD, file("stat"), c) < 0) continue;
      // A process that joins a known group adds only sums: no command line.
      const bool first = !known || !groups_.contains(key);
      ssize_t cmdlineLen = first ? r_.ReadSmall(AT_FDCWD, file("cmdline"), c) : 0;
      if (cmdlineLen < 0) continue;
      r_.ReadSmall(AT_FDCWD, file("io"), c);
      ++c.processes;
      if (known) uids_.insert(uid);
      // Descriptors of the first process of each group only, never of kernel threads (no command
      // line), of pid 2 or of ourselves.
      if (!known || !first) continue;
      groups_.insert(key);
      ++c.groups;
      if (cmdlineLen == 0 || pid == "2" || pid == self) continue;
      Fd fdDir(open(file("fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fdDir.ok()) continue;
      listOpenDir(fdDir.get(), fdSpace_, fds);
      for (std::string_view fd : fds) {
        std::string fdName(fd);
        if (readlinkat(fdDir.get(), fdName.c_str(), links_.data(), links_.size()) >= 0) {
          ++c.fdLinks;
        } else if (errno == EACCES || errno == EPERM) {
          // A process whose descriptors may not be read (pid 1 in some sandboxes) refuses them all.
          break;
        }
      }
    }
    // One user-database lookup per distinct uid.
    for (uid_t uid : uids_) {
      if (getpwuid(uid) != nullptr) ++c.users;
    }
  }

  Reader r_;
  std::vector<char> links_;
  std::vector<char> dirSpace_;
  std::vector<char> fdSpace_ = std::vector<char>(64 * 1024);
  std::vector<char> netlinkBuf_;
  std::vector<std::string> blockSectorFiles_;
  std::unordered_set<std::string> groups_;
  std::set<uid_t> uids_;
};

bool parseArgs(int argc, char** argv, int& samples, int& warmup) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    int v = std::atoi(argv[++i]);
    if (a == "--samples" && v > 0) {
      samples = v;
    } else if (a == "--warmup" && v >= 0) {
      warmup = v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 60;
  int warmup = 2;
  if (!parseArgs(argc, argv, samples, warmup)) {
    std::fputs("usage: sorvane-bench-floor [--samples N] [--warmup N]\n", stderr);
    return 2;
  }
  Floor floor;
  bench::CpuSeries series;
  std::vector<bench::CpuSeries> partSeries(Floor::kParts);
  Counters last;
  for (int i = 0; i < warmup + samples; ++i) {
    bench::CpuTime parts[Floor::kParts] = {};
    bench::CpuTime begin = bench::ProcessCpuTime();
    last = floor.Sample(parts);
    bench::CpuTime end = bench::ProcessCpuTime();
    if (i < warmup) continue;
    series.Add(end - begin);
    for (int p = 0; p < Floor::kParts; ++p) partSeries[p].Add(parts[p]);
  }
  std::string partsJson;
  for (int p = 0; p < Floor::kParts; ++p) {
    if (p) partsJson += ',';
    partsJson += fmt::format("\"{}\":{}", Floor::kPartNames[p], partSeries[p].Json());
  }
  common::Printf(
      "{{\"sample\":{},\"sample_raw\":{},\"parts\":{{{}}},\"files\":{},\"bytes\":{},\"processes\":{"
      "},"
      "\"groups\":{},\"fd_links\":{},\"sockets\":{},\"statfs\":{},\"users\":{}}}\n",
      series.Json(), series.RawJson(), partsJson, last.files, last.bytes, last.processes,
      last.groups, last.fdLinks, last.sockets, last.statfs, last.users);
  return 0;
}
