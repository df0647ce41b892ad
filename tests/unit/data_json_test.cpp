/*
 * Pins the exact JSON that EncodeData and EncodePostData produce. Small builders fill the parts of
 * a sample, FullSample() joins them, and its encoding is compared with a stored fixture; smaller
 * samples have their expected text written inline. Growth values are small and distinct by
 * section, while running totals start at 900000, so a value in the wrong place shows where it came
 * from. The rest covers absent against empty sections, key order, number forms and the rule that a
 * failed encoding returns no text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>

#include "common/data.h"
#include "tests/support/test_support.h"

namespace common {
namespace {

// Appends one character at a time, so zero bytes are kept; a plain literal such as "\0\0\0\0"
// converted to std::string would stop at its first zero and come out empty. Values are meant to be
// 0 to 255, one byte each.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// Running totals get values in the 900000s: none of them may reach the text.
DataNetworkItem NetItem(const char* name, uint64_t rx, uint64_t tx) {
  DataNetworkItem i;
  i.Name = name;
  i.RxCumulative = 900000 + rx;
  i.TxCumulative = 900000 + tx;
  i.RxInstant = rx;
  i.TxInstant = tx;
  return i;
}

// Uses three consecutive numbers from base, so callers space their bases by at least three. With
// base 311 the growth values are 311, 312 and 313, and the totals 900311 to 900313.
DataCpuItem CpuItem(uint64_t n, uint64_t base) {
  DataCpuItem c;
  c.N = n;
  c.UserCumulative = 900000 + base;
  c.SystemCumulative = 900001 + base;
  c.WaitCumulative = 900002 + base;
  c.UserInstant = base;
  c.SystemInstant = base + 1;
  c.WaitInstant = base + 2;
  return c;
}

// Takes the part shared by single disks and the combined figures, so both are filled by the same
// rule. It uses base to base + 3; DiskItem continues at base + 4.
void FillBasics(DataDiskBasics& b, uint64_t base) {
  b.ReadCountCumulative = 900000 + base;
  b.WriteCountCumulative = 900001 + base;
  b.ReadBytesCumulative = 900002 + base;
  b.WriteBytesCumulative = 900003 + base;
  b.ReadCountInstant = base;
  b.WriteCountInstant = base + 1;
  b.ReadBytesInstant = base + 2;
  b.WriteBytesInstant = base + 3;
}

// Occupies base to base + 7, which is why FullSample() moves on by ten for each disk. A 413 in the
// text is therefore the ReadBytesInstant of the disk with base 411, and of nothing else.
std::unique_ptr<DataDiskItem> DiskItem(uint64_t base, const std::string& name,
                                       const std::string& path, bool mounted, bool swap) {
  auto d = std::make_unique<DataDiskItem>();
  FillBasics(*d, base);
  d->BytesFree = base + 4;
  d->BytesTotal = base + 5;
  d->INodeFree = base + 6;
  d->INodeTotal = base + 7;
  d->Name = name;
  d->Path = path;
  d->IsMounted = mounted;
  d->IsSwap = swap;
  return d;
}

// PID, PPID and UID take values in the 900000s like the running totals, so they stand out as well.
// The small values run from base (RSS) to base + 6 (IOWriteBytesInstant); Count is passed
// separately.
std::unique_ptr<DataProcess> Process(const std::string& command, const char* name, const char* user,
                                     uint64_t count, uint64_t base) {
  auto p = std::make_unique<DataProcess>();
  p->PID = 900000 + base;
  p->PPID = 900001 + base;
  p->UID = 900002 + base;
  p->Command = command;
  p->Name = name;
  p->User = user;
  p->Count = count;
  p->RSS = base;
  p->Age = base + 1;
  p->CPUCumulative = 900003 + base;
  p->CPUInstant = base + 2;
  p->IOReadCharsCumulative = 900004 + base;
  p->IOReadCharsInstant = base + 3;
  p->IOWriteCharsCumulative = 900005 + base;
  p->IOWriteCharsInstant = base + 4;
  p->IOReadBytesCumulative = 900006 + base;
  p->IOReadBytesInstant = base + 5;
  p->IOWriteBytesCumulative = 900007 + base;
  p->IOWriteBytesInstant = base + 6;
  return p;
}

// The address is raw bytes in network order, not text: 4 bytes for IPv4, 16 for IPv6, or empty.
// Nothing is checked here, so the failure cases can use this builder to make addresses of a wrong
// length.
std::unique_ptr<DataPortsListenItem> Listen(const char* user, const char* name, const char* type,
                                            std::string addr, uint16_t port) {
  auto l = std::make_unique<DataPortsListenItem>();
  l->User = user;
  l->Name = name;
  l->Type = type;
  l->SrcAddr = std::move(addr);
  l->SrcPort = port;
  return l;
}

std::unique_ptr<DataPortsActiveItem> Active(const char* user, const char* name, uint64_t count) {
  auto a = std::make_unique<DataPortsActiveItem>();
  a->User = user;
  a->Name = name;
  a->Count = count;
  return a;
}

// The sample whose text is tests/fixtures/json/full_sample.json: every section present, several
// entries in every list, and texts that need each kind of escape.
Data FullSample() {
  // Callers get a new, independent sample on each call and may change it freely. A changed value
  // here needs the same change in the fixture.
  Data d;
  d.TicksPerSecond = 100;
  d.UptimeTicks = 1234567;
  d.WhenSeconds = 1700000000;
  d.DurationMillis = 60012;

  d.Network = std::make_unique<DataNetwork>();
  d.Network->MacAddr = "52:54:00:ab:cd:ef";
  d.Network->Combined = NetItem("combined", 101, 102);
  d.Network->Interface.push_back(std::make_unique<DataNetworkItem>(NetItem("eth0", 103, 104)));
  d.Network->Interface.push_back(std::make_unique<DataNetworkItem>(NetItem("enp1s0", 105, 106)));
  DataNetworkIp46& ip = d.Network->Ip46;
  ip.RxIP4Cumulative = 900107;
  ip.TxIP4Cumulative = 900108;
  ip.RxIP6Cumulative = 900109;
  ip.TxIP6Cumulative = 900110;
  ip.RxIP4Instant = 107;
  ip.TxIP4Instant = 108;
  ip.RxIP6Instant = 109;
  ip.TxIP6Instant = 110;

  // Filled by position, so the numbers follow the order in which the struct declares its members.
  // Swapping two members of the same type still compiles but moves the values to other keys.
  d.Memory = std::make_unique<DataMemory>();
  *d.Memory = {201, 202, 203, 204, 205, 206};

  d.Cpu = std::make_unique<DataCpu>();
  d.Cpu->CpuCount = 2;
  d.Cpu->CpuList.push_back(std::make_unique<DataCpuItem>(CpuItem(0, 301)));
  d.Cpu->CpuList.push_back(std::make_unique<DataCpuItem>(CpuItem(1, 311)));
  d.Cpu->Combined = CpuItem(0, 321);
  d.Cpu->LoadAvg = 0.07;

  d.Disk = std::make_unique<DataDisk>();
  // The list is optional and has to be created before the first push_back. Left unset, it is
  // written as null instead of an array.
  d.Disk->DiskList.emplace();
  d.Disk->DiskList->push_back(DiskItem(401, "sda1", "/", true, false));
  d.Disk->DiskList->push_back(DiskItem(411, "sdb2", "swap-sdb2", false, true));
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01b" would
  // be one character, not the byte 1 and a "b". No split is needed before "g" or "h", which are
  // not hex digits.
  d.Disk->DiskList->push_back(DiskItem(421, "nvme0n1p1",
                                       "/mnt/a\x01"
                                       "b\x1f"
                                       "c\rd\ne\x0b"
                                       "f\x0c"
                                       "g\x08h",
                                       true, false));
  FillBasics(d.Disk->Combined, 431);

  d.Processes.push_back(Process("/sbin/init splash", "systemd", "root", 1, 501));
  d.Processes.push_back(
      Process("/usr/bin/app --title \"a\tb\" & echo <done>", "app", "app-user", 3, 511));
  // Replaces the 511 set by the builder with 18446744073709551615. A detour through a signed or
  // floating-point type would change the digits.
  d.Processes.back()->RSS = std::numeric_limits<uint64_t>::max();
  // Mixes valid UTF-8 of two, three and four bytes with a lone 0xff, which can't occur in UTF-8.
  // The two three-byte sequences are U+2028 and U+2029, line separators that are legal in JSON but
  // that some encoders escape.
  d.Processes.push_back(Process(
      "/opt/caf\xc3\xa9/bin/run \xff x\xe2\x80\xa8y\xe2\x80\xa9z C:\\dir /tmp/\xf0\x9f\x98\x80",
      "run", "nobody", 1, 521));
  // Overlong, surrogate, above U+10FFFF, truncated, stray continuation.
  d.Processes.push_back(
      Process("a\xc0\xaf"
              "b\xed\xa0\x80"
              "c\xf4\x90\x80\x80"
              "d\xe2\x82 e\x80"
              "f",
              "odd", "root", 2, 531));
  d.Processes.push_back(Process("", "kworker/0:1H", "root", 4, 541));
  // The reference points at the heap object owned by the list's last pointer, so the zeros below
  // land in the sample itself. Age and CPUInstant keep 542 and 543.
  DataProcess& kthread = *d.Processes.back();
  kthread.RSS = kthread.IOReadCharsInstant = kthread.IOWriteCharsInstant = 0;
  kthread.IOReadBytesInstant = kthread.IOWriteBytesInstant = 0;

  d.Ports = std::make_unique<DataPorts>();
  auto& listen = d.Ports->Listen;
  listen.push_back(Listen("root", "sshd", "tcp", Bytes({0, 0, 0, 0}), 22));
  listen.push_back(Listen("root", "sshd", "tcp6", std::string(16, '\0'), 22));
  listen.push_back(Listen("mysql", "mysqld", "tcp6",
                          Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), 3306));
  // The groups are 2001:db8:0:0:1:0:0:1. Two runs of zeros have the same length, so the text
  // depends on which run the formatter shortens.
  listen.push_back(Listen("www-data", "nginx", "tcp6",
                          Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}),
                          443));
  // An empty address is accepted, unlike the wrong lengths in FailuresProduceNoText. 65535 is the
  // largest port that fits the 16-bit field.
  listen.push_back(Listen("nobody", "dnsmasq", "udp", "", 65535));
  listen.push_back(Listen("_chrony", "chronyd", "udp6",
                          Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 323));
  d.Ports->Active.push_back(Active("www-data", "nginx", 12));
  d.Ports->Active.push_back(Active("postgres", "postgres", 3));

  d.SysInfo = std::make_unique<DataSystemInfo>();
  DataSystemInfo& s = *d.SysInfo;
  s.CpuLabel = "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz";
  s.KernelLabel = "Linux 6.1.0-18-amd64";
  s.OsDistLabel = "Debian GNU/Linux";
  s.OsVersionLabel = "12 (bookworm)";
  // Always empty in a real sample; distinct here so that a mixed-up key shows.
  s.AppApacheVersion = "label-a";
  s.AppNginxVersion = "label-n";
  s.AppMysqlVersion = "label-m";
  s.AppPgsqlVersion = "label-p";
  s.RealMemorySize = 601;
  s.RealMemoryUsed = 602;
  s.SwapMemorySize = 603;
  s.SwapMemoryUsed = 604;
  s.DiskTotalSize = 605;
  s.DiskTotalUsed = 606;

  // Positional again, with each running total directly before its growth value: 900701 then 701.
  // If the encoder took the wrong one of a pair, the text would show a number in the 900000s.
  d.AppApache = std::make_unique<DataAppApache>();
  *d.AppApache = {900701, 701, 900702, 702, "Apache/2.4.57 (Debian)", 703, 704, 705};

  d.AppNginx = std::make_unique<DataAppNginx>();
  *d.AppNginx = {900711, 711, 900712, 712, 900713, 713, 714, "nginx/1.22.1", 715, 716, 717};

  d.AppMysql = std::make_unique<DataAppMysql>();
  d.AppMysql->Version = "10.11.6-MariaDB-0+deb12u1";
  d.AppMysql->Cumulative = {{"Questions", 900721}, {"Bytes_received", 900722}};
  // Listed out of order so that sorting shows. By byte value upper case comes before "_" and "_"
  // before lower case: Aborted_clients, Aborted_connects, Bytes_received, Questions,
  // Threads_connected, Zz, _x, aborted_lower.
  d.AppMysql->Instant = {{"Questions", 721},
                         {"Bytes_received", 722},
                         {"Threads_connected", 723},
                         {"aborted_lower", 724},
                         {"Aborted_connects", 725},
                         {"Aborted_clients", 726},
                         {"Zz", 727},
                         {"_x", 728}};

  d.AppPgsql = std::make_unique<DataAppPgsql>();
  *d.AppPgsql = {"15.6 (Debian 15.6-0+deb12u1)",
                 900731,
                 731,
                 900732,
                 732,
                 900733,
                 733,
                 900734,
                 734,
                 900735,
                 735,
                 900736,
                 736,
                 900737,
                 737,
                 900738,
                 738};
  return d;
}

// The returned text has to end at the closing brace. A trailing line feed would break both the
// direct comparison and the envelope test, which puts "}" right after it.
std::string Golden() {
  return testsupport::ReadFile(testsupport::FixturePath("json/full_sample.json"));
}

TEST(EncodeData, FullSampleMatchesGoldenByteForByte) {
  const std::string golden = Golden();
  // Stops here on an empty fixture, so the failure points at the file and not at the encoder.
  ASSERT_FALSE(golden.empty());
  Data d = FullSample();
  Result<std::string> r = EncodeData(d);
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.value, golden);
  // These two searches don't depend on the fixture, so they still fail if a total gets into the
  // fixture too. "9007" matches the application totals 900701 to 900738, "90010" the network
  // totals 900101 to 900109.
  EXPECT_EQ(r.value.find("9007"), std::string::npos) << "a running total was sent";
  EXPECT_EQ(r.value.find("90010"), std::string::npos) << "a running total was sent";
}

// PostData holds a pointer to the sample, so d has to stay alive during the call. The payload must
// equal what EncodeData gives for the same sample, with no added spacing.
TEST(EncodePostData, EnvelopeAroundTheSample) {
  Data d = FullSample();
  Result<std::string> r = EncodePostData(PostData{1, "node-1", &d});
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.value, R"({"version":1,"node":"node-1","payload":)" + Golden() + "}");
}

// The parts of a payload that hold when every section is absent, around the part a case sets.
constexpr const char* kAllAbsentHead =
    R"({"ticks":0,"uptime":0,"network":null,"memory":null,"cpu":null,"disk":null,)"
    R"("processes":[],"ports":null,"sysinfo":null,)";
// The head ends with a comma and this starts with a key, so text placed between them is either
// empty or ends with its own comma. Absent application sections leave no key, while the other
// absent sections are written as null.
constexpr const char* kAllAbsentTail = R"("when":0,"duration":0})";

TEST(EncodePostData, NodeIsEscapedAndPayloadMayBeAbsent) {
  Data d;
  Result<std::string> r = EncodePostData(PostData{1, "n\"<1>\\\xff", &d});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.value, std::string(R"({"version":1,"node":"n\"\u003c1\u003e\\\ufffd","payload":)") +
                         kAllAbsentHead + kAllAbsentTail + "}");

  // A null pointer gives a null payload, whereas the default Data above gives a full object of
  // zeros and nulls.
  r = EncodePostData(PostData{1, "", nullptr});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.value, R"({"version":1,"node":"","payload":null})");
}

TEST(EncodeData, FirstSampleShape) {
  // Memory collector failed, disks found nothing, no application server runs; growth is 0.
  Data d;
  d.TicksPerSecond = 100;
  d.UptimeTicks = 42;
  d.WhenSeconds = 1700000000;
  d.Network = std::make_unique<DataNetwork>();
  d.Network->MacAddr = "02:00:00:00:00:01";
  d.Network->Combined = NetItem("combined", 0, 0);
  // Totals without growth, as no earlier sample exists to subtract. Neither this 5000 nor the 7000
  // below may appear in the expected text, which has 0 in both places.
  d.Network->Combined.RxCumulative = 5000;
  d.Cpu = std::make_unique<DataCpu>();
  d.Cpu->CpuCount = 1;
  d.Cpu->CpuList.push_back(std::make_unique<DataCpuItem>());
  d.Cpu->CpuList.back()->UserCumulative = 7000;
  // DiskList stays unset and gives null, yet the combined figures are still written as zeros. The
  // lists in Ports are plain, so they come out as [].
  d.Disk = std::make_unique<DataDisk>();
  d.Ports = std::make_unique<DataPorts>();
  d.SysInfo = std::make_unique<DataSystemInfo>();
  d.SysInfo->KernelLabel = "Linux 6.1.0";
  Result<std::string> r = EncodeData(d);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(
      r.value,
      R"({"ticks":100,"uptime":42,)"
      R"("network":{"mac_addr":"02:00:00:00:00:01","combined":{"name":"combined","rx":0,"tx":0},)"
      R"("interface_list":[],"ip4_ip6":{"ip4_rx":0,"ip4_tx":0,"ip6_rx":0,"ip6_tx":0}},)"
      R"("memory":null,)"
      R"("cpu":{"cpu_count":1,"cpu_list":[{"n":0,"user":0,"system":0,"wait":0}],)"
      R"("combined":{"n":0,"user":0,"system":0,"wait":0},"load_avg":0},)"
      R"("disk":{"disk_list":null,)"
      R"("combined":{"read_count":0,"write_count":0,"read_bytes":0,"write_bytes":0}},)"
      R"("processes":[],"ports":{"listen":[],"active":[]},)"
      R"("sysinfo":{"cpu_label":"","kernel_label":"Linux 6.1.0","os_dist_label":"",)"
      R"("os_version_label":"","app_apache_version":"","app_nginx_version":"",)"
      R"("app_mysql_version":"","app_pgsql_version":"","mem_real_size":0,"mem_real_used":0,)"
      R"("mem_swap_size":0,"mem_swap_used":0,"disk_total_size":0,"disk_total_used":0},)"
      R"("when":1700000000,"duration":0})");
}

// Counterpart of the null list in FirstSampleShape: a list that was created but holds nothing is
// written as [], so a reader can tell the two apart.
TEST(EncodeData, EmptyDiskListDiffersFromAbsent) {
  Data d;
  d.Disk = std::make_unique<DataDisk>();
  d.Disk->DiskList.emplace();
  d.WhenSeconds = -1;  // signed: before 1970
  Result<std::string> r = EncodeData(d);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.value,
            R"({"ticks":0,"uptime":0,"network":null,"memory":null,"cpu":null,)"
            R"("disk":{"disk_list":[],)"
            R"("combined":{"read_count":0,"write_count":0,"read_bytes":0,"write_bytes":0}},)"
            R"("processes":[],"ports":null,"sysinfo":null,"when":-1,"duration":0})");
}

// Each application section on its own: present with its key at its place, the others left out.
TEST(EncodeData, ApplicationSectionsStandAlone) {
  // want is the section's text including its final comma, because it is placed between
  // kAllAbsentHead and kAllAbsentTail.
  struct Case {
    const char* name;
    std::function<void(Data&)> set;
    const char* want;
  } cases[] = {
      {"apache",
       [](Data& d) {
         d.AppApache = std::make_unique<DataAppApache>();
         d.AppApache->TotalAccessCountCumulative = 99;
         d.AppApache->WorkersWaiting = 5;
       },
       R"("app_apache":{"total_access_count":0,"total_byte_count":0,"version":"",)"
       R"("workers_waiting":5,"workers_reading":0,"workers_writing":0},)"},
      {"nginx",
       [](Data& d) {
         d.AppNginx = std::make_unique<DataAppNginx>();
         d.AppNginx->ConnAcceptedCumulative = 99;
         d.AppNginx->ConnActiveInstant = 3;  // set directly, present on the first sample too
         d.AppNginx->Version = "nginx/1.22.1";
       },
       R"("app_nginx":{"total_access_count":0,"conn_accepted":0,"conn_handled":0,)"
       R"("conn_active":3,"version":"nginx/1.22.1","workers_waiting":0,"workers_reading":0,)"
       R"("workers_writing":0},)"},
      {"mysql with counters",
       [](Data& d) {
         d.AppMysql = std::make_unique<DataAppMysql>();
         d.AppMysql->Cumulative["Questions"] = 99;
         // Inserted before "B" but expected after it, since keys are ordered by byte value and not
         // alphabetically without case.
         d.AppMysql->Instant["b"] = 2;
         d.AppMysql->Instant["B"] = 1;
         d.AppMysql->Instant["Threads_running"] = 4;
         d.AppMysql->Instant["Threads_connected"] = 3;
       },
       R"("app_mysql":{"version":"","values":{"B":1,"Threads_connected":3,)"
       R"("Threads_running":4,"b":2}},)"},
      {"mysql without counters",
       [](Data& d) {
         d.AppMysql = std::make_unique<DataAppMysql>();
         d.AppMysql->Version = "8.0.36";
       },
       R"("app_mysql":{"version":"8.0.36","values":{}},)"},
      {"pgsql",
       [](Data& d) {
         d.AppPgsql = std::make_unique<DataAppPgsql>();
         d.AppPgsql->SeqScanCumulative = 99;
         d.AppPgsql->RowsDeleteInstant = 8;
       },
       R"("app_pgsql":{"version":"","seq_scan":0,"idx_scan":0,"rows_seq_scan_select":0,)"
       R"("rows_idx_scan_select":0,"rows_select":0,"rows_insert":0,"rows_update":0,)"
       R"("rows_delete":8},)"},
  };
  for (const auto& c : cases) {
    Data d;
    c.set(d);
    Result<std::string> r = EncodeData(d);
    ASSERT_FALSE(r.error) << c.name;
    EXPECT_EQ(r.value, std::string(kAllAbsentHead) + c.want + kAllAbsentTail) << c.name;
  }
}

// Numbers take a short form that keeps their value: 2 has no decimal point, and 123456.789 keeps
// all its digits where printf's %g would give 123457. Exponents have no padding zero but do carry
// a plus sign, so 1e-7 and 1e+21, not 1e-07.
TEST(EncodeData, LoadAverageForms) {
  struct Case {
    double load;
    const char* want;
  } cases[] = {
      {0, "0"},       {2, "2"},       {0.5, "0.5"}, {0.52, "0.52"}, {123456.789, "123456.789"},
      {1e-7, "1e-7"}, {1e21, "1e+21"}};
  for (const auto& c : cases) {
    Data d;
    d.Cpu = std::make_unique<DataCpu>();
    d.Cpu->LoadAvg = c.load;
    Result<std::string> r = EncodeData(d);
    ASSERT_FALSE(r.error) << c.want;
    EXPECT_EQ(r.value, R"({"ticks":0,"uptime":0,"network":null,"memory":null,)"
                       R"("cpu":{"cpu_count":0,"cpu_list":[],)"
                       R"("combined":{"n":0,"user":0,"system":0,"wait":0},"load_avg":)" +
                           std::string(c.want) +
                           R"(},"disk":null,"processes":[],"ports":null,"sysinfo":null,)" +
                           kAllAbsentTail);
  }
}

// A failed encoding yields an error and no text at all, for the sample and for the envelope.
TEST(EncodeData, FailuresProduceNoText) {
  // Returns a setter that owns a copy of addr, because it runs long after this call has ended. A
  // valid entry goes in ahead of the bad one, so the error comes when part of the text could
  // already have been built and must be dropped.
  auto listenAt = [](std::string addr) {
    return [addr](Data& d) {
      d.Ports->Listen.push_back(Listen("root", "sshd", "tcp", Bytes({127, 0, 0, 1}), 22));
      d.Ports->Listen.push_back(Listen("root", "x", "tcp6", addr, 1));
    };
  };
  // JSON has no form for NaN or infinity, so these must fail and not turn into 0 or null. The
  // address lengths sit next to the accepted 4 and 16.
  struct Case {
    const char* name;
    std::function<void(Data&)> set;
  } cases[] = {
      {"NaN load", [](Data& d) { d.Cpu->LoadAvg = std::nan(""); }},
      {"infinite load", [](Data& d) { d.Cpu->LoadAvg = std::numeric_limits<double>::infinity(); }},
      {"negative infinite load",
       [](Data& d) { d.Cpu->LoadAvg = -std::numeric_limits<double>::infinity(); }},
      {"1-byte address", listenAt(std::string(1, '\x7f'))},
      {"3-byte address", listenAt(std::string(3, '\x7f'))},
      {"5-byte address", listenAt(Bytes({127, 0, 0, 1, 0}))},
      {"15-byte address", listenAt(std::string(15, '\0'))},
      {"17-byte address", listenAt(std::string(17, '\0'))},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that one bad value can't affect the next. The setters
    // dereference Cpu and Ports, which the full sample provides.
    Data d = FullSample();
    c.set(d);
    Result<std::string> r = EncodeData(d);
    EXPECT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.value, "") << c.name;

    Result<std::string> post = EncodePostData(PostData{1, "node-1", &d});
    EXPECT_TRUE(post.error) << c.name;
    EXPECT_EQ(post.value, "") << c.name;
  }
}

}  // namespace
}  // namespace common
