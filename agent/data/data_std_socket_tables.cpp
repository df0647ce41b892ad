#include "agent/data/data_std_socket_tables.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/utils/util_data.h"

namespace data {

const common::Error errInvalidAddress("Invalid addresss");

namespace {

constexpr std::array<std::string_view, 4> kSocketTables = {"tcp", "tcp6", "udp", "udp6"};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

common::Error invalidHexByte(char c) {
  return common::Error("invalid hexadecimal digit '" + std::string(1, c) + "' in address");
}

// The first `N` white-space separated words of `line`; false when it has fewer.
template <size_t N>
bool firstWords(std::string_view line, std::array<std::string_view, N>& words) {
  size_t w = 0;
  utils::ForEachField(line, [&](std::string_view field) {
    words[w++] = field;
    return w < N;
  });
  return w == N;
}

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// One dump request. TCP asks in the older request form, whose family is left open: the kernel then
// walks its connection hash table once for IPv4 and IPv6 together, where a request per family
// walks all of it twice (on a large machine a quarter of a million buckets each time). UDP tables
// are small; they are asked per family.
struct DiagDump {
  uint8_t family;  // AF_UNSPEC: both
  uint8_t protocol;
};
constexpr std::array<DiagDump, 3> kDiagDumps = {{
    {AF_UNSPEC, IPPROTO_TCP},
    {AF_INET, IPPROTO_UDP},
    {AF_INET6, IPPROTO_UDP},
}};

// Newer kernels dump TCP sockets that are bound but neither listening nor connected under this
// pseudo state; the files never list them, so asking for them would add listen items.
constexpr uint32_t kTcpBoundInactive = 13;
constexpr uint32_t kDiagStates = ~0U & ~(1U << kTcpBoundInactive);

// Large enough for the biggest chunk the kernel sends in one dump message.
constexpr size_t kDiagBufferSize = 32 * 1024;

// The name of the socket table the files would list a socket in.
const char* diagTableName(int protocol, int family) {
  if (protocol == IPPROTO_TCP) return family == AF_INET6 ? "tcp6" : "tcp";
  return family == AF_INET6 ? "udp6" : "udp";
}

common::Error diagError(const char* what, int errnum) {
  return common::Error(std::string("sock_diag ") + what + ": " + std::strerror(errnum));
}

template <typename Request>
common::Error sendDiagMessage(int fd, uint16_t type, uint32_t seq, const Request& req) {
  struct {
    nlmsghdr nlh;
    Request req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = type;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = seq;
  msg.req = req;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel),
                         sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof msg)) return {};
    if (n < 0 && errno == EINTR) continue;
    return diagError("send", n < 0 ? errno : EIO);
  }
}

common::Error sendDiagRequest(int fd, const DiagDump& dump, uint32_t seq) {
  if (dump.family == AF_UNSPEC) {
    // Only TCP has the older form.
    inet_diag_req req{};
    req.idiag_states = kDiagStates;
    return sendDiagMessage(fd, TCPDIAG_GETSOCK, seq, req);
  }
  inet_diag_req_v2 req{};
  req.sdiag_family = dump.family;
  req.sdiag_protocol = dump.protocol;
  req.idiag_states = kDiagStates;
  return sendDiagMessage(fd, SOCK_DIAG_BY_FAMILY, seq, req);
}

}  // namespace

bool hostIsLittleEndian() { return std::endian::native == std::endian::little; }

void DataNetworkList::flip(std::string& ip) {
  for (size_t i = 0; i + 4 <= ip.size(); i += 4) {
    std::swap(ip[i], ip[i + 3]);
    std::swap(ip[i + 1], ip[i + 2]);
  }
}

common::Result<ParsedAddress> DataNetworkList::parse(std::string_view s) const {
  common::Result<ParsedAddress> r;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    r.error = errInvalidAddress;
    return r;
  }
  std::string_view addr = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (addr.size() != 8 && addr.size() != 32) {
    r.error = errInvalidAddress;
    return r;
  }
  std::string ip(addr.size() / 2, '\0');
  for (size_t i = 0; i < ip.size(); ++i) {
    int hi = hexDigit(addr[2 * i]);
    int lo = hexDigit(addr[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      r.error = invalidHexByte(hi < 0 ? addr[2 * i] : addr[2 * i + 1]);
      return r;
    }
    ip[i] = static_cast<char>(hi * 16 + lo);
  }
  uint32_t portValue = 0;
  bool portOk = !port.empty();
  for (char c : port) {
    int d = hexDigit(c);
    // A sixteen-bit port: one more digit after 0xFFF would overflow it.
    if (d < 0 || portValue > 0xFFF) {
      portOk = false;
      break;
    }
    portValue = portValue * 16 + static_cast<uint32_t>(d);
  }
  if (!portOk) {
    r.error = common::Error("invalid port \"" + std::string(port) + "\"");
    return r;
  }
  if (needFlip) flip(ip);
  r.value.ip = std::move(ip);
  r.value.port = static_cast<uint16_t>(portValue);
  return r;
}

