/*
 * Checks how the process list is read from proc and folded into groups. The text parsers are tried
 * first on single strings; then come the user name lookup, the grouping, and the full load from a
 * fixture tree and from the live system. A process is read into an item, which either starts a
 * group for its name and user or is added to an existing one. The first process lends the group
 * its pid, command and age, while memory, CPU and I/O figures add up. CPU time is in clock ticks,
 * memory in bytes and age in seconds.
 */
#include "agent/data/data_std_processes.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using common::DataProcess;

// Gives an empty string when the uid has no account, which is also what the tested lookup must
// return in that case.
std::string userName(uint64_t uid) {
  const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
  return pw == nullptr ? std::string() : std::string(pw->pw_name);
}

TEST(GetNullTerminatedString, StopsAtFirstZeroByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Arguments in a command line are separated by zero bytes, so cutting at the first one keeps
  // just the program. A process that rewrote its title without zeros keeps the whole text. Lengths
  // are spelled out because the literals contain zeros themselves: the first has 16 + 3 + 12 = 31
  // bytes.
  const Case cases[] = {
      {std::string("/usr/sbin/nginx\0-g\0daemon off;\0", 31), "/usr/sbin/nginx"},
      {"nginx: master process", "nginx: master process"},
      {"", ""},
      {std::string("\0", 1), ""},
      {std::string("\0abc", 4), ""},
      {std::string("a\0", 2), "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data::getNullTerminatedString(c.in), c.out) << c.out;
  }
}

// Expected values after parsing one status text. The rss is in bytes although the text gives kB.
struct StatusCase {
  const char* what;
  std::string text;
  std::string name;
  uint64_t ppid, uid, rss;
};

TEST(ParseProcessStatus, Fields) {
  // VmRSS of 2048 kB becomes 2048 * 1024 = 2097152 bytes. The Uid line holds several ids and the
  // second is taken, so "1000 0 0 0" reads as 0 and a line with one id also gives 0. A key must
  // match to the last character: "PPid " with a blank and "VmRSSx" are passed over, and the later
  // PPid line still counts. Bad or missing values leave 0 or an empty name instead of failing the
  // parse.
  const StatusCase cases[] = {
      {"ordinary process",
       "Name:\tnginx\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t1\nUid:\t33\t33\t33\t33\n"
       "VmRSS:\t    2048 kB\nRssAnon:\t 100 kB\n",
       "nginx", 1, 33, 2048 * 1024},
      {"kernel thread has no VmRSS", "Name:\tkworker/0:1\nPPid:\t2\nUid:\t0\t0\t0\t0\n",
       "kworker/0:1", 2, 0, 0},
      {"effective user id is the second", "Name:\tsu\nUid:\t1000\t0\t0\t0\n", "su", 0, 0, 0},
      {"name keeps inner blanks, loses outer ones", "Name:\t  a b  \n", "a b", 0, 0, 0},
      {"key compared exactly", "name:\tx\nPPid :\t5\nVmRSSx:\t9 kB\nPPid:\t7\n", "", 7, 0, 0},
      {"colon as first character", ":Name:\tx\nName:\ty\n", "y", 0, 0, 0},
      {"lines without colon", "Name x\nPPid 4\n", "", 0, 0, 0},
      {"numbers that do not parse read 0", "PPid:\tabc\nVmRSS:\tx kB\nUid:\t1\n", "", 0, 0, 0},
      {"negative reads 0", "PPid:\t-1\n", "", 0, 0, 0},
      {"no final line feed", "Name:\tz\nVmRSS:\t1 kB", "z", 0, 0, 1024},
      {"carriage return is white space", "Name:\tz\r\nPPid:\t3\r\n", "z", 3, 0, 0},
      {"empty", "", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataProcess p;
    data::parseProcessStatus(c.text, p);
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.PPID, c.ppid);
    EXPECT_EQ(p.UID, c.uid);
    EXPECT_EQ(p.RSS, c.rss);
  }
}

// A stat line with `utime`, `stime` and `start` in fields 14, 15 and 22 and 52 fields in all.
std::string statLine(const std::string& comm, uint64_t utime, uint64_t stime, uint64_t start) {
  // The state letter after the name is field 3. Ten more values follow it, so utime falls on field
  // 14 and stime on 15; six further values lead to start on 22. Adding or dropping a value here
  // would shift what the parser reads.
  std::string s = "42 (" + comm + ") S 1 42 42 0 -1 4194560 120 0 3 0 " + std::to_string(utime) +
                  " " + std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) +
                  " 10485760 512";
  for (int i = 24; i <= 52; ++i) s += " 0";
  return s + "\n";
}

