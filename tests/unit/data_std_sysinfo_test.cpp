#include "agent/data/data_std_sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent/data/collectors.h"
#include "tests/support/test_support.h"

namespace data {
namespace {

std::string unameLabel() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return std::string(u.sysname) + " " + u.release;
}

void addItem(common::DataDisk& disk, uint64_t total, uint64_t free, bool mounted, bool swap) {
  if (!disk.DiskList) disk.DiskList.emplace();
  auto i = std::make_unique<common::DataDiskItem>();
  i->BytesTotal = total;
  i->BytesFree = free;
  i->IsMounted = mounted;
  i->IsSwap = swap;
  disk.DiskList->push_back(std::move(i));
}

// A sample as the earlier collectors leave it: 8 GB of memory, two file systems, one idle entry
// that is not mounted, and a 1 GiB swap partition.
common::Data sampleWithSections() {
  common::Data d;
  d.Memory = std::make_unique<common::DataMemory>();
  d.Memory->RealUsed = 6144000000;
  d.Memory->RealFree = 2048000000;
  d.Memory->SwapUsed = 777;  // not used: swap comes from the disk list and /proc/swaps
  d.Disk = std::make_unique<common::DataDisk>();
  addItem(*d.Disk, 1000, 400, true, false);
  addItem(*d.Disk, 2000, 500, true, false);
  addItem(*d.Disk, 5000, 0, false, false);
  addItem(*d.Disk, 1073741824, 1072693248, true, true);
  addItem(*d.Disk, 64, 0, false, true);
  return d;
}

constexpr uint64_t kSwapPart = 1073741824, kSwapPartUsed = 1048576;
// The fixtures' swap files: 4 KiB with 1 KiB used, and one beyond 32 bits read as 4294967295 KiB.
constexpr uint64_t kSwapFiles = 4096 + 4294967295ull * 1024;
constexpr uint64_t kSwapFilesUsed = 1024 + 4294967295ull * 1024;

struct TreeCase {
  std::string dir;
  bool wantError;
  std::string cpu;
  bool kernel;  // the uname label is expected
  std::string dist, version;
  uint64_t swapSize, swapUsed;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.dir; }

class SysInfoTree : public testing::TestWithParam<TreeCase> {};

TEST_P(SysInfoTree, FillsSectionFromFixture) {
  const TreeCase& c = GetParam();
  common::Data d = sampleWithSections();
  common::Error err =
      GetDataSysInfo(d, utils::HostFs::Under(testsupport::FixturePath("sysinfo/" + c.dir)));
  EXPECT_EQ(static_cast<bool>(err), c.wantError) << err.text();
  ASSERT_NE(d.SysInfo, nullptr);
  const common::DataSystemInfo& s = *d.SysInfo;
  EXPECT_EQ(s.CpuLabel, c.cpu);
  EXPECT_EQ(s.KernelLabel, c.kernel ? unameLabel() : "");
  EXPECT_EQ(s.OsDistLabel, c.dist);
  EXPECT_EQ(s.OsVersionLabel, c.version);
  EXPECT_EQ(s.AppApacheVersion + s.AppNginxVersion + s.AppMysqlVersion + s.AppPgsqlVersion, "");
  // Totals are filled whatever failed.
  EXPECT_EQ(s.RealMemorySize, 8192000000u);
  EXPECT_EQ(s.RealMemoryUsed, 6144000000u);
  EXPECT_EQ(s.DiskTotalSize, 3000u);
  EXPECT_EQ(s.DiskTotalUsed, 2100u);
  EXPECT_EQ(s.SwapMemorySize, c.swapSize);
  EXPECT_EQ(s.SwapMemoryUsed, c.swapUsed);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SysInfoTree,
    testing::Values(
        // First model name, trimmed; PRETTY_NAME, NAME_EXTRA and lines without a key ignored.
        TreeCase{"debian", false, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", true,
                 "Debian GNU/Linux", "12", kSwapPart + kSwapFiles, kSwapPartUsed + kSwapFilesUsed},
        // Single quotes stay; no /proc/swaps is no error.
        TreeCase{"single_quoted", false, "ARMv8 Processor rev 1 (v8l)", true, "'Alpine Linux'",
                 "3.19.1", kSwapPart, kSwapPartUsed},
        // "" gives an empty name; only the first "=" divides; a quoted key is another key.
        TreeCase{"empty_name", false, "QEMU Virtual CPU version 2.5+", true, "", "a=b=c", kSwapPart,
                 kSwapPartUsed},
        // No model name line; values are not trimmed, so a carriage return keeps the quotes; a
        // later NAME line overwrites.
        TreeCase{"no_model_name", false, "", true, "Ubuntu Two", "\"22.04\"\r", kSwapPart,
                 kSwapPartUsed},
        TreeCase{"no_cpuinfo", true, "", false, "", "", kSwapPart + kSwapFiles,
                 kSwapPartUsed + kSwapFilesUsed},
        TreeCase{"no_osrelease", true, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", true, "", "",
                 kSwapPart, kSwapPartUsed}),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.dir; });

