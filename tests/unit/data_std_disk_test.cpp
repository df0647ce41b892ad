/*
 * Tests the disk collector first as a whole and then piece by piece. The parameterised suite runs
 * GetDataDisks on fixture trees and compares the entries and the Combined totals with figures
 * written as sector counts times 512. Tests with generated trees cover what a fixture cannot hold,
 * such as space figures, which come from statfs on the running host. The remaining tests hand text
 * straight to the parsers of mount paths, kernel command line, swap table and disk statistics,
 * where malformed lines are easiest to show.
 */
#include "agent/data/data_std_disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/data/collectors.h"
#include "tests/support/test_support.h"

namespace data {
namespace {

// What a test expects of one entry; the space figures of mount entries come from statfs and are
// checked separately.
struct Entry {
  std::string name;
  std::string path;
  bool isSwap = false;
  uint64_t reads = 0, writes = 0, readBytes = 0, writeBytes = 0;
  uint64_t swapTotal = 0, swapFree = 0;  // swap entries only

  // Compares member by member, so a field added to Entry is checked at once. PrintTo has to be
  // extended by hand, or a mismatch in the new field prints two equal-looking entries.
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Entry.
// Without it a failed comparison would show raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.name << " " << e.path << (e.isSwap ? " swap" : "") << " r=" << e.reads
      << " w=" << e.writes << " rb=" << e.readBytes << " wb=" << e.writeBytes
      << " st=" << e.swapTotal << " sf=" << e.swapFree << "}";
}

// Flattens the list into comparable values in the collector's order, so a comparison checks order
// as well. The list must be present: dereferencing an absent one is undefined, and the caller
// asserts has_value() first.
std::vector<Entry> entries(const common::DataDisk& disk) {
  std::vector<Entry> out;
  for (const auto& i : *disk.DiskList) {
    // The initialisers are positional and have to follow the member order of Entry. Neighbouring
    // counters share a type, so a swapped pair would compile. Space is copied for swap entries
    // alone; a mount entry gets zeros here, which lets the expected values leave it out.
    Entry e{i->Name,
            i->Path,
            i->IsSwap,
            i->ReadCountCumulative,
            i->WriteCountCumulative,
            i->ReadBytesCumulative,
            i->WriteBytesCumulative,
            i->IsSwap ? i->BytesTotal : 0,
            i->IsSwap ? i->BytesFree : 0};
    out.push_back(e);
  }
  return out;
}

struct Combined {
  uint64_t reads = 0, writes = 0, readBytes = 0, writeBytes = 0;
};

// The dir is both the fixture directory under disk/ and the test's name suffix, so it has to be
// unique and made of letters, digits and underscores. An absent list differs from an empty one:
// the test compares presence before content.
struct TreeCase {
  std::string dir;
  bool wantError;
  std::optional<std::vector<Entry>> list;  // nothing: disk_list absent
  Combined combined;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.dir; }

class DiskTree : public testing::TestWithParam<TreeCase> {};

// An expected error does not end the test. With missing_mtab the section must exist without a
// list, and with missing_diskstats the mount and swap entries must be there with zero counters.
TEST_P(DiskTree, FillsSectionFromFixture) {
  const TreeCase& c = GetParam();
  common::Data d;
  common::Error err =
      GetDataDisks(d, utils::HostFs::Under(testsupport::FixturePath("disk/" + c.dir)));
  EXPECT_EQ(static_cast<bool>(err), c.wantError) << err.text();
  ASSERT_NE(d.Disk, nullptr);
  // Has to be an assertion that stops the test, since the lines below dereference the list
  // whenever one is expected.
  ASSERT_EQ(d.Disk->DiskList.has_value(), c.list.has_value());
  if (c.list) {
    EXPECT_EQ(entries(*d.Disk), *c.list);
    for (const auto& i : *d.Disk->DiskList) EXPECT_TRUE(i->IsMounted) << i->Name;
  }
  const common::DataDiskBasics& comb = d.Disk->Combined;
  EXPECT_EQ(comb.ReadCountCumulative, c.combined.reads);
  EXPECT_EQ(comb.WriteCountCumulative, c.combined.writes);
  EXPECT_EQ(comb.ReadBytesCumulative, c.combined.readBytes);
  EXPECT_EQ(comb.WriteBytesCumulative, c.combined.writeBytes);
}

// Sector counts are always in 512-byte units.
constexpr uint64_t S = 512;
// The vda lines every /dev/root fixture carries.
const Combined kVda{20 + 12, 10 + 8, (200 + 96) * S, (100 + 64) * S};
// Supplies the second summand of each kVda figure: 12 of the 32 reads, and 96 * 512 = 49152 of the
// bytes read. The other summand belongs to a line that gets no entry.
const Entry kVda1{"vda1", "/", false, 12, 8, 96 * S, 64 * S};

// Combined adds up more lines than there are entries: in sda1_root it holds 50 + 1000 + 900 = 1950
// reads while sda1 itself has 900. When two mounts name one device, the later entry takes the
// counters, so in mounted_twice /srv stays at zero. An unresolved root UUID keeps its text as the
// name, and without a root parameter the name is "root". Swap space is in bytes: 1048576 KiB
// become 1073741824.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DiskTree,
    testing::Values(
        // proc, tmpfs, sysfs, host:path, indented and one-field lines give no entry; idle sda2
        // and the nine-field sda3 add nothing; sda and loop0 count in Combined only.
        TreeCase{"sda1_root",
                 false,
                 std::vector<Entry>{{"sda1", "/", false, 900, 450, 70000 * S, 36000 * S}},
                 {50 + 1000 + 900, 500 + 450, (400 + 80000 + 70000) * S, (40000 + 36000) * S}},
        TreeCase{"root_device", false, std::vector<Entry>{kVda1}, kVda},
        TreeCase{"root_uuid", false, std::vector<Entry>{kVda1}, kVda},
        TreeCase{"root_uuid_last", false, std::vector<Entry>{kVda1}, kVda},
        // root= as the last parameter ends at the line feed.
        TreeCase{"root_last_param", false, std::vector<Entry>{kVda1}, kVda},
        TreeCase{"root_uuid_unresolved", false, std::vector<Entry>{{"UUID=deadbeef-0000", "/"}},
                 kVda},
        TreeCase{"root_absent", false, std::vector<Entry>{{"root", "/"}}, kVda},
        TreeCase{"root_no_cmdline", false, std::vector<Entry>{{"root", "/"}}, kVda},
        // nfsroot= holds the first "root=".
        TreeCase{"root_in_longer",
                 false,
                 std::vector<Entry>{{"vdb2", "/", false, 3, 0, 24 * S, 0}},
                 {kVda.reads + 3, kVda.writes, kVda.readBytes + 24 * S, kVda.writeBytes}},
        TreeCase{"mounted_twice",
                 false,
                 std::vector<Entry>{
                     {"sdb1", "/srv"},
                     {"sdb1", "/var/lib/sorvane-bind", false, 60, 20, 4800 * S, 1600 * S}},
                 {130, 50, (5600 + 4800) * S, (2400 + 1600) * S}},
        // The swap file and the malformed lines give no entry.
        TreeCase{"swap",
                 false,
                 std::vector<Entry>{
                     {"sda1", "/", false, 10, 10, 80 * S, 80 * S},
                     {"sda2", "swap-sda2", true, 4, 256, 32 * S, 2048 * S, 1073741824, 1072693248}},
                 {14, 266, 112 * S, 2128 * S}},
        // hw_sector_size 4096 changes nothing.
        TreeCase{"sector_4096",
                 false,
                 std::vector<Entry>{{"sdc1", "/data", false, 7, 9, 56 * S, 72 * S},
                                    {"sda1", "/", false, 1, 2, 8 * S, 16 * S}},
                 {18, 31, (80 + 56 + 8) * S, (160 + 72 + 16) * S}},
        TreeCase{"missing_mtab", true, std::nullopt, {}},
        TreeCase{
            "missing_diskstats",
            true,
            std::vector<Entry>{{"sda1", "/"}, {"sda2", "swap-sda2", true, 0, 0, 0, 0, 8192, 4096}},
            {}}),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.dir; });