// Inputs and results of one stat line: uptime is in seconds, ticks is the number of clock ticks
// per second, cpu is in ticks and age in seconds.
struct StatCase {
  const char* what;
  std::string text;
  uint64_t uptime, ticks;
  uint64_t cpu, age;
};

TEST(ParseProcessStat, CpuAndAge) {
  // CPU is utime plus stime, 30 + 12 = 42. Age is (uptime * ticks - start) / ticks, so (100000 -
  // 40000) / 100 = 600. The subtraction is done in ticks before dividing: start 90050 leaves 9950,
  // which gives 99, whereas dividing first would give 100. A start later than the uptime gives 0
  // instead of wrapping, and a tick rate of 0 gives age 0. Names may hold blanks and parentheses,
  // so fields count from the last closing one. Fewer than 22 fields leave both results at 0.
  const StatCase cases[] = {
      {"ordinary", statLine("bash", 30, 12, 40000), 1000, 100, 42, 600},
      {"remainder dropped", statLine("bash", 1, 2, 90050), 1000, 100, 3, 99},
      {"started at the reading", statLine("bash", 0, 0, 100000), 1000, 100, 0, 0},
      {"started after the uptime was read", statLine("bash", 5, 5, 100001), 1000, 100, 10, 0},
      {"uptime unknown", statLine("bash", 5, 5, 10), 0, 100, 10, 0},
      {"tick rate unknown", statLine("bash", 5, 5, 10), 1000, 0, 10, 0},
      {"other tick rate", statLine("bash", 5, 5, 2500), 100, 250, 10, 90},
      {"blanks and parentheses in the name", statLine("a) (b c", 7, 9, 20000), 1000, 100, 16, 800},
      {"name of only a parenthesis", statLine(")", 7, 9, 20000), 1000, 100, 16, 800},
      {"name ending in a blank", statLine("x ", 7, 9, 20000), 1000, 100, 16, 800},
      {"hostile name", statLine("((a b ) ( c d) )", 4, 4, 0), 1000, 100, 8, 1000},
      {"exactly 22 fields", "42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 500\n", 10, 100,
       11 + 12, 5},
      {"21 fields", "42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n", 10, 100, 0, 0},
      {"short line", "303 (short) S 1 303 303 0 -1 4194560 120 0 3 0 7 9 0 0 20 0 1\n", 1000, 100,
       0, 0},
      {"no parentheses", "42 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 500\n", 10, 100, 23,
       5},
      {"field that does not parse", "42 (x) S 1 2 3 4 5 6 7 8 9 10 a 12 13 14 15 16 17 18 b\n", 10,
       100, 12, 10},
      {"empty", "", 1000, 100, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataProcess p;
    data::parseProcessStat(c.text, c.uptime, c.ticks, p);
    EXPECT_EQ(p.CPUCumulative, c.cpu);
    EXPECT_EQ(p.Age, c.age);
  }
}

TEST(ParseProcessIo, Fields) {
  struct Case {
    const char* what;
    std::string text;
    uint64_t rchar, wchar, readBytes, writeBytes;
  };
  // Keys are compared whole, so cancelled_write_bytes is not taken for write_bytes. A negative or
  // fractional number reads as 0, but one too large for 64 bits stops at the largest value instead
  // of dropping to 0. A bad line does not affect the lines after it.
  const Case cases[] = {
      {"all four",
       "rchar: 100\nwchar: 200\nsyscr: 5\nsyscw: 6\nread_bytes: 4096\nwrite_bytes: 8192\n"
       "cancelled_write_bytes: 77\n",
       100, 200, 4096, 8192},
      {"other keys ignored", "syscr: 5\ncancelled_write_bytes: 77\n", 0, 0, 0, 0},
      {"missing file reads as empty", "", 0, 0, 0, 0},
      {"bad numbers read 0", "rchar: x\nwchar: -1\nread_bytes: 1.5\nwrite_bytes: 9\n", 0, 0, 0, 9},
      {"too large reads as the largest value", "rchar: 99999999999999999999\n", UINT64_MAX, 0, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataProcess p;
    data::parseProcessIo(c.text, p);
    EXPECT_EQ(p.IOReadCharsCumulative, c.rchar);
    EXPECT_EQ(p.IOWriteCharsCumulative, c.wchar);
    EXPECT_EQ(p.IOReadBytesCumulative, c.readBytes);
    EXPECT_EQ(p.IOWriteBytesCumulative, c.writeBytes);
  }
}

TEST(UserNames, OneLookupPerDistinctUid) {
  data::UserNames users;
  EXPECT_EQ(users.Lookup(0), "root");
  EXPECT_EQ(users.Lookup(4000000), "");
  EXPECT_EQ(users.Lookup(0), "root");
  EXPECT_EQ(users.Lookup(4000000), "");
  EXPECT_EQ(users.Lookup(1), userName(1));
  // Five calls but three distinct ids: 0, 4000000 and 1. The id without an account is remembered
  // as well, otherwise its second call would raise the count to 4.
  EXPECT_EQ(users.lookups(), 3u);
}

TEST(UserNames, IdBeyondUidRangeIsNotTruncated) {
  data::UserNames users;
  // 2^32 would become uid 0 if cut to 32 bits.
  EXPECT_EQ(users.Lookup(uint64_t{1} << 32), "");
  // Cut to 32 bits this would be 4294967295, another id than the one asked for.
  EXPECT_EQ(users.Lookup(UINT64_MAX), "");
}

// Makes a process whose fields all derive from pid or base by different offsets. A value taken
// from the wrong member, or two fields mixed up while adding, then shows as a wrong number.
std::unique_ptr<DataProcess> member(uint64_t pid, std::string name, std::string user,
                                    uint64_t base) {
  auto p = std::make_unique<DataProcess>();
  p->PID = pid;
  p->PPID = pid + 1;
  p->UID = pid + 2;
  p->Command = "cmd" + std::to_string(pid);
  p->Age = pid + 3;
  p->Name = std::move(name);
  p->User = std::move(user);
  p->Count = 1;
  p->RSS = base;
  p->CPUCumulative = base + 1;
  p->IOReadCharsCumulative = base + 2;
  p->IOWriteCharsCumulative = base + 3;
  p->IOReadBytesCumulative = base + 4;
  p->IOWriteBytesCumulative = base + 5;
  return p;
}

TEST(ProcessGroups, KeyedByNameAndUserPair) {
  std::vector<std::unique_ptr<DataProcess>> list;
  // Groups are written through to this list, so it has to outlive the object that fills it.
  data::ProcessGroups groups(list);
  // Joined with a full stop, both would read "a.b.c".
  groups.Add(member(10, "a.b", "c", 100));
  groups.Add(member(11, "a", "b.c", 200));
  groups.Add(member(12, "a.b", "c", 1000));
  groups.Add(member(13, "a", "", 10));
  groups.Add(member(14, "", "a", 20));
  groups.Add(member(15, "a", "b.c", 2000));
  groups.Add(member(16, "a.b", "c", 10000));

  struct Want {
    uint64_t pid;
    std::string name, user;
    uint64_t count, base, members;
  };
  // Groups stand in the order in which their first member arrived. The first one has bases 100 +
  // 1000 + 10000 = 11100 and keeps pid 10 from its first member. An empty name or user is a key
  // like any other, so ("a", "") and ("", "a") stay apart.
  const Want want[] = {
      {10, "a.b", "c", 3, 11100, 3},
      {11, "a", "b.c", 2, 2200, 2},
      {13, "a", "", 1, 10, 1},
      {14, "", "a", 1, 20, 1},
  };
  // Must hold before the loop, which uses the list index to read from want.
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    const DataProcess& g = *list[i];
    const Want& w = want[i];
    SCOPED_TRACE("group " + std::to_string(i));
    EXPECT_EQ(g.PID, w.pid);
    EXPECT_EQ(g.PPID, w.pid + 1);
    EXPECT_EQ(g.UID, w.pid + 2);
    EXPECT_EQ(g.Command, "cmd" + std::to_string(w.pid));
    EXPECT_EQ(g.Age, w.pid + 3);
    EXPECT_EQ(g.Name, w.name);
    EXPECT_EQ(g.User, w.user);
    EXPECT_EQ(g.Count, w.count);
    EXPECT_EQ(g.RSS, w.base);
    // Each member adds its own offset as well: the first group's CPU is 101 + 1001 + 10001 =
    // 11103, that is 11100 + 1 * 3.
    EXPECT_EQ(g.CPUCumulative, w.base + 1 * w.members);
    EXPECT_EQ(g.IOReadCharsCumulative, w.base + 2 * w.members);
    EXPECT_EQ(g.IOWriteCharsCumulative, w.base + 3 * w.members);
    EXPECT_EQ(g.IOReadBytesCumulative, w.base + 4 * w.members);
    EXPECT_EQ(g.IOWriteBytesCumulative, w.base + 5 * w.members);
  }
}

// One expected group of the fixture tree, with rss in bytes, age in seconds and cpu in ticks.
struct TableRow {
  uint64_t pid, ppid, uid;
  std::string command, name, user;
  uint64_t count, rss, age, cpu, rchar, wchar, readBytes, writeBytes;
};

TEST(LoadProcessList, FixtureTree) {
  common::Data d;
  // This value is in seconds in spite of its name; the tick rate on the next line converts it for
  // the age.
  d.UptimeTicks = 1000;
  d.TicksPerSecond = 100;
  ASSERT_FALSE(
      data::loadProcessList(d, utils::HostFs::Under(testsupport::FixturePath("processes/tree"))));
  const std::string daemon = userName(1);
  // Directory names in byte order: 1000 leads, 999 comes last; self, net and 1a are not pids;
  // 306, 307 and 308 lack cmdline, status and stat; 700 and 702 lack cmdline.
  const TableRow want[] = {
      {1000, 1, 0, "/usr/sbin/web", "web", "root", 2, 3072 * 1024, 600, 50, 101, 202, 4099, 8196},
      {2, 0, 0, "", "kthreadd", "root", 1, 0, 1000, 2, 0, 0, 0, 0},
      {20, 2, 0, "", "kworker/0:1", "root", 2, 0, 999, 18, 0, 0, 0, 0},
      {300, 1, 0, "", "zombie", "root", 1, 0, 500, 3, 0, 0, 0, 0},
      {301, 1, 0, "noio", "noio", "root", 1, 12 * 1024, 400, 8, 0, 0, 0, 0},
      {302, 1, 0, "/opt/odd", "a) (b c", "root", 1, 8 * 1024, 800, 16, 9, 9, 9, 9},
      {303, 1, 0, "short", "short", "root", 1, 4 * 1024, 0, 0, 1, 2, 3, 4},
      {304, 1, 4000000, "orphan", "orphan", "", 2, 32 * 1024, 300, 2, 2, 4, 6, 8},
      {400, 1, 0, "worker", "worker", "root", 2, 300 * 1024, 990, 6, 2, 4, 6, 8},
      {402, 1, 1, "worker", "worker", daemon, 1, 400 * 1024, 990, 8, 1, 2, 3, 4},
      {500, 1, 0, "late", "late", "root", 1, 1024 * 1024, 0, 2, 1, 2, 3, 4},
      {501, 0, 0, "garbled: title rewritten", "garbled", "root", 1, 0, 990, 2, 1, 2, 3, 4},
      {600, 1, 1, "setuid", "setuid", daemon, 1, 1024 * 1024, 990, 2, 1, 2, 3, 4},
      // 700 has no cmdline, so 701 leads; 702 joins, and a member's cmdline is never read.
      {701, 1, 0, "/usr/bin/lead", "lead", "root", 2, 200 * 1024, 990, 4, 2, 4, 6, 8},
  };
  // The rows are compared by position, so both the size and the order of the list matter.
  ASSERT_EQ(d.Processes.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const DataProcess& g = *d.Processes[i];
    const TableRow& w = want[i];
    SCOPED_TRACE("entry " + std::to_string(i) + " " + w.name);
    EXPECT_EQ(g.PID, w.pid);
    EXPECT_EQ(g.PPID, w.ppid);
    EXPECT_EQ(g.UID, w.uid);
    EXPECT_EQ(g.Command, w.command);
    EXPECT_EQ(g.Name, w.name);
    EXPECT_EQ(g.User, w.user);
    EXPECT_EQ(g.Count, w.count);
    EXPECT_EQ(g.RSS, w.rss);
    EXPECT_EQ(g.Age, w.age);
    EXPECT_EQ(g.CPUCumulative, w.cpu);
    EXPECT_EQ(g.IOReadCharsCumulative, w.rchar);
    EXPECT_EQ(g.IOWriteCharsCumulative, w.wchar);
    EXPECT_EQ(g.IOReadBytesCumulative, w.readBytes);
    EXPECT_EQ(g.IOWriteBytesCumulative, w.writeBytes);
    // A load fills the running totals but leaves the five Instant fields at zero. One sum checks
    // them together.
    EXPECT_EQ(g.CPUInstant + g.IOReadCharsInstant + g.IOWriteCharsInstant + g.IOReadBytesInstant +
                  g.IOWriteBytesInstant,
              0u);
  }
}

TEST(LoadProcessList, UptimeZeroGivesNoAge) {
  common::Data d;
  // UptimeTicks is left unset here. Without an uptime no age can be worked out, so it must read 0
  // even though the start times and tick rate are known.
  d.TicksPerSecond = 100;
  ASSERT_FALSE(
      data::loadProcessList(d, utils::HostFs::Under(testsupport::FixturePath("processes/tree"))));
  ASSERT_FALSE(d.Processes.empty());
  for (const auto& p : d.Processes) EXPECT_EQ(p->Age, 0u) << p->Name;
}

TEST(LoadProcessList, UnlistableProcLeavesListAlone) {
  testsupport::TempDir tmp;
  common::Data d;
  // A placeholder that must survive: when proc cannot be listed, the error comes back before the
  // old list is touched.
  d.Processes.push_back(std::make_unique<DataProcess>());
  common::Error e = data::loadProcessList(d, utils::HostFs::Under(tmp.path() + "/missing"));
  ASSERT_TRUE(e);
  // The message has to carry the full path below the given root, so that a wrong root can be
  // recognised from the error alone.
  EXPECT_NE(e.text().find(tmp.path() + "/missing/proc"), std::string::npos) << e.text();
  EXPECT_EQ(d.Processes.size(), 1u);
}

TEST(GetProcessItem, MissingRequiredFileGivesNothing) {
  const utils::HostFs fs = utils::HostFs::Under(testsupport::FixturePath("processes/tree"));
  common::Data d;
  data::ProcessScan scan(fs);
  // The first three each lack one required file, and 12345 is not in the tree. All give a null
  // pointer, which is how the caller learns to pass over a process, for instance one that ended
  // during the scan.
  for (uint64_t pid : {306, 307, 308, 12345}) {
    EXPECT_EQ(data::getProcessItem(d, pid, scan), nullptr) << pid;
  }
  // Process 301 has zero I/O figures in the fixture table and is still returned as a full item, so
  // missing I/O data does not cost the process its place.
  auto noio = data::getProcessItem(d, 301, scan);
  ASSERT_NE(noio, nullptr);
  EXPECT_EQ(noio->Name, "noio");
  EXPECT_EQ(noio->Count, 1u);
}

TEST(GetProcessItem, MemberOfAKnownGroupNeedsNoCmdline) {
  const utils::HostFs fs = utils::HostFs::Under(testsupport::FixturePath("processes/tree"));
  common::Data d;
  data::ProcessScan scan(fs);
  // 702 has no cmdline: alone it cannot be read; as a member of the group of 701 it can.
  EXPECT_EQ(data::getProcessItem(d, 702, scan), nullptr);
  // Declared before the groups that write into it, so it is destroyed after them.
  std::vector<std::unique_ptr<DataProcess>> list;
  data::ProcessGroups groups(list);
  // Passing the groups is not enough by itself. While they are empty, 702 would have to start its
  // own group and needs a command line for that.
  EXPECT_EQ(data::getProcessItem(d, 702, scan, &groups), nullptr);
  // Now 701 leads a group for its name and user, which is the group 702 will be matched with.
  groups.Add(data::getProcessItem(d, 701, scan, &groups));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Command, "/usr/bin/lead");
  auto member = data::getProcessItem(d, 702, scan, &groups);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->Name, "lead");
  EXPECT_EQ(member->PID, 702u);
  // The member's own command stays empty because it was not read. The group keeps the command of
  // its first process.
  EXPECT_EQ(member->Command, "");
}

