/*
 * Checks how kernel socket tables are turned into port lists for processes. The tests climb from
 * single steps to the whole path: address fields are decoded and flipped, table lines become
 * entries keyed by inode, and those inodes are then matched with the processes that hold them.
 * Most of them run on text or fixture trees, while the last starts a real helper and compares the
 * result with what the machine itself reports. Address bytes are compared in text form, and port
 * lists as multisets, so the order of rows is free but duplicates count. Fixtures that depend on
 * byte order are skipped on other hosts.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/data/data_std_processes_ports.h"
#include "tests/support/test_support.h"

namespace {

using data::DataNetworkList;
using testsupport::Fd;

// The text form of raw address bytes, rendered by the C library.
std::string ipText(const std::string& bytes) {
  // INET6_ADDRSTRLEN has room for the longest text of either family, so one buffer serves both
  // branches.
  char buf[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) return ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (bytes.size() == 16) return ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  // Other lengths yield a readable marker such as "<8 bytes>", so a wrong size shows up as a
  // failed comparison with its length in the message.
  return "<" + std::to_string(bytes.size()) + " bytes>";
}

// Returns an empty string for a uid without an account entry, since getpwuid then gives a null
// pointer. Expected names come from here because the account behind a uid can differ between
// systems.
std::string userName(uint64_t uid) {
  const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
  return pw == nullptr ? std::string() : std::string(pw->pw_name);
}

TEST(ErrInvalidAddress, Text) { EXPECT_EQ(data::errInvalidAddress.text(), "Invalid addresss"); }

TEST(HostIsLittleEndian, MatchesTheMemoryLayoutOfAWord) {
  // The byte at the lowest address of the word 1 is 1 on a little-endian host and 0 on a
  // big-endian one. The expectation therefore follows the machine the test runs on instead of
  // fixing one answer.
  const uint32_t word = 1;
  unsigned char first = 0;
  std::memcpy(&first, &word, 1);
  EXPECT_EQ(data::hostIsLittleEndian(), first == 1);
}

TEST(Flip, ReversesEachGroupOfFour) {
  struct Case {
    std::string in, out;
  };
  // Byte strings with zeros carry an explicit length, because a plain literal would end at its
  // first zero. Bytes turn round within their group while the groups keep their places: "abcdefgh"
  // is "abcd" and "efgh", giving "dcba" and "hgfe". In the 16-byte case the first group 00 00 80
  // fe becomes fe 80 00 00 and the last 01 00 00 00 becomes 00 00 00 01, which is fe80::1.
  const Case cases[] = {
      {std::string("\x01\x00\x00\x7f", 4), std::string("\x7f\x00\x00\x01", 4)},
      {std::string("\x00\x00\x80\xfe\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 16),
       std::string("\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16)},
      {"abcdefgh", "dcbahgfe"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string ip = c.in;
    DataNetworkList::flip(ip);
    EXPECT_EQ(ip, c.out) << ipText(c.in);
  }
}

struct ParseCase {
  std::string field;
  bool needFlip;
  std::string ip;  // text form; empty when an error is expected
  uint16_t port;
  bool invalidAddress;  // the error is errInvalidAddress rather than a decoding error
};

TEST(Parse, AddressFields) {
  // "0100007F:0050" decodes to the bytes 01 00 00 7F, which flip to 127.0.0.1. The port is a plain
  // hexadecimal number and is not flipped: 0050 is 80 and 1F90 is 8080. Its limit lies in the
  // value, not the digit count, so 00000050 passes while 10000, which is 65536, fails. A missing
  // colon or an address of the wrong length gives errInvalidAddress; a bad digit in an address of
  // the right length, or a second colon, gives another error.
  const ParseCase cases[] = {
      {"0100007F:0050", true, "127.0.0.1", 80, false},
      {"000080FE000000000000000001000000:0016", true, "fe80::1", 22, false},
      {"0000000000000000FFFF00000100007F:1F90", true, "::ffff:127.0.0.1", 8080, false},
      {"00000000000000000000000001000000:2328", true, "::1", 9000, false},
      {"00000000:0000", true, "0.0.0.0", 0, false},
      {"0500000a:ffff", true, "10.0.0.5", 65535, false},
      {"0100007F:00000050", true, "127.0.0.1", 80, false},
      // Written in network order already (a big-endian host).
      {"7F000001:0050", false, "127.0.0.1", 80, false},
      {"FE800000000000000000000000000001:0016", false, "fe80::1", 22, false},
      // Rejected shapes.
      {"0100007F0050", true, "", 0, true},
      {":0050", true, "", 0, true},
      {"00007F:0050", true, "", 0, true},
      {"0100007F00:0050", true, "", 0, true},
      {"", true, "", 0, true},
      {"0100007F", true, "", 0, true},
      // Decoding failures.
      {"0100007G:0050", true, "", 0, false},
      {"0100007F:", true, "", 0, false},
      {"0100007F:10000", true, "", 0, false},
      {"0100007F:00x0", true, "", 0, false},
      {"0100007F:-1", true, "", 0, false},
      {"0100007F:0050:1", true, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + (c.needFlip ? " flipped" : " as written"));
    DataNetworkList list;
    // Set by hand, so the flipped and unflipped cases both run on a host of either byte order.
    list.needFlip = c.needFlip;
    common::Result<data::ParsedAddress> r = list.parse(c.field);
    // An empty expected address marks a case that must fail. The flag then settles which kind of
    // failure: when false, the error may be anything except errInvalidAddress.
    if (c.ip.empty()) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error == data::errInvalidAddress, c.invalidAddress) << r.error.text();
      continue;
    }
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(ipText(r.value.ip), c.ip);
    EXPECT_EQ(r.value.port, c.port);
  }
}

// One expected entry of the socket map, with addresses in text form. The inode is the key under
// which it must be found.
struct SocketWant {
  uint64_t inode;
  std::string t, src;
  uint16_t srcPort;
  std::string dst;
  uint16_t dstPort;
  bool listening;
};

// Comparing the sizes first and then finding each wanted inode proves that the map holds nothing
// else, provided the wanted inodes are distinct.
void expectSockets(const DataNetworkList& list, const std::vector<SocketWant>& want) {
  EXPECT_EQ(list.networkByINode.size(), want.size());
  for (const auto& w : want) {
    SCOPED_TRACE("inode " + std::to_string(w.inode));
    auto it = list.networkByINode.find(w.inode);
    // Stops before the end iterator is dereferenced. A failed ASSERT leaves this helper but not
    // the test that called it, so the remaining entries go unchecked while the caller runs on.
    ASSERT_NE(it, list.networkByINode.end());
    const data::DataNetwork& n = it->second;
    EXPECT_EQ(n.t, w.t);
    EXPECT_EQ(ipText(n.srcAddr), w.src);
    EXPECT_EQ(n.srcPort, w.srcPort);
    EXPECT_EQ(ipText(n.dstAddr), w.dst);
    EXPECT_EQ(n.dstPort, w.dstPort);
    EXPECT_EQ(n.isListening, w.listening);
  }
}

const char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Builds a table line whose inode is the tenth word, the remote address being the third. The state
// word is 0A in each row, so a test can tell whether listening is taken from the remote field or
// from the state.
std::string row(const std::string& local, const std::string& remote, const std::string& inode) {
  return "   0: " + local + " " + remote +
         " 0A 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ParseTable, Lines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<SocketWant> want;
  };
  // Ports 0050, 0051 and 0052 are 80, 81 and 82. Of the three rows in the listening case just the
  // first has both a zero remote address and a zero remote port; the other two stay non-listening
  // although their state word is the same. Skipped rows leave no entry and do not stop the parse.
  // Ten words are enough for a line, and with nine the inode is missing.
  const Case cases[] = {
      {"heading only", kHeading, {}},
      {"empty", "", {}},
      {"first line is always the heading", row("0100007F:0050", "00000000:0000", "7"), {}},
      {"listening needs a zero remote address and port",
       std::string(kHeading) + row("0100007F:0050", "00000000:0000", "1") +
           row("0100007F:0051", "00000000:0050", "2") + row("0100007F:0052", "0100007F:0000", "3"),
       {{1, "tcp", "127.0.0.1", 80, "0.0.0.0", 0, true},
        {2, "tcp", "127.0.0.1", 81, "0.0.0.0", 80, false},
        {3, "tcp", "127.0.0.1", 82, "127.0.0.1", 0, false}}},
      {"inode 0, a bad inode and a bad remote field are skipped",
       std::string(kHeading) + row("0100007F:0050", "00000000:0000", "0") +
           row("0100007F:0050", "00000000:0000", "x1") + row("0100007F:0050", "0000:0000", "5") +
           row("0100007F:0050", "00000000:0000", "-4"),
       {}},
      {"no final line feed",
       std::string(kHeading) + "   0: 0100007F:0050 00000000:0000 0A 0 0 0 0 0 9",
       {{9, "tcp", "127.0.0.1", 80, "0.0.0.0", 0, true}}},
      {"nine words are too few",
       std::string(kHeading) + "   0: 0100007F:0050 00000000:0000 0A 0 0 0 0 0\n",
       {}},
      {"a later line replaces an earlier one of the same inode",
       std::string(kHeading) + row("0100007F:0050", "00000000:0000", "4") +
           row("0100007F:0051", "0100007F:0052", "4"),
       {{4, "tcp", "127.0.0.1", 81, "127.0.0.1", 82, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataNetworkList list;
    // The rows above hold little-endian words whatever the host is, so the flip is switched on
    // here and the test needs no skip.
    list.needFlip = true;
    list.parseTable("tcp", c.text);
    expectSockets(list, c.want);
  }
}

// The fixture tables are written as a little-endian host's kernel writes them.
bool littleEndianFixtures() { return std::endian::native == std::endian::little; }

TEST(LoadNetworkCache, FixtureTables) {
  if (!littleEndianFixtures()) GTEST_SKIP() << "fixtures hold little-endian words";
  DataNetworkList list;
  // TCP and UDP tables for both address families fill a single map, and the type string tells
  // their entries apart. UDP follows the same listening rule as TCP: 3001 has a zero remote end
  // and counts as a listener, while 3002 with remote port 53 does not.
  ASSERT_FALSE(
      list.loadNetworkCache(utils::HostFs::Under(testsupport::FixturePath("sockets/host"))));
  EXPECT_TRUE(list.needFlip);
  // Left out: inode 0, the 6-digit address (1004), no colon (1005), a non-hex digit (1006), a
  // port beyond 16 bits (1007), the line of too few words, a colon first (1011).
  expectSockets(list, {
                          {1001, "tcp", "0.0.0.0", 80, "0.0.0.0", 0, true},
                          {1002, "tcp", "127.0.0.1", 5000, "127.0.0.1", 40000, false},
                          {1003, "tcp", "10.0.0.5", 22, "10.0.0.9", 51000, false},
                          {1008, "tcp", "127.0.0.1", 6000, "0.0.0.0", 0, true},
                          {1009, "tcp", "127.0.0.1", 7001, "127.0.0.1", 45000, false},
                          {1010, "tcp", "0.0.0.0", 80, "0.0.0.0", 0, true},
                          {1012, "tcp", "0.0.0.0", 443, "0.0.0.0", 0, true},
                          {2001, "tcp6", "::", 80, "::", 0, true},
                          {2002, "tcp6", "::ffff:127.0.0.1", 8080, "::", 0, true},
                          {2003, "tcp6", "fe80::1", 22, "fe80::2", 50000, false},
                          {2004, "tcp6", "::1", 9000, "::1", 40001, false},
                          {3001, "udp", "0.0.0.0", 123, "0.0.0.0", 0, true},
                          {3002, "udp", "127.0.0.1", 53000, "127.0.0.1", 53, false},
                          {4001, "udp6", "::", 5353, "::", 0, true},
                      });
}

// A table that cannot be read fails the load instead of counting as empty, and the error text must
// name the path so that the reader can tell which table it was.
TEST(LoadNetworkCache, MissingTableIsAnError) {
  DataNetworkList list;
  common::Error e =
      list.loadNetworkCache(utils::HostFs::Under(testsupport::FixturePath("sockets/no-tcp6")));
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("net/tcp6"), std::string::npos) << e.text();
}

using ListenRow = std::tuple<std::string, std::string, std::string, std::string, uint16_t>;
using ActiveRow = std::tuple<std::string, std::string, uint64_t>;

// Copies the listeners into plain tuples that compare by value. A multiset ignores the order of
// the list but keeps repeats, so a listener reported twice would still fail the comparison.
std::multiset<ListenRow> listenRows(const common::DataPorts& ports) {
  std::multiset<ListenRow> rows;
  for (const auto& l : ports.Listen) {
    rows.emplace(l->Name, l->User, l->Type, ipText(l->SrcAddr), l->SrcPort);
  }
  return rows;
}

std::multiset<ActiveRow> activeRows(const common::DataPorts& ports) {
  std::multiset<ActiveRow> rows;
  // The count is part of the tuple, so a process with the right name but a wrong number of
  // connections does not match.
  for (const auto& a : ports.Active) rows.emplace(a->Name, a->User, a->Count);
  return rows;
}

// Process ids used in the fixture tree, needed to spot a clash with the pid of the running test.
const uint64_t kFixturePids[] = {2, 50, 100, 101, 200, 201, 999, 1000};

// The port collector leaves out the process it runs in. If the test itself ran as pid 100, say,
// that fixture process would be passed over and the expected rows would be wrong.
bool ownPidInFixture() {
  return std::find(std::begin(kFixturePids), std::end(kFixturePids),
                   static_cast<uint64_t>(::getpid())) != std::end(kFixturePids);
}

TEST(GetDataProcessesPorts, FixtureHost) {
  if (!littleEndianFixtures()) GTEST_SKIP() << "fixtures hold little-endian words";
  if (ownPidInFixture()) GTEST_SKIP() << "the test runs under a pid of the fixture";
  common::Data d;
  ASSERT_FALSE(data::GetDataProcessesPorts(
      d, utils::HostFs::Under(testsupport::FixturePath("sockets/host"))));
  ASSERT_EQ(d.Processes.size(), 6u);
  ASSERT_NE(d.Ports, nullptr);
  // Looked up at run time, since the expected rows need whatever name this system gives to uid 1.
  const std::string daemon = userName(1);
  // Not seen: pid 2 and the kernel thread (parent 2); pid 101 and 999, which are not the first of
  // their groups; descriptors that are not sockets, an inode not in the tables, and malformed
  // links to inode 4001 (the udp6 listener only those two hold).
  const std::multiset<ListenRow> wantListen = {
      {"srv", "root", "tcp", "0.0.0.0", 80},     {"srv", "root", "tcp6", "::", 80},
      {"srv", "root", "udp", "0.0.0.0", 123},    {"srv", "root", "tcp6", "::ffff:127.0.0.1", 8080},
      {"srv", "root", "tcp", "127.0.0.1", 6000}, {"srv", "root", "tcp", "0.0.0.0", 443},
      {"other", daemon, "tcp", "0.0.0.0", 80},
  };
  // Connections are counted per process rather than listed one by one, so four sockets of "srv"
  // make a single row with the count 4.
  const std::multiset<ActiveRow> wantActive = {
      {"srv", "root", 4},
      {"grp", "root", 1},
      {"other", daemon, 1},
  };
  EXPECT_EQ(listenRows(*d.Ports), wantListen);
  EXPECT_EQ(activeRows(*d.Ports), wantActive);
}

TEST(CollectPorts, OwnProcessIsNotExamined) {
  if (!littleEndianFixtures()) GTEST_SKIP() << "fixtures hold little-endian words";
  const utils::HostFs fs = utils::HostFs::Under(testsupport::FixturePath("sockets/host"));
  common::Data d;
  ASSERT_FALSE(data::loadProcessList(d, fs));
  DataNetworkList sockets;
  ASSERT_FALSE(sockets.loadNetworkCache(fs));
  // Passing 100 as the caller's own pid makes the collector treat "srv" as itself. Of the seven
  // listeners and three active rows in the test above, that leaves the one listener and the two
  // active rows of the other processes.
  std::unique_ptr<common::DataPorts> ports = data::collectPorts(d, sockets, 100, fs);
  ASSERT_NE(ports, nullptr);
  for (const auto& l : ports->Listen) EXPECT_NE(l->Name, "srv");
  for (const auto& a : ports->Active) EXPECT_NE(a->Name, "srv");
  EXPECT_EQ(ports->Listen.size(), 1u);
  EXPECT_EQ(ports->Active.size(), 2u);
}

TEST(CollectPorts, NoSocketsGiveEmptyListsNotNone) {
  const utils::HostFs fs = utils::HostFs::Under(testsupport::FixturePath("sockets/host"));
  common::Data d;
  ASSERT_FALSE(data::loadProcessList(d, fs));
  // A list that was never loaded stands for a host without sockets. The result must still be an
  // object with two empty lists, because a null pointer means that the ports could not be
  // collected.
  DataNetworkList empty;
  std::unique_ptr<common::DataPorts> ports = data::collectPorts(d, empty, 0, fs);
  ASSERT_NE(ports, nullptr);
  EXPECT_TRUE(ports->Listen.empty());
  EXPECT_TRUE(ports->Active.empty());
}

TEST(GetDataProcessesPorts, MissingTableKeepsProcessesDropsPorts) {
  common::Data d;
  // Filled beforehand, so the null check below proves that a failed load clears old ports and not
  // merely that none were ever set.
  d.Ports = std::make_unique<common::DataPorts>();
  common::Error e = data::GetDataProcessesPorts(
      d, utils::HostFs::Under(testsupport::FixturePath("sockets/no-tcp6")));
  EXPECT_TRUE(e);
  EXPECT_EQ(d.Ports, nullptr);
  // The process list is loaded before the socket tables, so it survives their failure even though
  // the call returns an error.
  ASSERT_EQ(d.Processes.size(), 1u);
  EXPECT_EQ(d.Processes[0]->Name, "srv");
}

TEST(GetDataProcessesPorts, UnlistableProcGivesEmptyTableNoPorts) {
  testsupport::TempDir tmp;
  common::Data d;
  // A leftover entry that must be gone afterwards. This differs from loadProcessList on its own,
  // which leaves the list as it was when proc cannot be listed.
  d.Processes.push_back(std::make_unique<common::DataProcess>());
  EXPECT_TRUE(data::GetDataProcessesPorts(d, utils::HostFs::Under(tmp.path())));
  EXPECT_TRUE(d.Processes.empty());
  EXPECT_EQ(d.Ports, nullptr);
}

// The kernel ends comm with a line feed. It has to go before the text can be compared with a
// process name.
std::string ownComm() {
  std::string comm = testsupport::ReadFile("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

TEST(GetDataProcessesPorts, RealHelperProcess) {
  // The test process plays the agent: it holds the far end of the helper's connections.
  Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // SOCK_CLOEXEC keeps this listener from passing to the helper, where it would turn up as one
  // more socket under the helper's name.
  ASSERT_GE(server.get(), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one; getsockname below reads back
  // which.
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections can complete in the backlog before accept is called, so the helper is not held up
  // while the test waits for its output.
  ASSERT_EQ(::listen(server.get(), 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t serverPort = ntohs(addr.sin_port);

  // A copy of the helper under a name (at most 15 bytes, the kernel's limit) no other process has.
  testsupport::TempDir dir;
  std::random_device rd;
  // Fifteen characters and the closing zero. The name takes at most 3 + 5 + 4 = 12 of them, so the
  // kernel does not shorten it and it can be compared whole with the collected name.
  char name[16];
  std::snprintf(name, sizeof name, "svh%d%04x", static_cast<int>(::getpid() % 100000),
                rd() & 0xffff);
  const std::string path = dir.path() + "/" + name;
  std::filesystem::copy_file(testsupport::BinaryPath("sorvane-port-holder"), path);
  ::chmod(path.c_str(), 0755);
  testsupport::Process helper({{path, std::to_string(serverPort), "60"}, {}, "", "/dev/null"});
  ASSERT_TRUE(helper.WaitForOutput("ready", std::chrono::seconds(10)))
      << helper.Stdout() << helper.Stderr();
  int tcp4 = 0, tcp6 = 0, udp = 0;
  // A result of 3 means that each port was converted. The helper reports them because the expected
  // rows below depend on them.
  ASSERT_EQ(std::sscanf(helper.Stdout().c_str(), "ready tcp=%d tcp6=%d udp=%d", &tcp4, &tcp6, &udp),
            3)
      << helper.Stdout();

  // Held to the end of the test, so the connections are still up when the tables are read.
  std::vector<std::unique_ptr<Fd>> accepted;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (accepted.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{server.get(), POLLIN, 0};
    // Waiting 100 ms at a time lets the loop look at its deadline again, and accept4 is called
    // just when a connection is ready, so it does not block the test for good.
    if (::poll(&p, 1, 100) == 1) {
      accepted.push_back(
          std::make_unique<Fd>(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }
  }
  ASSERT_EQ(accepted.size(), 3u);

  common::Data d;
  // With no file system argument the call reads the running host instead of a fixture.
  ASSERT_FALSE(data::GetDataProcessesPorts(d));
  ASSERT_NE(d.Ports, nullptr);

  const common::DataProcess* group = nullptr;
  for (const auto& p : d.Processes) {
    if (p->Name == name) group = p.get();
  }
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->PID, static_cast<uint64_t>(helper.pid()));
  EXPECT_EQ(group->PPID, static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(group->Count, 1u);
  const std::string user = userName(::geteuid());

  // Other programs on the machine have sockets too, so the rows are narrowed to the helper's
  // unique name before they are compared.
  std::multiset<ListenRow> listen;
  for (const auto& row : listenRows(*d.Ports)) {
    if (std::get<0>(row) == name) listen.insert(row);
  }
  const std::multiset<ListenRow> wantListen = {
      {name, user, "tcp", "127.0.0.1", static_cast<uint16_t>(tcp4)},
      {name, user, "tcp6", "::1", static_cast<uint16_t>(tcp6)},
      {name, user, "udp", "127.0.0.1", static_cast<uint16_t>(udp)},
  };
  EXPECT_EQ(listen, wantListen);
  std::multiset<ActiveRow> active;
  for (const auto& row : activeRows(*d.Ports)) {
    if (std::get<0>(row) == name) active.insert(row);
  }
  // The helper holds four non-listening sockets, one more than the three connections accepted
  // above.
  EXPECT_EQ(active, (std::multiset<ActiveRow>{{name, user, 4}}));

  // The agent's own sockets never appear: not its listener, not its accepted connections.
  const std::string self = ownComm();
  for (const auto& l : d.Ports->Listen) {
    EXPECT_NE(l->Name, self);
    // Looks for the test's listener by port under any name, which catches the case where it is
    // credited to another process.
    EXPECT_FALSE(l->Type == "tcp" && l->SrcPort == serverPort) << l->Name;
  }
  for (const auto& a : d.Ports->Active) EXPECT_NE(a->Name, self);

  // The socket statistics tool sees the same listeners under the helper's pid.
  if (std::filesystem::exists("/usr/bin/ss") || std::filesystem::exists("/bin/ss")) {
    // The options ask for no heading, TCP and UDP, listeners, numeric ports and the owning
    // process.
    testsupport::RunResult ss = testsupport::Run({"ss", "-Htulpn"}, std::chrono::seconds(10));
    ASSERT_EQ(ss.status, 0) << ss.err;
    // The comma closes the number, so pid 12 does not match a line for pid 123.
    const std::string pidTag = "pid=" + std::to_string(helper.pid()) + ",";
    std::set<std::string> seen;
    size_t start = 0;
    while (start < ss.out.size()) {
      size_t end = ss.out.find('\n', start);
      // A last line without a line feed runs to the end of the text. Start then moves past the
      // size and the loop ends.
      if (end == std::string::npos) end = ss.out.size();
      std::string line = ss.out.substr(start, end - start);
      start = end + 1;
      if (line.find(pidTag) == std::string::npos) continue;
      for (const auto& [addr, port] : {std::pair{"127.0.0.1:", tcp4}, std::pair{"[::1]:", tcp6},
                                       std::pair{"127.0.0.1:", udp}}) {
        // The space after the port keeps 80 from matching 8080.
        if (line.find(std::string(addr) + std::to_string(port) + " ") != std::string::npos) {
          // The first three letters give the protocol, which separates the TCP and UDP sockets on
          // 127.0.0.1. The tool prints "tcp" for IPv6 as well, so there the bracketed address
          // makes the difference.
          seen.insert(line.substr(0, 3) + " " + addr + std::to_string(port));
        }
      }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"tcp 127.0.0.1:" + std::to_string(tcp4),
                                           "tcp [::1]:" + std::to_string(tcp6),
                                           "udp 127.0.0.1:" + std::to_string(udp)}))
        << ss.out;
  }
  helper.Stop(std::chrono::seconds(2));
}

}  // namespace