void DataNetworkList::parseTable(std::string_view t, std::string_view text) {
  bool heading = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (heading) {
      heading = false;
      continue;
    }
    std::array<std::string_view, 10> words;
    if (!firstWords(line, words)) continue;
    uint64_t inode = 0;
    // Time-wait sockets and others without an owner show inode 0.
    if (!utils::ParseUint64(words[9], &inode) || inode == 0) continue;
    common::Result<ParsedAddress> src = parse(words[1]);
    if (src.error) continue;
    common::Result<ParsedAddress> dst = parse(words[2]);
    if (dst.error) continue;
    DataNetwork& n = networkByINode[inode];
    n.t = std::string(t);
    n.isListening = allZero(dst.value.ip) && dst.value.port == 0;
    n.srcAddr = std::move(src.value.ip);
    n.dstAddr = std::move(dst.value.ip);
    n.srcPort = src.value.port;
    n.dstPort = dst.value.port;
  }
}

common::Error DataNetworkList::parseDiagChunk(int protocol, int family, uint32_t seq,
                                              std::string_view chunk, bool* done) {
  *done = false;
  while (!chunk.empty()) {
    nlmsghdr h;
    if (chunk.size() < sizeof h) return common::Error("sock_diag: truncated message header");
    std::memcpy(&h, chunk.data(), sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > chunk.size()) {
      return common::Error("sock_diag: message length " + std::to_string(h.nlmsg_len) +
                           " beyond its chunk");
    }
    std::string_view payload = chunk.substr(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    chunk.remove_prefix(std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), chunk.size()));
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_DONE) {
      // A dump that failed part way says so in the final message.
      int status = 0;
      if (payload.size() >= sizeof status) std::memcpy(&status, payload.data(), sizeof status);
      if (status < 0) return diagError("dump", -status);
      *done = true;
      return {};
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err{};
      if (payload.size() < sizeof err.error) return common::Error("sock_diag: truncated error");
      std::memcpy(&err.error, payload.data(), sizeof err.error);
      if (err.error < 0) return diagError("dump", -err.error);
      *done = true;
      return {};
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY && h.nlmsg_type != TCPDIAG_GETSOCK) continue;
    inet_diag_msg m;
    if (payload.size() < sizeof m) return common::Error("sock_diag: truncated socket entry");
    std::memcpy(&m, payload.data(), sizeof m);
    if (m.idiag_inode == 0) continue;
    if (family == AF_UNSPEC ? m.idiag_family != AF_INET && m.idiag_family != AF_INET6
                            : m.idiag_family != family) {
      continue;
    }
    const size_t addrSize = m.idiag_family == AF_INET ? 4 : 16;
    // Addresses and ports arrive in network order, as the records keep addresses.
    std::string src(reinterpret_cast<const char*>(m.id.idiag_src), addrSize);
    std::string dst(reinterpret_cast<const char*>(m.id.idiag_dst), addrSize);
    DataNetwork& n = networkByINode[m.idiag_inode];
    n.t = diagTableName(protocol, m.idiag_family);
    n.srcPort = ntohs(m.id.idiag_sport);
    n.dstPort = ntohs(m.id.idiag_dport);
    n.isListening = allZero(dst) && n.dstPort == 0;
    n.srcAddr = std::move(src);
    n.dstAddr = std::move(dst);
  }
  return {};
}

common::Error DataNetworkList::loadNetworkCacheNetlink() {
  utils::FileDescriptor nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return diagError("socket", errno);
  // The kernel always ends a dump; the limit only keeps a wedged one from stalling the cycle.
  timeval limit{2, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<char> buf(kDiagBufferSize);
  uint32_t seq = 0;
  for (const DiagDump& dump : kDiagDumps) {
    ++seq;
    if (common::Error e = sendDiagRequest(nl.get(), dump, seq)) return e;
    bool done = false;
    while (!done) {
      iovec iov{buf.data(), buf.size()};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      ssize_t n = ::recvmsg(nl.get(), &mh, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return diagError("receive", errno);
      }
      if (n == 0) return common::Error("sock_diag: dump ended without its final message");
      if (mh.msg_flags & MSG_TRUNC) return common::Error("sock_diag: reply larger than buffer");
      if (common::Error e =
              parseDiagChunk(dump.protocol, dump.family, seq,
                             std::string_view(buf.data(), static_cast<size_t>(n)), &done)) {
        return e;
      }
    }
  }
  return {};
}

common::Error DataNetworkList::loadNetworkCache(const utils::HostFs& fs) {
  // The kernel prints each address word in host order; deciding by byte order rather than by
  // processor name keeps every little-endian processor right.
  needFlip = hostIsLittleEndian();
  networkByINode.clear();
  if (fs.IsReal()) {
    // Netlink answers for IPv6 even where the host has no IPv6 tables; the files decide.
    for (std::string_view t : kSocketTables) {
      const std::string path = fs.Proc(std::string("net/") + std::string(t));
      if (::access(path.c_str(), R_OK) != 0) return common::SystemError("open", path, errno);
    }
    if (loadNetworkCacheNetlink().ok()) return {};
    networkByINode.clear();
  }
  return loadNetworkCacheFiles(fs);
}

common::Error DataNetworkList::loadNetworkCacheFiles(const utils::HostFs& fs) {
  needFlip = hostIsLittleEndian();
  for (std::string_view t : kSocketTables) {
    common::Result<std::string> text =
        common::ReadWholeFile(fs.Proc(std::string("net/") + std::string(t)));
    if (text.error) return text.error;
    parseTable(t, text.value);
  }
  return {};
}

}  // namespace data
