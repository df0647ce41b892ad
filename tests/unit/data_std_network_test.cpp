/*
 * Tests the network collector against fixture trees and its parsers against single lines.
 * GetDataNetwork is run on whole trees to check how interface counters, hardware address and IP
 * totals come together and what survives when a source is missing. parseNetDev, parseNetstat and
 * parseSnmp6 then get text directly, which pins the field counts, name rules and number handling.
 * Both halves use the same flattening helper to compare interfaces.
 */
#include "agent/data/data_std_network.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "agent/data/collectors.h"
#include "tests/support/test_support.h"

namespace data {
namespace {

using Iface = std::tuple<std::string, uint64_t, uint64_t>;

// Keeps the order of the section, so comparing with an expected vector also checks that interfaces
// stay in the order of their lines.
std::vector<Iface> interfaces(const common::DataNetwork& net) {
  std::vector<Iface> out;
  for (const auto& i : net.Interface) out.emplace_back(i->Name, i->RxCumulative, i->TxCumulative);
  return out;
}

// Filled by position in the cases: IPv4 received and sent, then IPv6 received and sent.
struct Ip {
  uint64_t rx4, tx4, rx6, tx6;
};

// As dir also becomes the test's name, it has to be unique and free of characters other than
// letters, digits and underscores.
struct TreeCase {
  std::string dir;
  bool wantError;
  std::vector<Iface> listed;
  Iface combined;
  std::string mac;
  Ip ip;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.dir; }

// InOctets and OutOctets of the IpExt values line every fixture's netstat carries.
constexpr uint64_t kIp4Rx = 987654321, kIp4Tx = 123456789;

class NetworkTree : public testing::TestWithParam<TreeCase> {};

// The checks go on after an expected error, because a failure in a later source must leave what
// was read before it. Once net/dev was read, the section exists.
TEST_P(NetworkTree, FillsSectionFromFixture) {
  const TreeCase& c = GetParam();
  common::Data d;
  common::Error err =
      GetDataNetwork(d, utils::HostFs::Under(testsupport::FixturePath("network/" + c.dir)));
  EXPECT_EQ(static_cast<bool>(err), c.wantError) << err.text();
  ASSERT_NE(d.Network, nullptr);
  const common::DataNetwork& n = *d.Network;
  EXPECT_EQ(interfaces(n), c.listed);
  EXPECT_EQ(Iface(n.Combined.Name, n.Combined.RxCumulative, n.Combined.TxCumulative), c.combined);
  // The address comes from eth0's file if there is one, otherwise from the first non-loopback
  // interface that carried traffic. With neither, it stays empty.
  EXPECT_EQ(n.MacAddr, c.mac);
  EXPECT_EQ(n.Ip46.RxIP4Cumulative, c.ip.rx4);
  EXPECT_EQ(n.Ip46.TxIP4Cumulative, c.ip.tx4);
  EXPECT_EQ(n.Ip46.RxIP6Cumulative, c.ip.rx6);
  EXPECT_EQ(n.Ip46.TxIP6Cumulative, c.ip.tx6);
  // Only the collector's running totals are set; growth is left to the rate computation.
  EXPECT_EQ(n.Combined.RxInstant + n.Combined.TxInstant + n.Ip46.RxIP4Instant, 0u);
}

// In lo_eth0_eth1 the received total is 1000000 + 30000 = 1030000; the 5000 of lo are listed but
// left out. An interface without traffic is not listed. The two failing trees show the order of
// reading: without snmp6 the IPv4 figures are kept, without netstat all four IP figures stay 0
// although the interfaces are complete.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, NetworkTree,
    testing::Values(
        // Loopback listed but not combined; eth0 gives the address.
        TreeCase{"lo_eth0_eth1",
                 false,
                 {{"lo", 5000, 5000}, {"eth0", 1000000, 200000}, {"eth1", 30000, 4000}},
                 {"combined", 1030000, 204000},
                 "52:54:00:12:34:56",
                 {kIp4Rx, kIp4Tx, 100, 200}},
        // No eth0 address file: the first non-loopback interface gives it, trimmed.
        TreeCase{"lo_ens3",
                 false,
                 {{"lo", 700, 700}, {"ens3", 8000, 9000}},
                 {"combined", 8000, 9000},
                 "fa:16:3e:00:00:01",
                 {kIp4Rx, kIp4Tx, 1, 2}},
        // Long names start the line; idle docker0 is not the candidate; dash, dot and
        // underscore names are not interfaces; lo1 is loopback.
        TreeCase{"kernel_names",
                 false,
                 {{"lo1", 300, 300}, {"ens192", 1000, 2000}, {"enp0s31f6", 30, 40}, {"lo", 10, 10}},
                 {"combined", 1030, 2040},
                 "00:50:56:00:00:c0",
                 {kIp4Rx, kIp4Tx, 5, 6}},
        TreeCase{"no_traffic", false, {}, {"combined", 0, 0}, "", {kIp4Rx, kIp4Tx, 0, 0}},
        // eth0's address file wins even when eth0 carried nothing.
        TreeCase{"eth0_idle",
                 false,
                 {{"eth1", 10, 20}},
                 {"combined", 10, 20},
                 "52:54:00:00:00:e0",
                 {kIp4Rx, kIp4Tx, 100, 200}},
        TreeCase{"missing_snmp6",
                 true,
                 {{"lo", 1, 1}, {"eth0", 10, 20}},
                 {"combined", 10, 20},
                 "52:54:00:00:00:01",
                 {kIp4Rx, kIp4Tx, 0, 0}},
        // snmp6 is not read once netstat failed.
        TreeCase{"missing_netstat",
                 true,
                 {{"eth0", 10, 20}},
                 {"combined", 10, 20},
                 "52:54:00:00:00:02",
                 {0, 0, 0, 0}}),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.dir; });

