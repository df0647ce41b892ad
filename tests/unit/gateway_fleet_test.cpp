/*
 * Tests of the fleet, which turns the samples that nodes upload into labelled time series, mostly
 * with fixed times and counts so that expected totals can be worked out by hand. An upload goes
 * through Prepare, which computes the series, and then Commit or Abandon; Apply is the short form
 * that returns the samples. State is kept per node: running counter totals, the clock mark, the
 * agent's run and sequence, and the series last written. Expire drops idle nodes, WriteExposition
 * prints the latest series, and StateRecord and Restore carry the state into another fleet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/data.h"
#include "gateway/fleet.h"
#include "gateway/mapping.h"
#include "tests/support/golden_sample.h"
#include "tests/support/test_support.h"

namespace gateway {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The arrival time handed to the fleet, against which idle time is measured. It is unrelated to a
// sample's own WhenSeconds, which is wall-clock time and ends up in timestampMs. The tests move
// time by adding seconds to this value instead of reading a clock.
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1000);

// A series as one string, name{labels} with labels in their (sorted) order.
std::string Id(const Sample& s) {
  // The node and gateway labels stay in this id, so ids of different nodes never meet. Each label
  // ends in a comma, the last one too, as in sorvane_x{gateway=gw,node=n,}; expected ids must be
  // spelled the same way.
  std::string id = s.name + "{";
  for (const Label& l : s.labels) id += l.name + "=" + l.value + ",";
  return id + "}";
}

// name{labels other than node and gateway} → value.
std::map<std::string, double> Values(const std::vector<Sample>& samples) {
  // With node and gateway left out, the result is only meaningful for samples of one node. Callers
  // often read it with operator[], which yields 0 for a series that was not written, so absence is
  // tested with count instead.
  std::map<std::string, double> out;
  for (const Sample& s : samples) {
    std::string id = s.name + "{";
    for (const Label& l : s.labels) {
      if (l.name != "node" && l.name != "gateway") id += l.name + "=" + l.value + ",";
    }
    id += "}";
    // emplace refuses an id it already holds, so a series written twice in one update fails here
    // in each test that uses this helper.
    EXPECT_TRUE(out.emplace(id, s.value).second) << "twice: " << id;
  }
  return out;
}

// Returned by value, so each caller may change its sample without touching another's. The figures
// in the expected values below come from it: for example 301 user ticks on CPU 0 and 403 bytes
// read from sda1.
common::Data Golden() { return testsupport::GoldenSample(); }

// Builds a process group of one process. CPU is given in ticks, so it becomes seconds only through
// the sample's TicksPerSecond. Since Count is 1, a process total summed over several such groups
// equals the number of groups.
std::unique_ptr<common::DataProcess> Group(const std::string& name, const std::string& user,
                                           uint64_t cpu, uint64_t rss = 0, uint64_t read = 0) {
  auto p = std::make_unique<common::DataProcess>();
  p->Name = name;
  p->User = user;
  p->Count = 1;
  p->CPUInstant = cpu;
  p->RSS = rss;
  p->IOReadBytesInstant = read;
  return p;
}

// Checks the golden sample three ways: the form of every sample, the values of a chosen set of
// series, and the family table against both the README and the series written.
TEST(Fleet, GoldenSampleMapsOntoTheContractSeries) {
  // The three options are the gateway label, the number of process groups that get series of their
  // own, and the idle time after which Expire drops a node. With 100 groups allowed, nothing here
  // is folded into _other.
  Fleet fleet(FleetOptions{"gw-1", 100, seconds(3600)});
  std::vector<Sample> out = fleet.Apply("node-1", Golden(), kT0);
  ASSERT_FALSE(out.empty());
  std::set<std::string> families;
  for (const Sample& s : out) {
    families.insert(s.name);
    // The stamp is the sample's own time in milliseconds, 1700000000 s times 1000, not the arrival
    // time kT0.
    EXPECT_EQ(s.timestampMs, 1700000000000);
    EXPECT_TRUE(std::is_sorted(s.labels.begin(), s.labels.end(),
                               [](const Label& a, const Label& b) { return a.name < b.name; }))
        << Id(s);
    // A right node label and a right gateway label add one each, while a wrong value adds nothing.
    // A sum of 2 therefore shows that both are there with the expected values.
    int tags = 0;
    for (const Label& l : s.labels) {
      if (l.name == "node") tags += l.value == "node-1";
      if (l.name == "gateway") tags += l.value == "gw-1";
      // Prometheus reserves __name__ for the metric name, which is carried in Sample::name; as a
      // label too it would state the name twice.
      EXPECT_NE(l.name, "__name__");
    }
    EXPECT_EQ(tags, 2) << Id(s);
  }
  std::map<std::string, double> v = Values(out);
  // CPU series are in seconds: 301 ticks at 100 a second give 3.01. The resident bytes of app are
  // the largest uint64_t, which a double rounds to 2^64, so that line checks the top of the range
  // only as closely as a double can hold it.
  const std::map<std::string, double> want = {
      {"sorvane_last_sample_timestamp_seconds{}", 1700000000},
      {"sorvane_uptime_seconds{}", 1234567},
      {"sorvane_node_info{cpu_model=Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz,"
       "kernel=Linux 6.1.0-18-amd64,mac=52:54:00:ab:cd:ef,os=Debian GNU/Linux,"
       "os_version=12 (bookworm),}",
       1},
      {"sorvane_cpu_seconds_total{cpu=0,mode=user,}", 3.01},
      {"sorvane_cpu_seconds_total{cpu=1,mode=iowait,}", 3.13},
      {"sorvane_load1{}", 0.07},
      {"sorvane_memory_used_bytes{}", 201},
      {"sorvane_memory_cache_bytes{}", 204},
      {"sorvane_swap_free_bytes{}", 206},
      {"sorvane_memory_size_bytes{}", 601},
      {"sorvane_network_receive_bytes_total{interface=eth0,}", 103},
      {"sorvane_network_transmit_bytes_total{interface=enp1s0,}", 106},
      {"sorvane_network_ip_transmit_bytes_total{ip_version=6,}", 110},
      {"sorvane_filesystem_size_bytes{device=sda1,mountpoint=/,}", 406},
      {"sorvane_filesystem_files_free{device=sda1,mountpoint=/,}", 407},
      {"sorvane_swap_device_size_bytes{device=sdb2,}", 416},
      {"sorvane_swap_device_free_bytes{device=sdb2,}", 415},
      {"sorvane_disk_read_bytes_total{device=sda1,}", 403},
      {"sorvane_disk_writes_completed_total{device=sdb2,}", 412},
      {"sorvane_process_group_processes{name=app,user=app-user,}", 3},
      {"sorvane_process_group_resident_bytes{name=app,user=app-user,}", 18446744073709551615.0},
      {"sorvane_process_group_cpu_seconds_total{name=run,user=nobody,}", 5.23},
      {"sorvane_process_group_read_bytes_total{name=odd,user=root,}", 536},
      {"sorvane_process_group_written_bytes_total{name=systemd,user=root,}", 507},
      {"sorvane_listening_socket_info{address=::,name=sshd,port=22,type=tcp6,user=root,}", 1},
      {"sorvane_listening_socket_info{address=,name=dnsmasq,port=65535,type=udp,user=nobody,}", 1},
      {"sorvane_connections{name=nginx,user=www-data,}", 12},
      {"sorvane_apache_info{version=Apache/2.4.57 (Debian),}", 1},
      {"sorvane_apache_sent_bytes_total{}", 702},
      {"sorvane_apache_workers{state=writing,}", 705},
      {"sorvane_nginx_connections_handled_total{}", 713},
      {"sorvane_nginx_connections_active{}", 714},
      {"sorvane_nginx_connections{state=waiting,}", 715},
      {"sorvane_mysql_status_total{variable=Questions,}", 721},
      {"sorvane_mysql_info{version=10.11.6-MariaDB-0+deb12u1,}", 1},
      {"sorvane_postgresql_index_scan_rows_total{}", 734},
      {"sorvane_postgresql_rows_deleted_total{}", 738},
  };
  for (const auto& [id, value] : want) {
    auto it = v.find(id);
    // The fatal form is needed, because the next line reads through the iterator, and that is
    // undefined at end().
    ASSERT_NE(it, v.end()) << id;
    EXPECT_DOUBLE_EQ(it->second, value) << id;
  }
  // Swap is no file system; combined figures are not written.
  EXPECT_EQ(v.count("sorvane_filesystem_size_bytes{device=sdb2,mountpoint=swap-sdb2,}"), 0u);
  for (const auto& [id, value] : v) {
    EXPECT_EQ(id.find("combined"), std::string::npos) << id;
    EXPECT_NE(value, 321) << id;  // the combined CPU's user ticks
  }
  // Every family the mapping can write is in the README's table, and every family appears in
  // the golden sample's series.
  const std::string readme = testsupport::ReadFile(std::string(SORVANE_SOURCE_DIR) + "/README.md");
  // MySQL's rows sent as read are not in it: the next test has them.
  const std::set<std::string_view> notInGolden = {
      "sorvane_mysql_status", "sorvane_mysql_slow_queries_total",
      "sorvane_mysql_aborted_connects_total", "sorvane_mysql_aborted_clients_total"};
  for (const Family& f : Families()) {
    // The backquotes are part of the search, so a family cannot pass merely as the prefix of a
    // longer one: sorvane_mysql_status is also the start of sorvane_mysql_status_total.
    EXPECT_NE(readme.find("`" + std::string(f.name)), std::string::npos) << f.name;
    if (!notInGolden.contains(f.name)) {
      EXPECT_EQ(families.count(std::string(f.name)), 1u) << f.name;
    }
  }
}

// The server's own counters the agent sends as read are written as they come, typed counter,
// never added up; Max_used_connections stays a gauge; MariaDB's spelling (Aborted_clients) is
// growth like any other row.
TEST(Fleet, MysqlRowsSentAsReadAreTheServersCountersAsTheyCome) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  auto sample = [](uint64_t slow, uint64_t abortedLower) {
    common::Data d = Golden();
    // Replaces all of the golden sample's MySQL rows. Aborted_Clients and Aborted_clients differ
    // only in the case of one letter, yet are separate rows that are treated differently, so the
    // lookup of names must respect case.
    d.AppMysql->Instant = {{"Slow_queries", slow},
                           {"Aborted_Connects", 40},
                           {"Aborted_Clients", 50},
                           {"Max_used_connections", 7},
                           {"Aborted_clients", abortedLower}};
    return d;
  };
  fleet.Apply("n", sample(10, 3), kT0);
  // Two uploads tell the rules apart. Slow_queries goes from 10 to 12 and must read 12, not 22,
  // because it is already a total. Aborted_clients sends 3 and then 4, which are growths, and must
  // read 7.
  std::map<std::string, double> v = Values(fleet.Apply("n", sample(12, 4), kT0 + seconds(60)));
  EXPECT_EQ(v["sorvane_mysql_slow_queries_total{}"], 12);
  EXPECT_EQ(v["sorvane_mysql_aborted_connects_total{}"], 40);
  EXPECT_EQ(v["sorvane_mysql_aborted_clients_total{}"], 50);
  EXPECT_EQ(v["sorvane_mysql_status{variable=Max_used_connections,}"], 7);
  EXPECT_EQ(v["sorvane_mysql_status_total{variable=Aborted_clients,}"], 7);
  // A row with a family of its own must not also appear under the two general families, or the
  // same count would be published twice.
  EXPECT_EQ(v.count("sorvane_mysql_status{variable=Slow_queries,}"), 0u);
  EXPECT_EQ(v.count("sorvane_mysql_status_total{variable=Slow_queries,}"), 0u);

  std::string text;
  fleet.WriteExposition(text);
  for (std::string_view name :
       {"sorvane_mysql_slow_queries_total", "sorvane_mysql_aborted_connects_total",
        "sorvane_mysql_aborted_clients_total"}) {
    // The leading "# TYPE " and the trailing newline pin down the whole line, so a longer family
    // name or another type does not match.
    EXPECT_NE(text.find("# TYPE " + std::string(name) + " counter\n"), std::string::npos) << name;
  }
  EXPECT_NE(text.find("# TYPE sorvane_mysql_status gauge\n"), std::string::npos);
}

// Sends two samples in a row with chosen fields changed. Counter fields carry the growth since the
// agent's last sample and are added up, while gauge fields carry a level and are replaced.
TEST(Fleet, CountersAddEveryGrowthFromZeroAndGaugesTakeTheLatest) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  common::Data a = Golden();
  std::map<std::string, double> first = Values(fleet.Apply("n", a, kT0));
  common::Data b = Golden();
  // Each change is small next to the golden value, so adding and replacing give clearly different
  // results: user time becomes 301 + 7 = 308 ticks, or 3.08 s, where replacing would give 0.07.
  b.Cpu->CpuList[0]->UserInstant = 7;
  // A growth of zero must leave the total at 103; the series is still written.
  b.Network->Interface[0]->RxInstant = 0;
  b.Memory->RealUsed = 999;
  b.Processes[0]->CPUInstant = 1;
  b.AppMysql->Instant["Questions"] = 4;
  b.WhenSeconds += 60;
  std::vector<Sample> out = fleet.Apply("n", b, kT0 + seconds(60));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].timestampMs, 1700000060000);
  std::map<std::string, double> second = Values(out);
  EXPECT_DOUBLE_EQ(second["sorvane_cpu_seconds_total{cpu=0,mode=user,}"], (301 + 7) / 100.0);
  EXPECT_DOUBLE_EQ(second["sorvane_network_receive_bytes_total{interface=eth0,}"], 103);
  EXPECT_DOUBLE_EQ(second["sorvane_memory_used_bytes{}"], 999);
  EXPECT_DOUBLE_EQ(second["sorvane_process_group_cpu_seconds_total{name=systemd,user=root,}"],
                   (503 + 1) / 100.0);
  EXPECT_DOUBLE_EQ(second["sorvane_mysql_status_total{variable=Questions,}"], 725);
  // The uptime was not changed between the samples, so a gauge stays as it was, where a counter
  // would have doubled.
  EXPECT_DOUBLE_EQ(second["sorvane_uptime_seconds{}"], first["sorvane_uptime_seconds{}"]);

  // Another node starts from zero, untouched by the first.
  std::map<std::string, double> other = Values(fleet.Apply("m", b, kT0));
  // Node m sees only the second sample, so its total is 7 ticks, or 0.07 s. Had it shared node n's
  // totals, the value would be higher.
  EXPECT_DOUBLE_EQ(other["sorvane_cpu_seconds_total{cpu=0,mode=user,}"], 0.07);
  EXPECT_EQ(fleet.NodeCount(), 2u);
}

TEST(Fleet, CpuTimeStaysExactOverManySamples) {
  // 0.01 s added a thousand times is not 10 in floating point; whole ticks divided once are.
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  // A sample with nothing but a tick rate and one CPU; the parts left unset are simply not mapped.
  common::Data d;
  d.TicksPerSecond = 100;
  d.Cpu = std::make_unique<common::DataCpu>();
  d.Cpu->CpuList.push_back(std::make_unique<common::DataCpuItem>());
  d.Cpu->CpuList[0]->UserInstant = 1;
  std::map<std::string, double> v;
  for (int i = 0; i < 1000; ++i) v = Values(fleet.Apply("n", d, kT0));
  // Compared with EXPECT_EQ on purpose: 1000 whole ticks divided once by 100 are exactly 10.0, and
  // a total kept in seconds would fail by its rounding errors.
  EXPECT_EQ(v["sorvane_cpu_seconds_total{cpu=0,mode=user,}"], 10.0);

  // Without a tick rate there is no CPU time to tell, and nothing else suffers.
  d.TicksPerSecond = 0;
  v = Values(fleet.Apply("n", d, kT0));
  EXPECT_EQ(v.count("sorvane_cpu_seconds_total{cpu=0,mode=user,}"), 0u);
  // The load comes from the same sample but needs no tick rate, so it shows that only the
  // time-based series drop out.
  EXPECT_EQ(v.count("sorvane_load1{}"), 1u);
}

// Gives one sample several entries that map to the same labels. Values would fail on a series
// written twice, so the entries must be merged: counters by sum, 10 + 20 = 30, and gauges by the
// last entry, 200.
TEST(Fleet, EntriesOfOneSeriesInOneSampleSumCountersAndKeepTheLastGauge) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  common::Data d;
  d.Disk = std::make_unique<common::DataDisk>();
  d.Disk->DiskList.emplace();
  for (uint64_t i = 1; i <= 2; ++i) {
    auto item = std::make_unique<common::DataDiskItem>();
    item->Name = "sda1";
    item->Path = "/";  // mounted twice at the same place: one series
    item->ReadBytesInstant = 10 * i;
    item->BytesFree = 100 * i;
    d.Disk->DiskList->push_back(std::move(item));
  }
  d.Processes.push_back(Group("sh", "root", 3, 50));
  d.Processes.push_back(Group("sh", "root", 4, 60));
  std::map<std::string, double> v = Values(fleet.Apply("n", d, kT0));
  EXPECT_EQ(v["sorvane_disk_read_bytes_total{device=sda1,}"], 30);
  EXPECT_EQ(v["sorvane_filesystem_free_bytes{device=sda1,mountpoint=/,}"], 200);
  EXPECT_EQ(v["sorvane_process_group_resident_bytes{name=sh,user=root,}"], 60);
  // Without a tick rate the seconds cannot be worked out, so the series is left out, but its ticks
  // are still counted, as the next upload shows.
  EXPECT_EQ(v.count("sorvane_process_group_cpu_seconds_total{name=sh,user=root,}"), 0u)
      << "no tick rate in this sample";
  d.TicksPerSecond = 1;
  v = Values(fleet.Apply("n", d, kT0));
  // Each upload brings 3 + 4 = 7 ticks. The first upload's 7 were kept although they could not be
  // written, so at one tick a second the total is 14, not 7.
  EXPECT_EQ(v["sorvane_process_group_cpu_seconds_total{name=sh,user=root,}"], 14);
}

// With room for two groups, a (10 ticks) and b (5 ticks) win by CPU. The other two are summed into
// _other with an empty user: CPU 1 + 1 = 2, memory 10 + 20 = 30, one process each and one byte
// read each.
TEST(Fleet, OnlyTheTopGroupsGetSeriesTheRestIsOther) {
  Fleet fleet(FleetOptions{"gw", 2, seconds(3600)});
  common::Data d;
  d.TicksPerSecond = 1;
  d.Processes.push_back(Group("c", "u", 1, 10, 1));
  d.Processes.push_back(Group("a", "u", 10, 1, 1));
  d.Processes.push_back(Group("d", "u", 1, 20, 1));  // ties on CPU: more memory ranks first
  d.Processes.push_back(Group("b", "u", 5, 1, 1));
  std::map<std::string, double> v = Values(fleet.Apply("n", d, kT0));
  EXPECT_EQ(v["sorvane_process_group_cpu_seconds_total{name=a,user=u,}"], 10);
  EXPECT_EQ(v["sorvane_process_group_cpu_seconds_total{name=b,user=u,}"], 5);
  EXPECT_EQ(v.count("sorvane_process_group_cpu_seconds_total{name=c,user=u,}"), 0u);
  EXPECT_EQ(v["sorvane_process_group_cpu_seconds_total{name=_other,user=,}"], 2);
  EXPECT_EQ(v["sorvane_process_group_resident_bytes{name=_other,user=,}"], 30);
  EXPECT_EQ(v["sorvane_process_group_processes{name=_other,user=,}"], 2);
  EXPECT_EQ(v["sorvane_process_group_read_bytes_total{name=_other,user=,}"], 2);
  size_t groups = 0;
  for (const auto& [id, value] : v) {
    // rfind with position 0 can only match at the start, so this is a prefix test. The brace keeps
    // longer family names out.
    groups += id.rfind("sorvane_process_group_processes{", 0) == 0;
  }
  // The two top groups and _other.
  EXPECT_EQ(groups, 3u);
}

// Groups move in and out of the top N at random; no counter ever goes down, and every growth
// sent lands in exactly one series.
TEST(Fleet, GroupCountersStayMonotonicAsGroupsMoveInAndOutOfTheTop) {
  Fleet fleet(FleetOptions{"gw", 3, seconds(3600)});
  // The seed is fixed and the standard defines this engine's output exactly, so each run sees the
  // same groups and a failure can be repeated.
  std::mt19937_64 rng(7);
  std::map<std::string, double> last;  // every counter series ever written, latest value
  uint64_t sent = 0;
  for (int round = 0; round < 200; ++round) {
    common::Data d;
    d.TicksPerSecond = 1;
    for (int g = 0; g < 8; ++g) {
      // About one group in four is absent in a round, so groups vanish as well as lose their rank.
      // Its growth is not drawn either, so sent holds only what was really uploaded.
      if (rng() % 4 == 0) continue;  // the group is gone this time
      uint64_t cpu = rng() % 50;
      sent += cpu;
      d.Processes.push_back(Group("g" + std::to_string(g), "u", cpu, rng() % 100));
    }
    for (const Sample& s : fleet.Apply("n", d, kT0)) {
      if (s.name != "sorvane_process_group_cpu_seconds_total") continue;
      // emplace leaves an existing entry alone and returns it, so the value from the last time
      // this series was written can be compared before it is replaced. A group back in the top
      // after some rounds must go on from its old total, not from zero.
      auto [it, fresh] = last.emplace(Id(s), s.value);
      if (!fresh) {
        EXPECT_GE(s.value, it->second) << Id(s) << " in round " << round;
        it->second = s.value;
      }
    }
  }
  double total = 0;
  for (const auto& [id, value] : last) total += value;
  // Equality works in both directions: growth lost when a group changes place makes the sum too
  // small, and growth counted both for the group and for _other makes it too large. All figures
  // are small whole numbers, which a double holds exactly.
  EXPECT_EQ(total, static_cast<double>(sent));
  // Three top groups and _other make four series, so a fifth appears only if the set of top groups
  // has changed at least once. Without that the test would prove nothing.
  EXPECT_GT(last.size(), 4u) << "the top changed hands";
}

TEST(Fleet, EachSeriesKeepsItsOwnTotalWhateverOrderItsEntriesComeIn) {
  // The ids of a node's last upload are tried first, in its order: a series that moved, went or
  // came must still add to its own total, never to the one that held its place last time.
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  // The growths are powers of ten, so a wrong total shows whose growth went astray. After abc and
  // cab, for example, c must stand at 200; a 101 would mean that it had taken one of a's.
  const std::map<std::string, uint64_t> growth = {{"a", 1}, {"b", 10}, {"c", 100}, {"d", 1000}};
  std::map<std::string, uint64_t> want;
  // The orders cover a rotation, entries that leave and come back, a new entry at the front, an
  // exact repeat and a lone entry.
  for (const std::string order : {"abc", "cab", "bd", "dacb", "dacb", "a", "bcda"}) {
    common::Data d;
    d.Network = std::make_unique<common::DataNetwork>();
    for (char name : order) {
      auto i = std::make_unique<common::DataNetworkItem>();
      i->Name = std::string(1, name);
      i->RxInstant = growth.at(i->Name);
      want[i->Name] += i->RxInstant;
      d.Network->Interface.push_back(std::move(i));
    }
    std::map<std::string, double> got = Values(fleet.Apply("n", d, kT0));
    // Only the interfaces in this upload are looked up; one that is absent writes no live series
    // now, but its total in want must still hold when it returns.
    for (char name : order) {
      const std::string series =
          "sorvane_network_receive_bytes_total{interface=" + std::string(1, name) + ",}";
      EXPECT_EQ(got[series], static_cast<double>(want[std::string(1, name)]))
          << series << " after " << order;
    }
  }
}

// Label values must be valid UTF-8 in Prometheus, but names from a node can hold any bytes. Each
// bad byte becomes U+FFFD, written EF BF BD, in the node, the gateway and the process labels
// alike.
TEST(Fleet, LabelValuesAreValidUtf8) {
  Fleet fleet(FleetOptions{"gw\xff", 100, seconds(3600)});
  common::Data d;
  // The byte C3 opens a two-byte character, but the bracket after it cannot continue one. Only C3
  // is replaced and the bracket survives. The quote and the newline are valid UTF-8, so they stay
  // in the label and are escaped only in the text.
  d.Processes.push_back(Group("bad\xc3(", "us\"er\n", 1));
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the d and e after \xff would become part of the escape.
  std::vector<Sample> out = fleet.Apply(
      "no\xff"
      "de",
      d, kT0);
  // The label checks below run only for labels that exist, so this flag proves that the process
  // group was reached at all.
  bool seen = false;
  for (const Sample& s : out) {
    for (const Label& l : s.labels) {
      if (l.name == "node") {
        EXPECT_EQ(l.value,
                  "no\xEF\xBF\xBD"
                  "de");
      }
      if (l.name == "gateway") {
        EXPECT_EQ(l.value, "gw\xEF\xBF\xBD");
      }
      if (l.name == "name") {
        EXPECT_EQ(l.value, "bad\xEF\xBF\xBD(");
        seen = true;
      }
    }
  }
  EXPECT_TRUE(seen);
  std::string text;
  fleet.WriteExposition(text);
  // The sample has no time set, hence the 0 at the end of the line, after the value 1. In the
  // text, gateway and node follow the series' own labels instead of being sorted among them.
  EXPECT_NE(text.find("sorvane_process_group_processes{name=\"bad\xEF\xBF\xBD(\","
                      "user=\"us\\\"er\\n\",gateway=\"gw\xEF\xBF\xBD\",node=\"no\xEF\xBF\xBD"
                      "de\"} 1 0\n"),
            std::string::npos)
      << text;
}

// The node old last uploads at kT0 and new 30 s later, with an idle limit of 60 s. The limit
// itself counts as idle: at 59 s nothing goes, and at exactly 60 s old goes while new, idle for 30
// s, stays.
TEST(Fleet, IdleNodesAreForgottenAndStartAgainFromZero) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(60)});
  common::Data d = Golden();
  fleet.Apply("old", d, kT0);
  fleet.Apply("old", d, kT0);
  fleet.Apply("new", d, kT0 + seconds(30));
  EXPECT_EQ(fleet.Expire(kT0 + seconds(59)), 0u);
  EXPECT_EQ(fleet.Expire(kT0 + seconds(60)), 1u);
  EXPECT_EQ(fleet.NodeCount(), 1u);
  std::string text;
  fleet.WriteExposition(text);
  EXPECT_EQ(text.find("node=\"old\""), std::string::npos);
  EXPECT_NE(text.find("node=\"new\""), std::string::npos);
  std::map<std::string, double> v = Values(fleet.Apply("old", d, kT0 + seconds(61)));
  // Before it was forgotten, the node had taken two samples and stood at 6.02 s. A value of 3.01,
  // one sample's growth, shows that the old total is gone.
  EXPECT_DOUBLE_EQ(v["sorvane_cpu_seconds_total{cpu=0,mode=user,}"], 3.01);
  // By now old has been idle for 139 s and new for 170 s, both over the limit.
  EXPECT_EQ(fleet.Expire(kT0 + seconds(200)), 2u);
  EXPECT_EQ(fleet.NodeCount(), 0u);
}

// Node a uploads before and after b, so the text must show the newest state of each node whatever
// order they arrived in, with no line left over from earlier uploads.
TEST(Fleet, ExpositionHoldsTheLatestSeriesOfEveryNodeInFamilies) {
  Fleet fleet(FleetOptions{"gw", 2, seconds(3600)});
  common::Data d = Golden();
  fleet.Apply("a", d, kT0);
  std::vector<Sample> latestB;
  for (int i = 0; i < 2; ++i) latestB = fleet.Apply("b", d, kT0);
  std::vector<Sample> latestA = fleet.Apply("a", d, kT0);
  std::string text;
  fleet.WriteExposition(text);

  // The lines are exactly the latest samples of both nodes, and each family's lines follow its
  // one HELP line and then its one TYPE line.
  std::multiset<std::string> want;
  for (const auto* samples : {&latestA, &latestB}) {
    for (const Sample& s : *samples) want.insert(s.name);
  }
  std::multiset<std::string> got;
  std::set<std::string> typed;
  std::string current, helped;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("# HELP ", 0) == 0) {
      // The prefix "# HELP " is 7 characters long, and the family name runs from there to the next
      // space.
      helped = line.substr(7, line.find(' ', 7) - 7);
      // The prefix, the name and one space make 8 + helped.size() characters, so a longer line has
      // some help text.
      EXPECT_GT(line.size(), 8 + helped.size()) << "empty help: " << line;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      current = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(helped, current) << "no HELP line just before " << line;
      // A second TYPE line for a family would mean that its lines are split into two groups, which
      // the text format does not allow.
      EXPECT_TRUE(typed.insert(current).second) << "second TYPE line for " << current;
      continue;
    }
    std::string name = line.substr(0, line.find('{'));
    EXPECT_EQ(name, current) << line;
    // The timestamp is the last field of the line. Searching from the end is needed, because label
    // values may contain spaces, as the CPU model does.
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), "1700000000000") << line;
    got.insert(name);
  }
  EXPECT_EQ(got, want);
  // There is one TYPE line for each family in the table, whether or not any node has a series of
  // it.
  EXPECT_EQ(typed.size(), Families().size());
}

// The form of WriteExposition that takes a callback must give the same bytes as the one that fills
// a string, in many pieces, and hold no lock while the callback runs, so that a slow reader cannot
// hold up uploads.
TEST(Fleet, ExpositionInPiecesIsTheSameTextWrittenOutsideTheLocks) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  common::Data d = Golden();
  for (int n = 0; n < 300; ++n) fleet.Apply("node-" + std::to_string(n), d, kT0);
  std::string whole;
  fleet.WriteExposition(whole);
  std::string joined;
  size_t pieces = 0;
  fleet.WriteExposition([&](std::string_view piece) {
    // Taking every shard's lock here would never return were one still held.
    EXPECT_EQ(fleet.NodeCount(), 300u);
    joined += piece;
    ++pieces;
  });
  EXPECT_EQ(joined, whole);
  EXPECT_GT(pieces, 10u) << "a page of " << whole.size() << " bytes in one piece";
}

// Has Prometheus' own checker read the text, so promtool must be on the PATH. Output is compared
// as well as the exit status, so a mere remark about names or help texts fails the test too.
TEST(Fleet, ExpositionPassesPromtool) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  fleet.Apply("node-1", Golden(), kT0);
  fleet.Apply("node-2", Golden(), kT0);
  std::string text;
  fleet.WriteExposition(text);
  testsupport::TempDir dir;
  std::string file = dir.Write("metrics.txt", text);
  // promtool check metrics reads standard input, so a shell is used for the redirection.
  testsupport::RunResult r = testsupport::Run(
      {"/bin/sh", "-c", "promtool check metrics < '" + file + "'"}, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// Four threads upload to one shared node and to one node each. A lost update on the shared node
// would show as a total that is short by a multiple of 403.
TEST(Fleet, ConcurrentUploadsLoseNoGrowth) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread builds its own sample, so the fleet is the only object that the threads share.
      common::Data d = Golden();
      std::string text;
      for (int i = 0; i < kRounds; ++i) {
        // Every thread writes the shared node and one of its own; one also reads the fleet.
        fleet.Apply("shared", d, kT0);
        fleet.Apply("own-" + std::to_string(t), d, kT0);
        if (t == 0 && i % 50 == 0) {
          text.clear();
          fleet.WriteExposition(text);
          // All uploads carry kT0, so at kT0 no node has been idle and nothing is dropped. The
          // call only makes Expire compete with the uploads for the nodes.
          fleet.Expire(kT0);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // One more upload is needed to read the total, hence the + 1: 4 × 300 + 1 = 1201 samples of 403
  // bytes.
  std::map<std::string, double> v = Values(fleet.Apply("shared", Golden(), kT0));
  EXPECT_DOUBLE_EQ(v["sorvane_disk_read_bytes_total{device=sda1,}"],
                   403.0 * (kThreads * kRounds + 1));
  // Four nodes of the threads' own and the shared one.
  EXPECT_EQ(fleet.NodeCount(), kThreads + 1u);
}

TEST(Fleet, ASampleOfMoreSeriesThanTheNodeBoundIsRefusedWhole) {
  // Two series an interface; the golden sample alone maps to a few dozen.
  auto withInterfaces = [](size_t n, bool twice) {
    common::Data d = Golden();
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; k < (twice ? 2 : 1); ++k) {
        auto item = std::make_unique<common::DataNetworkItem>();
        item->Name = "veth" + std::to_string(i);
        d.Network->Interface.push_back(std::move(item));
      }
    }
    return d;
  };
  // The number of series of the plain golden sample is measured on a throwaway fleet instead of
  // being written down, so the test holds when the sample or the mapping grows.
  const size_t base = Fleet(FleetOptions{"gw", 100, seconds(3600)})
                          .Apply("probe", withInterfaces(0, false), kT0)
                          .size();
  const size_t bound = base + 2 * 100;
  FleetOptions options{"gw", 100, seconds(3600)};
  options.maxSeriesPerNode = bound;
  Fleet fleet(options);
  // An error that tests false means the sample is accepted. A hundred interfaces at two series
  // each reach the bound exactly, so the bound itself is still allowed.
  EXPECT_FALSE(fleet.CheckSeriesBound(withInterfaces(100, false)));
  // Entries of one series are one series.
  EXPECT_FALSE(fleet.CheckSeriesBound(withInterfaces(100, true)));
  // One interface more brings two series, so the message must name bound + 2.
  common::Error e = fleet.CheckSeriesBound(withInterfaces(101, false));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "the sample maps to " + std::to_string(bound + 2) +
                          " series, more than --max-series-per-node " + std::to_string(bound));
  EXPECT_EQ(fleet.NodeCount(), 0u) << "checking changes nothing";
}

// Every series key is kept while its node is tracked, so label values are bounded in total too: a
// sample whose labels run long is refused whole, and one far past the bound is only counted.
TEST(Fleet, ASampleWhoseLabelValuesTakeTooMuchIsRefusedWhole) {
  auto withInterfaces = [](size_t n, size_t length) {
    common::Data d = Golden();
    for (size_t i = 0; i < n; ++i) {
      auto item = std::make_unique<common::DataNetworkItem>();
      // The number comes first and is padded with i up to the wanted length, which keeps the names
      // distinct. The length must be at least the number of digits, since the subtraction is
      // unsigned and would wrap.
      item->Name = std::to_string(i) + std::string(length - std::to_string(i).size(), 'i');
      d.Network->Interface.push_back(std::move(item));
    }
    return d;
  };
  // An agent's sample averages far below the bound.
  Emitter golden;
  MapSample(Golden(), 100, golden);
  // The golden sample must stay under half of the allowance, so that ordinary samples keep clear
  // of the limit.
  EXPECT_LT(golden.labelBytes(), golden.added() * kLabelBytesPerSeries / 2)
      << golden.labelBytes() << " bytes in " << golden.added() << " series";
  const size_t goldenBytes = golden.labelBytes();

  FleetOptions options{"gw", 100, seconds(3600)};
  // High enough that no sample here comes near the bound on series: the largest has 2000
  // interfaces, or 4000 series, beyond the golden ones. The refusals can then only come from the
  // label bytes.
  options.maxSeriesPerNode = 10000;
  Fleet fleet(options);
  const size_t maxBytes = 10000 * kLabelBytesPerSeries;
  const std::string bound = " bytes of label values, more than " + std::to_string(maxBytes) +
                            " (64 a series of --max-series-per-node)";
  size_t series = 0;
  // Each interface has two series that both carry its name, so 300 names of 1000 bytes come to
  // 600000 bytes, under the 640000 allowed. The second argument receives the number of series.
  EXPECT_FALSE(fleet.CheckSeriesBound(withInterfaces(300, 1000), &series));
  EXPECT_EQ(series, golden.added() + 600);
  // 320 × 2 × 1000 is 640000 bytes, exactly the allowance, so it is the golden sample's own label
  // bytes that carry the total over it.
  common::Error e = fleet.CheckSeriesBound(withInterfaces(320, 1000));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "the sample's series carry " + std::to_string(goldenBytes + 640000) + bound);
  // Past what is held, counted as sent.
  e = fleet.CheckSeriesBound(withInterfaces(2000, 4000));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(),
            "the sample's series carry " + std::to_string(goldenBytes + 16000000) + bound);
  EXPECT_EQ(fleet.NodeCount(), 0u) << "checking changes nothing";
}

// The clock rule in the fleet: a day ahead is written at its arrival and shows as skew; a step back
// is dropped but its growth is kept for the next sample; only samples taken move the mark.
TEST(Fleet, UploadsFollowTheClockRuleAndTheSkewIsASeries) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  common::Data d = Golden();
  const int64_t arrival = d.WhenSeconds * 1000;
  const std::string disk = "sorvane_disk_read_bytes_total{device=sda1,}";
  // Sends the node's time and the gateway's arrival time separately, so a test step can set any
  // distance between them. The update is committed even when it is out of order, because its
  // growth has to be kept.
  auto upload = [&](int64_t when_s, int64_t arrivalMs) {
    d.WhenSeconds = when_s;
    FleetUpdate u = fleet.Prepare("n", d, kT0, arrivalMs);
    fleet.Commit(u);
    return u;
  };
  // Gives the skew line as a scraper would see it, or an empty string if there is none.
  auto skewLine = [&] {
    std::string text;
    fleet.WriteExposition(text);
    for (const std::string& line : testsupport::SplitLines(text)) {
      if (line.starts_with("sorvane_node_clock_skew_seconds{")) return line;
    }
    return std::string();
  };
  const int64_t t = arrival / 1000;

  // A day ahead: the samples are stamped with the arrival time and the skew series tells the
  // difference, 86400 s. The mark moves to the arrival, not to the claimed time; otherwise the
  // correct sample a minute later would count as out of order.
  FleetUpdate ahead = upload(t + 86400, arrival);
  EXPECT_TRUE(ahead.clock.restamped);
  EXPECT_FALSE(ahead.clock.outOfOrder);
  for (const Sample& s : ahead.samples) EXPECT_EQ(s.timestampMs, arrival) << Id(s);
  std::map<std::string, double> v = Values(ahead.samples);
  EXPECT_EQ(v["sorvane_node_clock_skew_seconds{}"], 86400);
  EXPECT_EQ(skewLine(), "sorvane_node_clock_skew_seconds{gateway=\"gw\",node=\"n\"} 86400 " +
                            std::to_string(arrival));

  // Right again a minute later: taken, at its own time.
  FleetUpdate right = upload(t + 60, arrival + 60'400);
  EXPECT_FALSE(right.clock.restamped);
  EXPECT_FALSE(right.clock.outOfOrder);
  EXPECT_EQ(right.samples.front().timestampMs, (t + 60) * 1000);
  // 0.4 s behind is within the second `when` is cut to: no skew.
  EXPECT_DOUBLE_EQ(Values(right.samples)["sorvane_node_clock_skew_seconds{}"], 0);

  // A step back of 30 s: out of order; its growth waits for the next sample taken.
  FleetUpdate back = upload(t + 30, arrival + 120'000);
  EXPECT_TRUE(back.clock.outOfOrder);
  FleetUpdate next = upload(t + 180, arrival + 180'000);
  EXPECT_FALSE(next.clock.outOfOrder);
  // Two growths at once: the 403 of the sample that was dropped and the 403 of this one.
  EXPECT_DOUBLE_EQ(Values(next.samples)[disk], Values(right.samples)[disk] + 2 * 403);
  EXPECT_EQ(skewLine(), "sorvane_node_clock_skew_seconds{gateway=\"gw\",node=\"n\"} 0 " +
                            std::to_string((t + 180) * 1000));

  // The mark is the last sample taken, t + 180: t + 120 is out of order, though later than the
  // step back.
  EXPECT_TRUE(upload(t + 120, arrival + 240'000).clock.outOfOrder);
}

// A node's sample with the given process groups (name, CPU ticks grown) and interfaces.
common::Data GroupsAndInterfaces(int64_t when,
                                 const std::vector<std::pair<std::string, int>>& groups,
                                 const std::vector<std::string>& interfaces) {
  common::Data d;
  // One tick a second makes ticks and seconds the same number. Each group also gets the same
  // memory, so CPU alone decides the ranking.
  d.TicksPerSecond = 1;
  d.WhenSeconds = when;
  d.Memory = std::make_unique<common::DataMemory>();
  d.Memory->RealUsed = 1;
  for (const auto& [name, cpu] : groups) {
    d.Processes.push_back(Group(name, "u", static_cast<uint64_t>(cpu), 1));
  }
  d.Network = std::make_unique<common::DataNetwork>();
  for (const std::string& name : interfaces) {
    auto i = std::make_unique<common::DataNetworkItem>();
    i->Name = name;
    i->RxInstant = 1;
    d.Network->Interface.push_back(std::move(i));
  }
  return d;
}

// Splits an update's samples into the ids of its live series and of its staleness markers,
// checking the markers come last, stamped as the rest.
std::pair<std::set<std::string>, std::set<std::string>> LiveAndEnded(const FleetUpdate& u) {
  std::set<std::string> live, ended;
  for (size_t i = 0; i < u.samples.size(); ++i) {
    const Sample& s = u.samples[i];
    const bool marker = IsStaleMarker(s.value);
    // The last u.ended samples must be the markers and the others live: with 10 samples and 2
    // ended, indexes 8 and 9. A marker is a NaN, which equals nothing, itself included, so it is
    // recognised by IsStaleMarker and not by comparing values.
    EXPECT_EQ(marker, i >= u.samples.size() - u.ended) << Id(s);
    EXPECT_EQ(s.timestampMs, u.clock.stampMs) << Id(s);
    EXPECT_TRUE((marker ? ended : live).insert(Id(s)).second) << "twice: " << Id(s);
  }
  return {live, ended};
}

TEST(Fleet, ASeriesThatEndsGetsOneStalenessMarkerAtTheNextSamplesTime) {
  using Groups = std::vector<std::pair<std::string, int>>;
  using Names = std::vector<std::string>;
  struct Step {
    const char* what;
    Groups groups;
    Names interfaces;
    Names ending;  // series expected among the markers
  };
  // Each step is the node's next sample. With two top places, b falls out when c reaches 20 ticks,
  // and its series end although b still runs, because it is now counted in _other. In the step
  // where nothing changes, eth1 must not get a second marker.
  const std::vector<Step> steps = {
      {"first", {{"a", 10}, {"b", 5}, {"c", 1}}, {"eth0", "eth1"}, {}},
      {"b leaves the top 2",
       {{"a", 10}, {"b", 1}, {"c", 20}},
       {"eth0", "eth1"},
       {"sorvane_process_group_cpu_seconds_total{gateway=gw,name=b,node=n,user=u,}",
        "sorvane_process_group_processes{gateway=gw,name=b,node=n,user=u,}"}},
      {"eth1 gone",
       {{"a", 10}, {"b", 1}, {"c", 20}},
       {"eth0"},
       {"sorvane_network_receive_bytes_total{gateway=gw,interface=eth1,node=n,}"}},
      {"nothing changes", {{"a", 10}, {"b", 1}, {"c", 20}}, {"eth0"}, {}},
      {"b back, c gone",
       {{"a", 10}, {"b", 30}},
       {"eth0"},
       {"sorvane_process_group_cpu_seconds_total{gateway=gw,name=c,node=n,user=u,}"}},
  };
  Fleet fleet(FleetOptions{"gw", 2, seconds(3600)});
  const int64_t t0 = 1'700'000'000;
  std::set<std::string> before;
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(steps[k].what);
    // The samples are 10 s apart and arrive at their own time, so the clock rule never steps in.
    const int64_t when = t0 + 10 * static_cast<int64_t>(k);
    FleetUpdate u = fleet.Prepare(
        "n", GroupsAndInterfaces(when, steps[k].groups, steps[k].interfaces), kT0, when * 1000);
    fleet.Commit(u);
    auto [live, ended] = LiveAndEnded(u);
    std::set<std::string> gone;
    // set_difference needs both ranges sorted, which std::set provides. The list in the step names
    // only a few of the series that end; this difference is the full set.
    std::set_difference(before.begin(), before.end(), live.begin(), live.end(),
                        std::inserter(gone, gone.end()));
    EXPECT_EQ(ended, gone);  // every series written last time and not now, and only those
    for (const std::string& id : steps[k].ending) EXPECT_EQ(ended.count(id), 1u) << id;
    if (steps[k].ending.empty()) {
      EXPECT_TRUE(ended.empty());
    }
    std::string text;
    fleet.WriteExposition(text);
    // Markers belong in the samples sent on and not in the text, where an ended series simply
    // disappears.
    EXPECT_EQ(text.find("NaN"), std::string::npos) << "a marker on /metrics";
    before = live;
  }
}

// When a node is forgotten, all its series must be ended. Markers take the time of forgetting, but
// if that lies before the node's last point they are stamped one millisecond after that point, so
// they never come out of order.
TEST(Fleet, AForgottenNodesSeriesAllGetMarkersNeverBeforeItsLastPoint) {
  const int64_t t0 = 1'700'000'000;
  // The first time is an hour after the last point and is used as it is. The second is 30 s before
  // it, so the markers must carry 1700000000001 instead.
  for (const int64_t forgotten_at : {t0 * 1000 + 3'600'000, t0 * 1000 - 30'000}) {
    SCOPED_TRACE(forgotten_at);
    Fleet fleet(FleetOptions{"gw", 2, seconds(60)});
    FleetUpdate u =
        fleet.Prepare("gone", GroupsAndInterfaces(t0, {{"a", 1}}, {"eth0"}), kT0, t0 * 1000);
    fleet.Commit(u);
    // This node is only 30 s idle when Expire runs, so it must stay and must not reach the
    // callback.
    fleet.Apply("kept", GroupsAndInterfaces(t0, {{"a", 1}}, {"eth0"}), kT0 + seconds(30));
    std::map<std::string, std::vector<Sample>> got;
    EXPECT_EQ(fleet.Expire(kT0 + seconds(60), forgotten_at,
                           [&](const std::string& node, const std::vector<Sample>& ended) {
                             got[node] = ended;
                           }),
              1u);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got.count("gone"), 1u);
    std::set<std::string> live, ended;
    for (const Sample& s : u.samples) live.insert(Id(s));
    for (const Sample& s : got["gone"]) {
      EXPECT_TRUE(IsStaleMarker(s.value)) << Id(s);
      EXPECT_EQ(s.timestampMs, std::max(forgotten_at, t0 * 1000 + 1)) << Id(s);
      ended.insert(Id(s));
    }
    EXPECT_EQ(ended, live);  // the clock skew series among them
    EXPECT_EQ(ended.count("sorvane_node_clock_skew_seconds{gateway=gw,node=gone,}"), 1u);
  }
}

// Prepare can take over a vector of samples from an earlier upload to reuse its memory. One fleet
// does so and the other does not; fed alike, they must give equal results.
TEST(Fleet, SamplesBuiltInAnotherUploadsMemoryAreTheSame) {
  Fleet plain(FleetOptions{"gw", 100, seconds(3600)});
  Fleet reusing(FleetOptions{"gw", 100, seconds(3600)});
  common::Data d = Golden();
  const int64_t arrival = d.WhenSeconds * 1000;
  // Left over from other uploads: more samples than needed, labels more or fewer and longer.
  std::vector<Sample> spare(500, Sample{std::string(40, 'x'),
                                        {{"a", std::string(100, 'v')},
                                         {"b", "w"},
                                         {"c", "y"},
                                         {"d", "z"},
                                         {"e", "q"},
                                         {"f", "r"},
                                         {"g", "s"}},
                                        99,
                                        42});
  for (int round = 0; round < 2; ++round) {
    d.WhenSeconds += 60;
    FleetUpdate want = plain.Prepare("n", d, kT0, arrival + round);
    plain.Commit(want);
    FleetUpdate got = reusing.Prepare("n", d, kT0, arrival + round, std::move(spare));
    reusing.Commit(got);
    // Surplus samples must be dropped, and the loop below relies on the two sizes being equal.
    ASSERT_EQ(got.samples.size(), want.samples.size());
    for (size_t i = 0; i < want.samples.size(); ++i) {
      EXPECT_EQ(Id(got.samples[i]), Id(want.samples[i]));
      EXPECT_EQ(got.samples[i].value, want.samples[i].value) << Id(want.samples[i]);
      EXPECT_EQ(got.samples[i].timestampMs, want.samples[i].timestampMs);
    }
    // The vector was moved into Prepare, so it is refilled with the samples just produced, and the
    // second round reuses memory in the shape that real uploads leave behind.
    spare = std::move(got.samples);
  }
}

TEST(Fleet, AnAbandonedUploadChangesNothing) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  common::Data d = Golden();
  const int64_t arrival = d.WhenSeconds * 1000;
  const std::string disk = "sorvane_disk_read_bytes_total{device=sda1,}";
  std::string before;
  fleet.Apply("n", d, kT0);
  fleet.WriteExposition(before);
  // One node is known and one is new. For ghost, abandoning must also undo the node itself, which
  // NodeCount checks below.
  for (const char* node : {"n", "ghost"}) {
    d.WhenSeconds += 60;
    FleetUpdate u = fleet.Prepare(node, d, kT0, arrival + 60'000);
    EXPECT_FALSE(u.samples.empty());
    // Abandon also ends the hold that Prepare takes on the node; without it the Apply on n at the
    // end would wait forever.
    fleet.Abandon(u);
  }
  std::string after;
  fleet.WriteExposition(after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(fleet.NodeCount(), 1u);
  // The next upload grows from the totals before the abandoned one.
  EXPECT_DOUBLE_EQ(Values(fleet.Apply("n", d, kT0))[disk], 2 * 403);
}

// Prepare holds its node until Commit or Abandon, so uploads of one node are computed one after
// the other, each from the totals left by the one before.
TEST(Fleet, AnUploadOfANodeWaitsForTheOneBeforeItToCommit) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  common::Data d = Golden();
  const int64_t arrival = d.WhenSeconds * 1000;
  FleetUpdate first = fleet.Prepare("n", d, kT0, arrival);
  // Written by the second thread and read by this one, hence atomic.
  std::atomic<bool> prepared{false};
  std::thread second([&] {
    common::Data later = Golden();
    later.WhenSeconds += 60;
    FleetUpdate u = fleet.Prepare("n", later, kT0, arrival + 60'000);
    prepared = true;
    // 2 × 403 shows that the second upload was computed after the first was committed. Computed
    // side by side, both would have started from zero and given 403.
    EXPECT_DOUBLE_EQ(Values(u.samples)["sorvane_disk_read_bytes_total{device=sda1,}"], 2 * 403);
    fleet.Commit(u);
  });
  // Another node is not held up meanwhile.
  FleetUpdate other = fleet.Prepare("m", d, kT0, arrival);
  fleet.Commit(other);
  // Gives the second thread time to reach its Prepare and, if nothing held it back, to set the
  // flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The checks do not end the test on failure, so Commit and join are always reached; a thread
  // destroyed while still joinable would end the whole program.
  EXPECT_FALSE(prepared);
  fleet.Commit(first);
  second.join();
  EXPECT_TRUE(prepared);
}

// A sample with its agent's identity: one taken before is a duplicate that changes nothing; a gap
// in a run's sequence is counted as missed; a new run starts its count afresh.
TEST(Fleet, AnIdentifiedSampleIsTakenOnceAndGapsAreCounted) {
  Fleet fleet(FleetOptions{"gw", 100, seconds(3600)});
  const std::string disk = "sorvane_disk_read_bytes_total{device=sda1,}";
  const std::string missed = "sorvane_node_samples_missed_total{}";
  const int64_t t = 1'700'000'000;
  // Uploads under a run name and a sequence number, arriving at the sample's own time. A duplicate
  // has no samples to commit but still holds the node, so it must be abandoned before the next
  // upload.
  auto upload = [&](int64_t when, const std::string& run, uint64_t seq) {
    common::Data d = Golden();
    d.WhenSeconds = when;
    SampleIdentity id{run, seq};
    FleetUpdate u = fleet.Prepare("n", d, kT0, when * 1000, {}, &id);
    if (u.duplicate) {
      EXPECT_TRUE(u.samples.empty());
      fleet.Abandon(u);
    } else {
      fleet.Commit(u);
    }
    return u;
  };
  // The run is first seen at sequence 5. What came before is unknown, so 1 to 4 do not count as
  // missed.
  FleetUpdate first = upload(t, "r1", 5);
  EXPECT_FALSE(first.duplicate);
  EXPECT_EQ(Values(first.samples)[missed], 0) << "a run's first sample seen counts no gap";
  const double afterFirst = Values(first.samples).at(disk);
  FleetUpdate again = upload(t, "r1", 5);
  EXPECT_TRUE(again.duplicate);
  EXPECT_TRUE(upload(t - 60, "r1", 4).duplicate) << "older than the last taken";
  FleetUpdate gap = upload(t + 60, "r1", 8);
  EXPECT_FALSE(gap.duplicate);
  // After 5 comes 8, so 6 and 7 are missing: 8 - 5 - 1 = 2.
  EXPECT_EQ(gap.missed, 2u);
  EXPECT_EQ(Values(gap.samples)[missed], 2);
  // The duplicate added no growth: the total moved by one sample's growth only.
  EXPECT_EQ(Values(gap.samples)[disk], afterFirst + 403);
  // A new run (the agent restarted): no gap across runs, the total of missed kept.
  FleetUpdate restart = upload(t + 120, "r2", 1);
  EXPECT_EQ(restart.missed, 0u);
  EXPECT_EQ(Values(restart.samples)[missed], 2);
  // Without an identity: neither a duplicate nor a gap, and the node's count still written.
  common::Data plain = Golden();
  plain.WhenSeconds = t + 180;
  FleetUpdate u = fleet.Prepare("n", plain, kT0, (t + 180) * 1000);
  EXPECT_FALSE(u.duplicate);
  EXPECT_EQ(Values(u.samples)[missed], 2);
  fleet.Commit(u);
  // A node never identified writes no such series.
  FleetUpdate other = fleet.Prepare("m", plain, kT0, (t + 180) * 1000);
  EXPECT_EQ(Values(other.samples).count(missed), 0u);
  fleet.Commit(other);
}

// The journal's records: a fleet restored from the records of another, in any order, goes on
// exactly where it left off: the same totals, the same mark, the same identity.
TEST(Fleet, RestoredFromItsRecordsAFleetGoesOnWhereItWas) {
  const int64_t t = 1'700'000'000;
  auto sample = [&](int64_t when) {
    common::Data d = Golden();
    d.WhenSeconds = when;
    return d;
  };
  Fleet a(FleetOptions{"gw", 100, seconds(3600)});
  std::vector<std::string> records;
  for (int i = 0; i < 3; ++i) {
    for (const char* node : {"x", "y"}) {
      SampleIdentity id{"run", static_cast<uint64_t>(i + 1)};
      FleetUpdate u = a.Prepare(node, sample(t + 60 * i), kT0, (t + 60 * i) * 1000, {}, &id);
      // The record is taken between Prepare and Commit, so it holds the state as it will be once
      // the update is committed.
      records.push_back(a.StateRecord(u));
      a.Commit(u);
    }
  }
  // An update abandoned after its record went out: what replaces it is newer.
  {
    SampleIdentity id{"run", 4};
    FleetUpdate u = a.Prepare("x", sample(t + 180), kT0, (t + 180) * 1000, {}, &id);
    records.push_back(a.StateRecord(u));
    a.Abandon(u);
    // The record of the abandoned update is already out and claims sequence 4. The current state
    // is recorded after it and must win over it in whatever order the two are read.
    records.push_back(a.CurrentRecord("x"));
  }
  std::vector<std::string> snapshot;
  a.WriteStates([&](std::string_view r) { snapshot.emplace_back(r); });
  EXPECT_EQ(snapshot.size(), 2u);

  // Records carry their own order, so reading them backwards must end in the same state. An older
  // record read after a newer one still returns true; it merely changes nothing.
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "records in reverse" : "records in order");
    Fleet b(FleetOptions{"gw", 100, seconds(3600)});
    std::vector<std::string> rs = records;
    if (reversed) std::reverse(rs.begin(), rs.end());
    for (const std::string& r : rs) EXPECT_TRUE(b.Restore(r, kT0));
    EXPECT_EQ(b.NodeCount(), 2u);
    for (const char* node : {"x", "y"}) {
      SampleIdentity id{"run", 4};
      // Both fleets prepare the same next upload, which shows their state through the totals. Both
      // then abandon it, so fleet a is unchanged for the second pass and for the snapshot check.
      FleetUpdate want = a.Prepare(node, sample(t + 240), kT0, (t + 240) * 1000, {}, &id);
      FleetUpdate got = b.Prepare(node, sample(t + 240), kT0, (t + 240) * 1000, {}, &id);
      EXPECT_FALSE(got.duplicate) << node << ": sequence 4 of x was abandoned, never taken";
      EXPECT_EQ(Values(got.samples), Values(want.samples)) << node;
      a.Abandon(want);
      b.Abandon(got);
      // What was taken is known as taken.
      SampleIdentity taken{"run", 3};
      FleetUpdate dup = b.Prepare(node, sample(t + 120), kT0, (t + 120) * 1000, {}, &taken);
      EXPECT_TRUE(dup.duplicate) << node;
      b.Abandon(dup);
    }
  }
  // The snapshot alone holds as much.
  Fleet c(FleetOptions{"gw", 100, seconds(3600)});
  for (const std::string& r : snapshot) EXPECT_TRUE(c.Restore(r, kT0));
  SampleIdentity id{"run", 4};
  FleetUpdate want = a.Prepare("y", sample(t + 240), kT0, (t + 240) * 1000, {}, &id);
  FleetUpdate got = c.Prepare("y", sample(t + 240), kT0, (t + 240) * 1000, {}, &id);
  EXPECT_EQ(Values(got.samples), Values(want.samples));
  a.Abandon(want);
  c.Abandon(got);
  // Not a record this gateway reads: refused, nothing changed.
  std::string other = snapshot.front();
  // One flipped bit is enough for the record to be refused.
  other[3] ^= 1;  // the family list's fingerprint
  Fleet d(FleetOptions{"gw", 100, seconds(3600)});
  EXPECT_FALSE(d.Restore(other, kT0));
  EXPECT_FALSE(d.Restore("", kT0));
  // Half a record stands for one cut off while being written: it must be refused whole, without
  // creating the node from the part that can be read.
  EXPECT_FALSE(d.Restore(snapshot.front().substr(0, snapshot.front().size() / 2), kT0));
  EXPECT_EQ(d.NodeCount(), 0u);
}

// A node forgotten stays forgotten across a restart: the record of its forgetting wins.
TEST(Fleet, AForgottenNodeStaysForgottenWhenRestored) {
  std::vector<std::string> records;
  FleetOptions o{"gw", 100, seconds(60)};
  // The fleet hands over a record for each node it forgets. The callback is set before the fleet
  // is built from these options, and the list it fills is declared first, so it outlives the
  // fleet.
  o.onForget = [&](std::string_view r) { records.emplace_back(r); };
  Fleet a(o);
  FleetUpdate u = a.Prepare("gone", Golden(), kT0, 1'700'000'000'000);
  records.push_back(a.StateRecord(u));
  a.Commit(u);
  EXPECT_EQ(a.Expire(kT0 + seconds(61)), 1u);
  // The node's state comes first and the record of its forgetting second. Restoring both leaves no
  // node, where the first alone would have brought it back.
  ASSERT_EQ(records.size(), 2u);
  Fleet b(FleetOptions{"gw", 100, seconds(60)});
  for (const std::string& r : records) EXPECT_TRUE(b.Restore(r, kT0));
  EXPECT_EQ(b.NodeCount(), 0u);
}

}  // namespace
}  // namespace gateway