TEST(SysInfo, WithoutMemoryAndDiskSectionsTheRestIsCollected) {
  common::Data d;
  common::Error err =
      GetDataSysInfo(d, utils::HostFs::Under(testsupport::FixturePath("sysinfo/debian")));
  EXPECT_FALSE(err) << err.text();
  ASSERT_NE(d.SysInfo, nullptr);
  EXPECT_EQ(d.SysInfo->RealMemorySize, 0u);
  EXPECT_EQ(d.SysInfo->RealMemoryUsed, 0u);
  EXPECT_EQ(d.SysInfo->DiskTotalSize, 0u);
  EXPECT_EQ(d.SysInfo->SwapMemorySize, kSwapFiles);
  EXPECT_EQ(d.SysInfo->SwapMemoryUsed, kSwapFilesUsed);
  EXPECT_EQ(d.SysInfo->OsDistLabel, "Debian GNU/Linux");
  EXPECT_EQ(d.SysInfo->CpuLabel, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
}

TEST(SysInfo, AbsentDiskListAddsNothing) {
  common::DataDisk disk;  // no entry: the list is absent
  common::DataSystemMemory mem;
  addDiskTotals(&disk, mem);
  addDiskTotals(nullptr, mem);
  EXPECT_EQ(mem.DiskTotalSize + mem.DiskTotalUsed + mem.SwapMemorySize + mem.SwapMemoryUsed, 0u);
}

TEST(ParseSwapFiles, Lines) {
  struct Case {
    std::string name, text;
    uint64_t size, used;
  };
  const std::vector<Case> cases = {
      {"file", "/swapfile file 4 1 -2\n", 4096, 1024},
      {"partition passed over", "/dev/sda2 partition 4 1 -2\n", 0, 0},
      {"heading passed over", "Filename Type Size Used Priority\n", 0, 0},
      {"four fields passed over", "/swapfile file 4 1\n", 0, 0},
      {"beyond 32 bits", "/big file 4294967296 99999999999999999999999 -2\n", 4294967295ull * 1024,
       4294967295ull * 1024},
      {"exactly 32 bits", "/big file 4294967295 0 -2\n", 4294967295ull * 1024, 0},
      {"not a number", "/odd file 12k 1 -2\n", 0, 1024},
      {"two files add up", "/a file 1 1 -2\n/b file 2 0 -3\n", 3072, 1024},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::DataSystemMemory mem;
    parseSwapFiles(c.text, mem);
    EXPECT_EQ(mem.SwapMemorySize, c.size);
    EXPECT_EQ(mem.SwapMemoryUsed, c.used);
  }
}

TEST(ParseOsRelease, Lines) {
  struct Case {
    std::string text, dist, version;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Fedora Linux\"\nVERSION_ID=39\n", "Fedora Linux", "39"},
      {"NAME=\"\n", "\"", ""},              // one quote is no pair
      {"NAME=\"\"\"\n", "\"", ""},          // only the outer pair goes
      {"NAME=\"a\" \n", "\"a\" ", ""},      // blanks are not trimmed
      {"NAME=\"x\\\"y\"\n", "x\\\"y", ""},  // no unescaping
      {" NAME=x\nNAME =y\n", "", ""},
      {"=NAME=x\n", "", ""},
      {"NAME=first\nNAME=second", "second", ""},
      {"VERSION_ID=\n", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    common::DataSystemText t;
    parseOsRelease(c.text, t);
    EXPECT_EQ(t.OsDistLabel, c.dist) << c.text;
    EXPECT_EQ(t.OsVersionLabel, c.version) << c.text;
  }
}

}  // namespace
}  // namespace data