// Covers a tree that reads without error but holds neither a device mount nor a swap device.
// GoogleTest registers the parameterised tests under Fixtures/DiskTree, so this plain test can use
// the bare suite name.
TEST(DiskTree, NoEntryLeavesListAbsent) {
  testsupport::TempDir tmp;
  tmp.Write("etc/mtab", "proc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n");
  tmp.Write("proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n");
  tmp.Write("proc/diskstats", "   8       0 sda 5 0 40 0 6 0 48 0 0 0 0\n");
  common::Data d;
  EXPECT_FALSE(GetDataDisks(d, utils::HostFs::Under(tmp.path())));
  ASSERT_NE(d.Disk, nullptr);
  // Absent, not present and empty: code that reads the list has to test for it first.
  EXPECT_FALSE(d.Disk->DiskList.has_value());
  // The sda line still counts although no entry refers to it: 40 sectors * 512 = 20480 bytes.
  EXPECT_EQ(d.Disk->Combined.ReadBytesCumulative, 40 * S);
}

// Only the tables come from the temporary tree. The mount point is looked up on the host as
// written, which is why the expected figures are those of the real "/".
TEST(DiskSpace, MountEntriesTakeStatfsOfTheirMountPoint) {
  struct statfs root {};
  ASSERT_EQ(::statfs("/", &root), 0);
  testsupport::TempDir tmp;
  tmp.Write("etc/mtab",
            "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /nonexistent/sorvane-test-mnt ext4 rw 0 0\n");
  common::Data d;
  // The result is dropped on purpose: the tree has no proc/diskstats, and the missing_diskstats
  // fixture shows that this gives an error while the entries are kept.
  GetDataDisks(d, utils::HostFs::Under(tmp.path()));
  ASSERT_TRUE(d.Disk && d.Disk->DiskList);
  ASSERT_EQ(d.Disk->DiskList->size(), 2u);
  const common::DataDiskItem& r = *(*d.Disk->DiskList)[0];
  // f_blocks counts units of f_bsize, so 1000 blocks of 4096 make 4096000 bytes. Totals can be
  // compared exactly; free space may change between the test's statfs and the collector's, so it
  // is only checked against bounds.
  EXPECT_EQ(r.BytesTotal, static_cast<uint64_t>(root.f_blocks) * root.f_bsize);
  EXPECT_EQ(r.INodeTotal, static_cast<uint64_t>(root.f_files));
  EXPECT_GT(r.BytesTotal, 0u);
  EXPECT_LE(r.BytesFree, r.BytesTotal);
  EXPECT_GT(r.BytesFree, 0u);
  // A mount point statfs cannot reach keeps its entry with zero space.
  const common::DataDiskItem& gone = *(*d.Disk->DiskList)[1];
  EXPECT_EQ(gone.Name, "sdb1");
  EXPECT_EQ(gone.BytesTotal + gone.BytesFree + gone.INodeTotal + gone.INodeFree, 0u);
}