// net/dev is the one source whose loss leaves no section at all. The error text has to name the
// file, so that a reader of the log can tell which source failed.
TEST(NetworkTreeFailure, MissingNetDevLeavesNoSection) {
  common::Data d;
  common::Error err =
      GetDataNetwork(d, utils::HostFs::Under(testsupport::FixturePath("network/missing_dev")));
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("net/dev"), std::string::npos) << err.text();
  EXPECT_EQ(d.Network, nullptr);
}

// The candidate is the name parseNetDev returns; empty means that no interface qualified.
struct NetDevCase {
  std::string name;
  std::string text;
  std::vector<Iface> listed;
  uint64_t combinedRx, combinedTx;
  std::string candidate;
};

// Counting the name with its colon as field 1, received bytes are field 2 and sent bytes field 10,
// so a line needs ten fields. In "eth0:5" name and number form one field and the line is dropped.
// Loopback is recognised by a name starting with "lo": "local" is listed but neither summed nor a
// candidate, while "lan0" counts as an ordinary interface.
TEST(ParseNetDev, Lines) {
  const std::vector<NetDevCase> cases = {
      {"tab before name",
       "\teth2: 5 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n",
       {{"eth2", 5, 7}},
       5,
       7,
       "eth2"},
      {"no blank after colon", "  eth0:5 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n", {}, 0, 0, ""},
      {"fewer than ten fields", "  eth0: 5 0 0 0 0 0 0 7\n", {}, 0, 0, ""},
      {"ten fields are enough", "  eth0: 5 0 0 0 0 0 0 0 7\n", {{"eth0", 5, 7}}, 5, 7, "eth0"},
      {"only transmitted",
       "  eth0: 0 0 0 0 0 0 0 0 9 0 0 0 0 0 0 0\n",
       {{"eth0", 0, 9}},
       0,
       9,
       "eth0"},
      {"column not a number reads 0",
       "  eth0: 12x 0 0 0 0 0 0 0 9 0 0 0 0 0 0 0\n",
       {{"eth0", 0, 9}},
       0,
       9,
       "eth0"},
      {"column beyond 64 bits reads max",
       "  eth0: 99999999999999999999 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n",
       {{"eth0", UINT64_MAX, 1}},
       UINT64_MAX,
       1,
       "eth0"},
      {"name with non-ASCII byte",
       "  eth\xc3\xa9: 5 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n",
       {},
       0,
       0,
       ""},
      {"loopback-like name never the candidate",
       "  local: 5 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n",
       {{"local", 5, 7}},
       0,
       0,
       ""},
      {"candidate is the first non-loopback",
       "  lo: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n  wan0: 2 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n"
       "  lan0: 3 0 0 0 0 0 0 0 3 0 0 0 0 0 0 0",
       {{"lo", 1, 1}, {"wan0", 2, 2}, {"lan0", 3, 3}},
       5,
       5,
       "wan0"},
      {"empty text", "", {}, 0, 0, ""},
  };
  for (const NetDevCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new section for each case keeps the interfaces and totals of one case out of the next.
    common::DataNetwork net;
    // The returned name is the interface whose address is used when eth0 has no address file.
    std::string candidate = parseNetDev(c.text, net);
    EXPECT_EQ(interfaces(net), c.listed);
    EXPECT_EQ(net.Combined.RxCumulative, c.combinedRx);
    EXPECT_EQ(net.Combined.TxCumulative, c.combinedTx);
    EXPECT_EQ(candidate, c.candidate);
  }
}