TEST(LoadProcessList, EachGroupLedByWhatGetProcessItemReads) {
  const utils::HostFs fs = utils::HostFs::Under(testsupport::FixturePath("processes/tree"));
  common::Data d;
  d.UptimeTicks = 1000;
  d.TicksPerSecond = 100;
  ASSERT_FALSE(data::loadProcessList(d, fs));
  ASSERT_FALSE(d.Processes.empty());
  // What a group takes from its first process, and what its members add up.
  auto own = [](const DataProcess& x) {
    return std::tie(x.PPID, x.UID, x.Command, x.Name, x.User, x.Age);
  };
  auto sums = [](const DataProcess& x) {
    return std::tie(x.RSS, x.CPUCumulative, x.IOReadCharsCumulative, x.IOWriteCharsCumulative,
                    x.IOReadBytesCumulative, x.IOWriteBytesCumulative);
  };
  data::ProcessScan scan(fs);
  for (const auto& g : d.Processes) {
    SCOPED_TRACE(std::to_string(g->PID) + " " + g->Name);
    // Read without groups, so the command line is fetched again and can be compared with the one
    // the group kept.
    std::unique_ptr<DataProcess> p = data::getProcessItem(d, g->PID, scan);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(own(*p), own(*g));
    // In a larger group the totals include other members, so they equal the figures of the first
    // process just when it is alone.
    if (g->Count == 1) {
      EXPECT_EQ(sums(*p), sums(*g));
    }
  }
}