// The mount table writes a blank as \040 and a tab as \011. The entry keeps that spelling in Path,
// while statfs needs the real bytes.
TEST(DiskSpace, EscapedMountPointIsDecodedForStatfsOnly) {
  testsupport::TempDir tmp;
  const std::string mnt = tmp.path() + "/mnt point\tx";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // The doubled backslashes put four characters, such as \040, into the file. The directory made
  // above has the single blank and tab instead, so the written spelling names nothing that exists.
  const std::string written = tmp.path() + "/mnt\\040point\\011x";
  tmp.Write("etc/mtab", "/dev/sdd1 " + written + " ext4 rw 0 0\n");
  common::Data d;
  GetDataDisks(d, utils::HostFs::Under(tmp.path()));
  ASSERT_TRUE(d.Disk && d.Disk->DiskList);
  ASSERT_EQ(d.Disk->DiskList->size(), 1u);
  const common::DataDiskItem& item = *(*d.Disk->DiskList)[0];
  EXPECT_EQ(item.Name, "sdd1");
  EXPECT_EQ(item.Path, written);
  struct statfs st {};
  ASSERT_EQ(::statfs(mnt.c_str(), &st), 0);
  EXPECT_EQ(item.BytesTotal, static_cast<uint64_t>(st.f_blocks) * st.f_bsize);
  // An unreachable mount point would leave zero here, so a non-zero total shows that the decoded
  // path was the one looked up.
  EXPECT_GT(item.BytesTotal, 0u);
  EXPECT_GT(item.INodeTotal, 0u);
}