// Holds the text of both sources, so that one table serves both parsers. An empty text stands for
// a source that contributes nothing.
struct IpCase {
  std::string name;
  std::string netstat;
  std::string snmp6;
  uint64_t ip4Rx, ip4Tx, ip6Rx, ip6Tx;
};

// In a netstat line, InOctets and OutOctets are fields 8 and 9, counting "IpExt:" as field 1. The
// heading starts with the same word; its column names give zeros, and the values line after it
// overwrites them. A line with eight fields is skipped and leaves 500 and 600 in place. In snmp6
// the key must match as a whole, but a leading blank, a tab and a carriage return do no harm.
TEST(ParseIpCounters, Lines) {
  const std::string heading =
      "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts "
      "InOctets OutOctets InMcastOctets\n";
  const std::vector<IpCase> cases = {
      {"heading then values", heading + "IpExt: 0 0 1 2 3 4 500 600 7\n", "", 500, 600, 0, 0},
      {"heading alone reads zeros", heading, "", 0, 0, 0, 0},
      {"eight fields skipped", heading + "IpExt: 0 0 1 2 3 4 500 600 7\nIpExt: 1 2 3 4 5 6 7\n", "",
       500, 600, 0, 0},
      {"nine fields enough", "IpExt: 1 2 3 4 5 6 70 80\n", "", 70, 80, 0, 0},
      {"IpExt not at line start", " IpExt: 1 2 3 4 5 6 70 80\n", "", 0, 0, 0, 0},
      {"Ip6 totals, multicast and broadcast ignored", "",
       "Ip6InOctets 100\nIp6OutOctets 200\nIp6InMcastOctets 300\nIp6OutBcastOctets 400\n", 0, 0,
       100, 200},
      {"Ip6 line without value", "", "Ip6InOctets 100\nIp6OutOctets\nIp6InOctets\n", 0, 0, 100, 0},
      {"Ip6 value not a number", "", "Ip6InOctets -1\nIp6OutOctets 2\n", 0, 0, 0, 2},
      {"later Ip6 line overwrites", "", "Ip6InOctets 1\nIp6InOctets 9\n", 0, 0, 9, 0},
      {"Octets must be the whole key", "", "Ip6InOctetsX 5\n Ip6OutOctets\t6\r\n", 0, 0, 0, 6},
  };
  for (const IpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both parsers fill the same object, one the IPv4 half and the other the IPv6 half. Checking
    // all four figures also shows that neither writes into the other's half.
    common::DataNetworkIp46 ip;
    parseNetstat(c.netstat, ip);
    parseSnmp6(c.snmp6, ip);
    EXPECT_EQ(ip.RxIP4Cumulative, c.ip4Rx);
    EXPECT_EQ(ip.TxIP4Cumulative, c.ip4Tx);
    EXPECT_EQ(ip.RxIP6Cumulative, c.ip6Rx);
    EXPECT_EQ(ip.TxIP6Cumulative, c.ip6Tx);
  }
}

}  // namespace
}  // namespace data
