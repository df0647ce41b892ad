/*
 * Tests how socket tables are read into DataNetworkList, which maps socket inodes to their
 * endpoints. The first part builds netlink dumps byte by byte and feeds them to parseDiagChunk,
 * including broken lengths, foreign sequence numbers and error messages. The second part opens
 * real sockets, starts a helper process that holds more, and loads the tables through netlink,
 * through the files under /proc and through loadNetworkCache. The results have to agree for the
 * sockets held open and for others that did not change meanwhile.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/data/data_std_socket_tables.h"
#include "tests/support/test_support.h"

namespace {

using data::DataNetworkList;
using testsupport::Fd;

// The length alone decides the family: 4 bytes are IPv4, 16 are IPv6. Another length is printed as
// a byte count, so a wrongly filled address shows up in the failure text. The result is copied
// into a string before buf goes out of scope.
std::string ipText(const std::string& bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) return ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (bytes.size() == 16) return ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return "<" + std::to_string(bytes.size()) + " bytes>";
}

// The expected texts in the cases are written in exactly this form. An unset IPv6 remote end reads
// ":::0", which is the address "::", a colon and port 0.
std::string describe(const data::DataNetwork& n) {
  return n.t + " " + ipText(n.srcAddr) + ":" + std::to_string(n.srcPort) + " -> " +
         ipText(n.dstAddr) + ":" + std::to_string(n.dstPort) +
         (n.isListening ? " listening" : " active");
}

// Addresses are compared as bytes, so an IPv4 address and its IPv4-mapped IPv6 form count as
// different.
bool sameEntry(const data::DataNetwork& a, const data::DataNetwork& b) {
  return a.t == b.t && a.srcAddr == b.srcAddr && a.dstAddr == b.dstAddr &&
         a.srcPort == b.srcPort && a.dstPort == b.dstPort && a.isListening == b.isListening;
}

// One netlink message as the kernel lays it out, padded to its alignment.
std::string message(uint16_t type, uint32_t seq, const void* payload, size_t size,
                    uint32_t lenExtra = 0) {
  nlmsghdr h{};
  // nlmsg_len covers header and payload but not the padding. lenExtra makes the header claim more
  // than is there: a payload of 4 gives 16 + 4 = 20 bytes, and an extra 64 announces 84.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size)) + lenExtra;
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_MULTI;
  h.nlmsg_seq = seq;
  // NLMSG_SPACE includes the padding, so messages can be joined with + and each header still
  // starts at an aligned offset. The padding bytes are zero.
  std::string out(NLMSG_SPACE(size), '\0');
  std::memcpy(out.data(), &h, sizeof h);
  if (size > 0) std::memcpy(out.data() + NLMSG_HDRLEN, payload, size);
  return out;
}

// Addresses are text and ports are in host byte order; entry() converts both.
struct Sock {
  uint8_t family;
  const char* src;
  uint16_t sport;
  const char* dst;
  uint16_t dport;
  uint32_t inode;
};

std::string entry(uint32_t seq, const Sock& s, size_t cut = 0,
                  uint16_t type = SOCK_DIAG_BY_FAMILY) {
  // Zero-initialised, because an IPv4 address fills just the first 4 of the 16 address bytes and
  // the rest has to be defined.
  inet_diag_msg m{};
  m.idiag_family = s.family;
  // The state is the same for sockets expected as listening and as active. The expectations
  // therefore rest on the remote address and port, not on the state.
  m.idiag_state = 1;
  m.idiag_inode = s.inode;
  m.id.idiag_sport = htons(s.sport);
  m.id.idiag_dport = htons(s.dport);
  // A family other than IPv6 has its addresses read as IPv4. This lets a case build an entry of
  // family AF_UNIX, which the parser has to skip.
  const int af = s.family == AF_INET6 ? AF_INET6 : AF_INET;
  EXPECT_EQ(::inet_pton(af, s.src, m.id.idiag_src), 1) << s.src;
  EXPECT_EQ(::inet_pton(af, s.dst, m.id.idiag_dst), 1) << s.dst;
  // cut takes bytes off the end of the payload and shortens the length in the header with it. The
  // message is then well formed, but the socket entry inside it is incomplete.
  return message(type, seq, &m, sizeof m - cut);
}

// The end of a dump carries a status: 0 for success, a negative errno value when the dump failed
// on the way.
std::string done(uint32_t seq, int status = 0) {
  return message(NLMSG_DONE, seq, &status, sizeof status);
}

// err is a negative errno value, as the kernel sends it. With 0 the same message type is an
// acknowledgement, which ends the dump without error.
std::string error(uint32_t seq, int err) {
  nlmsgerr e{};
  e.error = err;
  return message(NLMSG_ERROR, seq, &e, sizeof e);
}

struct Want {
  uint32_t inode;
  std::string text;  // as describe() prints it
};

// Runs one chunk per case through the parser. Entries read before a failure stay in the list, as
// inode 71 shows, so a caller has to look at the error and not at the content to know whether a
// dump is complete.
TEST(ParseDiagChunk, Messages) {
  struct Case {
    const char* what;
    int protocol;
    int family;
    std::string chunk;
    bool done;
    std::string errorPart;  // empty: no error expected
    std::vector<Want> want;
    uint32_t seq = 0;  // the request's; 0: the first message's
  };
  // A socket is listening when the remote address is zero and the remote port is 0; inodes 21 and
  // 22 each miss one of the two and are active. Inode 0 is dropped, as it identifies no socket.
  // With AF_UNSPEC both IP families are accepted, and the entry's own family chooses between "tcp"
  // and "tcp6". A mapped address keeps its sixteen bytes.
  const Case cases[] = {
      {"listening, active, inode 0 and the end",
       IPPROTO_TCP,
       AF_INET,
       entry(7, {AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 11}) +
           entry(7, {AF_INET, "10.0.0.5", 22, "10.0.0.9", 51000, 12}) +
           entry(7, {AF_INET, "127.0.0.1", 8080, "127.0.0.1", 40000, 0}) + done(7),
       true,
       "",
       {{11, "tcp 127.0.0.1:80 -> 0.0.0.0:0 listening"},
        {12, "tcp 10.0.0.5:22 -> 10.0.0.9:51000 active"}}},
      {"listening needs both a zero remote address and port 0",
       IPPROTO_UDP,
       AF_INET,
       entry(1, {AF_INET, "0.0.0.0", 123, "0.0.0.0", 53, 21}) +
           entry(1, {AF_INET, "0.0.0.0", 124, "127.0.0.1", 0, 22}) +
           entry(1, {AF_INET, "0.0.0.0", 125, "0.0.0.0", 0, 23}),
       false,
       "",
       {{21, "udp 0.0.0.0:123 -> 0.0.0.0:53 active"},
        {22, "udp 0.0.0.0:124 -> 127.0.0.1:0 active"},
        {23, "udp 0.0.0.0:125 -> 0.0.0.0:0 listening"}}},
      {"sixteen bytes for IPv6, IPv4-mapped included",
       IPPROTO_TCP,
       AF_INET6,
       entry(2, {AF_INET6, "::ffff:127.0.0.1", 8080, "::", 0, 31}) +
           entry(2, {AF_INET6, "fe80::1", 22, "fe80::2", 65535, 32}) + done(2),
       true,
       "",
       {{31, "tcp6 ::ffff:127.0.0.1:8080 -> :::0 listening"},
        {32, "tcp6 fe80::1:22 -> fe80::2:65535 active"}}},
      {"a later entry of an inode replaces the earlier",
       IPPROTO_TCP,
       AF_INET,
       entry(3, {AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 41}) +
           entry(3, {AF_INET, "127.0.0.1", 81, "127.0.0.1", 82, 41}),
       false,
       "",
       {{41, "tcp 127.0.0.1:81 -> 127.0.0.1:82 active"}}},
      {"messages of another request are ignored, their end too",
       IPPROTO_TCP,
       AF_INET,
       entry(9, {AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 51}) + done(9) + error(9, -EPERM) +
           entry(4, {AF_INET, "127.0.0.1", 90, "0.0.0.0", 0, 52}),
       false,
       "",
       {{52, "tcp 127.0.0.1:90 -> 0.0.0.0:0 listening"}},
       4},
      {"TCP of both families in one dump of the older form",
       IPPROTO_TCP,
       AF_UNSPEC,
       entry(10, {AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 101}, 0, TCPDIAG_GETSOCK) +
           entry(10, {AF_INET6, "::1", 80, "::", 0, 102}, 0, TCPDIAG_GETSOCK) +
           entry(10, {AF_INET6, "::ffff:10.0.0.1", 5432, "::ffff:10.0.0.2", 40000, 103}, 0,
                 TCPDIAG_GETSOCK) +
           entry(10, {AF_UNIX, "127.0.0.1", 1, "0.0.0.0", 0, 104}, 0, TCPDIAG_GETSOCK) +
           done(10),
       true,
       "",
       {{101, "tcp 127.0.0.1:80 -> 0.0.0.0:0 listening"},
        {102, "tcp6 ::1:80 -> :::0 listening"},
        {103, "tcp6 ::ffff:10.0.0.1:5432 -> ::ffff:10.0.0.2:40000 active"}}},
      {"an entry of another family is skipped",
       IPPROTO_TCP,
       AF_INET,
       entry(5, {AF_INET6, "::1", 80, "::", 0, 61}) + done(5),
       true,
       "",
       {}},
      {"an error message fails the dump",
       IPPROTO_UDP,
       AF_INET,
       entry(6, {AF_INET, "127.0.0.1", 53, "0.0.0.0", 0, 71}) + error(6, -ENOENT),
       false,
       std::strerror(ENOENT),
       {{71, "udp 127.0.0.1:53 -> 0.0.0.0:0 listening"}}},
      {"an acknowledgement ends it", IPPROTO_UDP, AF_INET, error(6, 0), true, "", {}},
      {"an end that reports a failure", IPPROTO_TCP, AF_INET, done(8, -EINTR), false,
       std::strerror(EINTR), {}},
      {"nothing after the end is read",
       IPPROTO_TCP,
       AF_INET,
       done(8) + entry(8, {AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 81}),
       true,
       "",
       {}},
      {"a length beyond the chunk", IPPROTO_TCP, AF_INET,
       message(NLMSG_DONE, 1, "\0\0\0\0", 4, 64), false, "beyond", {}},
      {"a length shorter than its header", IPPROTO_TCP, AF_INET,
       message(NLMSG_DONE, 1, "\0\0\0\0", 4).replace(0, 4, std::string("\x04\0\0\0", 4)), false,
       "beyond", {}},
      {"a chunk shorter than a header", IPPROTO_TCP, AF_INET, std::string(8, '\0'), false, "header",
       {}},
      {"a socket entry cut short", IPPROTO_TCP, AF_INET,
       entry(1, {AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 91}, 4), false, "truncated", {}},
      {"an empty chunk", IPPROTO_TCP, AF_INET, "", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataNetworkList list;
    // Starts as the opposite of what is expected, so a parser that never writes the flag fails the
    // check below.
    bool isDone = !c.done;
    // Each chunk answers the request of its first message, except where that is the point.
    uint32_t seq = c.seq;
    // A chunk too short for a header has no sequence number to take; the request number then stays
    // 0. The header is copied out because the string's bytes are not an nlmsghdr object.
    if (seq == 0 && c.chunk.size() >= sizeof(nlmsghdr)) {
      nlmsghdr first{};
      std::memcpy(&first, c.chunk.data(), sizeof first);
      seq = first.nlmsg_seq;
    }
    common::Error e = list.parseDiagChunk(c.protocol, c.family, seq, c.chunk, &isDone);
    if (c.errorPart.empty()) {
      EXPECT_FALSE(e) << e.text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.text().find(c.errorPart), std::string::npos) << e.text();
    }
    // After an error the flag has no agreed value, so it is compared for successful calls only.
    if (!e) {
      EXPECT_EQ(isDone, c.done);
    }
    // The size is checked along with the inodes, so an entry that should have been skipped fails
    // the case as well.
    EXPECT_EQ(list.networkByINode.size(), c.want.size());
    for (const auto& w : c.want) {
      auto it = list.networkByINode.find(w.inode);
      ASSERT_NE(it, list.networkByINode.end()) << w.inode;
      EXPECT_EQ(describe(it->second), w.text);
    }
  }
}

// With port 0 the result serves for binding to a free port, with a real port for connecting. The
// mapped form reaches an IPv4 listener from an IPv6 socket.
sockaddr_in6 loopback6(uint16_t port, bool mapped = false) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (mapped) {
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  } else {
    a.sin6_addr = in6addr_loopback;
  }
  return a;
}

// Gives the port the kernel chose after a bind to port 0. The family decides which structure is
// read; 0 means the call failed.
uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// The socket inodes a process holds, read from its descriptor links.
std::vector<uint64_t> socketInodes(pid_t pid) {
  std::vector<uint64_t> out;
  std::error_code ec;
  // Takes an error code so that a process that has ended gives an empty list instead of an
  // exception when the directory is opened.
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    unsigned long long inode = 0;
    // A socket descriptor links to text such as "socket:[12345]". Pipes, files and devices do not
    // match the pattern and are left out.
    if (!ec && std::sscanf(link.c_str(), "socket:[%llu]", &inode) == 1) out.push_back(inode);
  }
  return out;
}

TEST(LoadNetworkCache, NetlinkAndFilesAgreeOnTheLiveHost) {
  // The test holds the far end of the helper's connections and sockets of the kinds the helper
  // lacks: UDP on ::1, an IPv4 peer on a dual-stack IPv6 socket, and a TCP socket that is bound
  // but neither listening nor connected, which the files never list.
  Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(server.get(), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one and the test cannot collide with a
  // service on the host.
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog of 8 holds the four connections that arrive before the accept loop below runs.
  ASSERT_EQ(::listen(server.get(), 8), 0);
  const uint16_t serverPort = boundPort(server.get());

  Fd udp6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a6 = loopback6(0);
  ASSERT_EQ(::bind(udp6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  Fd udp6Peer(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 to6 = loopback6(boundPort(udp6.get()));
  // Connecting a UDP socket sends nothing; it records the peer. That gives this socket a remote
  // end and makes it active, while udp6 has none and reads as listening.
  ASSERT_EQ(::connect(udp6Peer.get(), reinterpret_cast<sockaddr*>(&to6), sizeof to6), 0);
  Fd mapped(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 toMapped = loopback6(serverPort, true);
  // Succeeds without an accept, since the kernel completes the handshake for a listening socket
  // and queues the connection.
  ASSERT_EQ(::connect(mapped.get(), reinterpret_cast<sockaddr*>(&toMapped), sizeof toMapped), 0);
  Fd boundOnly(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(boundOnly.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

  testsupport::TempDir dir;
  std::random_device rd;
  char name[16];
  // At most 3 + 5 + 4 = 12 characters, which fits the buffer and also the 15 characters Linux
  // keeps of a process name.
  std::snprintf(name, sizeof name, "svn%d%04x", static_cast<int>(::getpid() % 100000),
                rd() & 0xffff);
  const std::string path = dir.path() + "/" + name;
  std::filesystem::copy_file(testsupport::BinaryPath("sorvane-port-holder"), path);
  ::chmod(path.c_str(), 0755);
  testsupport::Process helper({{path, std::to_string(serverPort), "60"}, {}, "", "/dev/null"});
  // The helper's sockets must exist before they are counted, so the test waits for its output and
  // shows what it printed if that never comes.
  ASSERT_TRUE(helper.WaitForOutput("ready", std::chrono::seconds(10)))
      << helper.Stdout() << helper.Stderr();

  std::vector<std::unique_ptr<Fd>> accepted;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Three from the helper, one from the dual-stack socket.
  while (accepted.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    // Polling in steps of 100 ms keeps accept4 from blocking. If a connection is missing, the loop
    // ends at the deadline and the count below fails, instead of the test hanging.
    pollfd p{server.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      // The accepted sockets stay open to the end of the test, so both ends of each connection are
      // still there when the tables are read.
      accepted.push_back(
          std::make_unique<Fd>(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }
  }
  ASSERT_EQ(accepted.size(), 4u);

  std::vector<uint64_t> held = socketInodes(helper.pid());
  ASSERT_EQ(held.size(), 7u) << "two listeners, a bound UDP socket and four connections";
  // Adds the test's own sockets: 7 from the helper, 4 here and 4 accepted make 15. boundOnly is
  // left out because it has to be missing from the tables.
  for (const Fd* f : {&server, &udp6, &udp6Peer, &mapped}) held.push_back(f->inode());
  for (const auto& a : accepted) held.push_back(a->inode());

  // Netlink on both sides of the file read: a socket that changed in between is not stable.
  DataNetworkList viaNetlink, viaFiles, viaNetlinkAgain;
  ASSERT_FALSE(viaNetlink.loadNetworkCacheNetlink());
  ASSERT_FALSE(viaFiles.loadNetworkCacheFiles(utils::HostFs::Real()));
  ASSERT_FALSE(viaNetlinkAgain.loadNetworkCacheNetlink());
  DataNetworkList viaCache;
  ASSERT_FALSE(viaCache.loadNetworkCache());

  // These sockets stay open and unchanged during the loads, so no allowance for timing is needed:
  // each one has to be in the three lists with equal content.
  for (uint64_t inode : held) {
    SCOPED_TRACE("inode " + std::to_string(inode));
    auto n = viaNetlink.networkByINode.find(inode);
    auto f = viaFiles.networkByINode.find(inode);
    auto c = viaCache.networkByINode.find(inode);
    // The iterators are dereferenced below, so a missing inode has to stop the test here.
    ASSERT_NE(n, viaNetlink.networkByINode.end());
    ASSERT_NE(f, viaFiles.networkByINode.end());
    ASSERT_NE(c, viaCache.networkByINode.end());
    EXPECT_TRUE(sameEntry(n->second, f->second))
        << describe(n->second) << " vs " << describe(f->second);
    EXPECT_TRUE(sameEntry(c->second, f->second))
        << describe(c->second) << " vs " << describe(f->second);
  }
  for (const DataNetworkList* l : {&viaNetlink, &viaFiles, &viaCache}) {
    EXPECT_FALSE(l->networkByINode.contains(boundOnly.inode()));
    // Sockets that no longer belong to a descriptor report inode 0. Stored under that key they
    // would overwrite one another.
    EXPECT_FALSE(l->networkByINode.contains(0));
  }

  // What the kinds look like, so that agreement is not agreement on a wrong reading.
  const std::map<uint64_t, std::string> kinds = {
      {server.inode(), "tcp 127.0.0.1:" + std::to_string(serverPort) + " -> 0.0.0.0:0 listening"},
      {udp6.inode(),
       "udp6 ::1:" + std::to_string(boundPort(udp6.get())) + " -> :::0 listening"},
      {udp6Peer.inode(), "udp6 ::1:" + std::to_string(boundPort(udp6Peer.get())) + " -> ::1:" +
                             std::to_string(boundPort(udp6.get())) + " active"},
      {mapped.inode(), "tcp6 ::ffff:127.0.0.1:" + std::to_string(boundPort(mapped.get())) +
                           " -> ::ffff:127.0.0.1:" + std::to_string(serverPort) + " active"},
  };
  // Compares the netlink side with fixed texts. The files were found equal to it above, so this
  // covers them too.
  for (const auto& [inode, text] : kinds) {
    auto n = viaNetlink.networkByINode.find(inode);
    ASSERT_NE(n, viaNetlink.networkByINode.end());
    EXPECT_EQ(describe(n->second), text);
  }

  size_t stable = 0;
  // Goes through the other sockets of the host as well. One that closed or changed between the two
  // netlink reads, or is missing from the files, is passed over; the rest must match the files
  // exactly.
  for (const auto& [inode, n] : viaNetlink.networkByINode) {
    auto again = viaNetlinkAgain.networkByINode.find(inode);
    auto f = viaFiles.networkByINode.find(inode);
    if (again == viaNetlinkAgain.networkByINode.end() || !sameEntry(n, again->second) ||
        f == viaFiles.networkByINode.end()) {
      continue;
    }
    ++stable;
    EXPECT_TRUE(sameEntry(n, f->second))
        << "inode " << inode << ": " << describe(n) << " vs " << describe(f->second);
  }
  // Keeps the loop above from passing with little or nothing compared: the held sockets alone have
  // to be stable.
  EXPECT_GE(stable, held.size());
  // A socket stable across both netlink reads is in the files too.
  for (const auto& [inode, n] : viaNetlink.networkByINode) {
    // Catches what the previous loop passes over: a socket equal in both netlink reads but absent
    // from the files, which would mean that the file reader lost a line.
    auto again = viaNetlinkAgain.networkByINode.find(inode);
    if (again != viaNetlinkAgain.networkByINode.end() && sameEntry(n, again->second)) {
      EXPECT_TRUE(viaFiles.networkByINode.contains(inode)) << inode << " " << describe(n);
    }
  }
  // Stopped only after the loads, because the helper's sockets vanish with it.
  helper.Stop(std::chrono::seconds(2));
}

}  // namespace