// Decoding is one pass from left to right over four escapes: blank, tab, line feed and backslash.
// In "/mnt/\134040" the \134 becomes a backslash and the following 040 is copied as plain digits.
// An unknown or cut-off escape is copied unchanged, even at the very end of the path.
TEST(DecodeMountPath, Escapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/mnt/a\\040b", "/mnt/a b"},
      {"/mnt/tab\\011nl\\012bs\\134", "/mnt/tab\tnl\nbs\\"},
      {"/mnt/\\134040", "/mnt/\\040"},  // an escaped backslash is not read again
      {"/mnt/\\041", "/mnt/\\041"},     // not one of the four the table writes
      {"/mnt/end\\04", "/mnt/end\\04"},
      {"/mnt/end\\", "/mnt/end\\"},
      {"\\040", " "},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeMountPath(c.in), c.out) << c.in;
}

// The first "root=" wins wherever it stands, even inside a longer word such as nfsroot=. The value
// runs to the next blank, line feed or end of text. "root= ro" therefore gives an empty string,
// which is not the same as no parameter at all.
TEST(ParseRootParameter, CommandLines) {
  struct Case {
    std::string cmdline;
    std::optional<std::string> root;
  };
  const std::vector<Case> cases = {
      {"BOOT_IMAGE=/vmlinuz root=/dev/vda1 ro quiet\n", "/dev/vda1"},
      {"ro root=/dev/vda1\n", "/dev/vda1"},
      {"ro root=/dev/vda1", "/dev/vda1"},
      {"root=UUID=0f3c-1a ro", "UUID=0f3c-1a"},
      {"nfsroot=10.0.0.1:/srv root=/dev/sda1", "10.0.0.1:/srv"},
      {"root=/dev/sda1 root=/dev/sdb1", "/dev/sda1"},
      {"root= ro", ""},
      {"ro\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRootParameter(c.cmdline), c.root) << c.cmdline;
}

// A line gives a device when it starts with the name, has type partition and carries at least the
// used column. That drops the header, the swap file, the sdb and sdc lines and the indented sdd
// line. Sizes are in KiB and come out in bytes.
TEST(ParseSwapDevices, Lines) {
  SwapDeviceMap m = parseSwapDevices(
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/dev/sda2 partition 1048576 1024 -2\n"
      "/swapfile file 2097152 0 -3\n"
      "/dev/dm-1 partition 4 x -4\n"
      "/dev/sda2 partition 8 2 -5\n"
      "/dev/sdb partition 12\n"
      "/dev/sdc\n"
      " /dev/sdd partition 4 4 -1\n"
      "/var/swap/part partition 16 8 -1\n");
  std::vector<std::string> names;
  // The map key has to repeat the device's own name. Names are collected in key order, so the
  // expected list is sorted: "/" comes before "d" and "s".
  for (const auto& [name, dev] : m) {
    EXPECT_EQ(name, dev.DevName);
    names.push_back(name);
  }
  // Only "/dev/" is removed from a name.
  EXPECT_EQ(names, (std::vector<std::string>{"/var/swap/part", "dm-1", "sda2"}));
  // The later sda2 line replaces the earlier one.
  EXPECT_EQ(m["sda2"].Size, 8u * 1024);
  EXPECT_EQ(m["sda2"].Used, 2u * 1024);
  EXPECT_EQ(m["dm-1"].Size, 4u * 1024);
  // The used column of dm-1 is "x". A column that is no number reads as 0 and does not discard the
  // line.
  EXPECT_EQ(m["dm-1"].Used, 0u);
  EXPECT_EQ(m["/var/swap/part"].Size, 16u * 1024);
}

// The result carries no error, so a missing proc/swaps looks the same as a table without swap
// devices.
TEST(ParseSwapDevices, MissingFileGivesEmptyMap) {
  EXPECT_TRUE(
      getSwapDevicesAsMap(utils::HostFs::Under(testsupport::FixturePath("disk/none"))).empty());
}

// Counting from 1, name, reads, sectors read, writes and sectors written are fields 3, 4, 6, 8 and
// 10. Ten fields are enough, as in the nvme0n1p1 line; the sda1 line has nine and is dropped,
// which is why sda2 is the third result.
TEST(ParseDiskStats, FieldsAndShortLines) {
  std::vector<diskStatsLine> lines = parseDiskStats(
      "   8       0 sda 11 1 22 3 33 4 44 5 0 6 7\n"
      " 259       1 nvme0n1p1 1 0 2 0 3 0 4\n"
      "   8       1 sda1 1 0 2 0 3 0\n"
      "   8       2 sda2 x 0 y 0 z 0 99999999999999999999\n"
      "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Name, "sda");
  EXPECT_EQ(lines[0].Reads, 11u);
  EXPECT_EQ(lines[0].SectorsRead, 22u);
  EXPECT_EQ(lines[0].Writes, 33u);
  EXPECT_EQ(lines[0].SectorsWritten, 44u);
  EXPECT_EQ(lines[1].Name, "nvme0n1p1");
  EXPECT_EQ(lines[2].Name, "sda2");
  EXPECT_EQ(lines[2].Reads, 0u);
  // Twenty nines exceed 64 bits and saturate at the maximum instead of wrapping, while the letters
  // in the other columns read as 0.
  EXPECT_EQ(lines[2].SectorsWritten, UINT64_MAX);
}

// The device is in the mount entries and in the swap map at once. The existing entry is then
// marked as swap and still receives its counters.
TEST(ApplyDiskStats, SwapDeviceMarksItsMountEntry) {
  common::DataDisk disk;
  common::DataDiskItem item;
  item.Name = "sdb2";
  // The map holds plain pointers and owns nothing: applyDiskStats writes through them into item,
  // which has to outlive the call.
  std::map<std::string, common::DataDiskItem*, std::less<>> entries{{"sdb2", &item}};
  SwapDeviceMap swaps{{"sdb2", swapDevice{"sdb2", 1024, 0}}};
  applyDiskStats("   8 18 sdb2 1 0 2 0 3 0 4 0 0 0 0\n   8 19 sdb3 0 0 0 0 0 0 0 0 0 0 0\n",
                 entries, swaps, disk);
  EXPECT_TRUE(item.IsSwap);
  EXPECT_EQ(item.ReadBytesCumulative, 2 * S);
  EXPECT_EQ(item.WriteBytesCumulative, 4 * S);
  // The sdb3 line holds nothing but zeros, so the totals stay those of sdb2.
  EXPECT_EQ(disk.Combined.ReadCountCumulative, 1u);
  EXPECT_EQ(disk.Combined.WriteCountCumulative, 3u);
}

}  // namespace
}  // namespace data