// A copy of /bin/sleep under a name no other process has, so its group is ours alone.
class SleeperCopy {
 public:
  // The name takes at most 3 + 5 + 4 = 12 characters, below the 15 the kernel keeps, so it appears
  // whole in proc. Pid and random digits keep parallel runs apart.
  SleeperCopy() {
    std::random_device rd;
    char name[16];
    std::snprintf(name, sizeof name, "svs%d%04x", static_cast<int>(::getpid() % 100000),
                  rd() & 0xffff);
    name_ = name;
    path_ = dir_.path() + "/" + name_;
    std::filesystem::copy_file("/bin/sleep", path_);
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  testsupport::TempDir dir_;
  std::string name_;
  std::string path_;
};

// Waits (bounded) until `pid` runs the program named `name`.
bool waitForExec(pid_t pid, const std::string& name) {
  // Until the child has replaced itself with the program, proc still shows the name of the test. A
  // scan made too early would put it in the wrong group, so the name is polled every 10 ms for up
  // to 5 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string comm = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm == name + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LoadProcessList, RealProcessesOfOneProgram) {
  // Declared before the two processes that run the copy, so it is destroyed after them.
  SleeperCopy prog;
  testsupport::Process a({{prog.path(), "30"}, {}, "", "/dev/null"});
  testsupport::Process b({{prog.path(), "30"}, {}, "", "/dev/null"});
  ASSERT_TRUE(waitForExec(a.pid(), prog.name()));
  ASSERT_TRUE(waitForExec(b.pid(), prog.name()));

  common::Data d;
  d.TicksPerSecond = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  double uptime = 0;
  // The first number in the file is the uptime in seconds with a fraction, which the cast below
  // drops. It is read after both children have started, so their age comes out small.
  std::sscanf(testsupport::ReadFile("/proc/uptime").c_str(), "%lf", &uptime);
  d.UptimeTicks = static_cast<uint64_t>(uptime);
  ASSERT_FALSE(data::loadProcessList(d));

  const DataProcess* group = nullptr;
  for (const auto& p : d.Processes) {
    if (p->Name == prog.name()) {
      // Both children share name and user, so a second match would mean that they were not merged.
      EXPECT_EQ(group, nullptr) << "two groups for one program and user";
      group = p.get();
    }
  }
  ASSERT_NE(group, nullptr);
  // Directory names are taken in byte order, so the leader is the pid whose text sorts first, not
  // the smaller number: of 999 and 1000 it is 1000.
  const pid_t first = std::to_string(a.pid()) < std::to_string(b.pid()) ? a.pid() : b.pid();
  EXPECT_EQ(group->PID, static_cast<uint64_t>(first));
  EXPECT_EQ(group->PPID, static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(group->UID, static_cast<uint64_t>(::geteuid()));
  EXPECT_EQ(group->User, userName(::geteuid()));
  EXPECT_EQ(group->Command, prog.path());
  EXPECT_EQ(group->Count, 2u);
  EXPECT_GT(group->RSS, 0u);
  // The figure comes from a kB value multiplied by 1024, so a remainder would point to a wrong
  // unit.
  EXPECT_EQ(group->RSS % 1024, 0u);
  EXPECT_LE(group->Age, 5u);

  // The test process's own program is listed too (the table is not the ports' view).
  std::string comm = testsupport::ReadFile("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  bool self = false;
  // The process list includes the caller, unlike the port collector, which leaves its own process
  // out.
  for (const auto& p : d.Processes) self = self || p->Name == comm;
  EXPECT_TRUE(self) << comm;
}

}  // namespace
