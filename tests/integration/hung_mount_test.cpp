// A mount whose statfs never answers (a FUSE file system that sleeps) must not stop the disk
// collector: the entry is reported with zero space, and the next collection does not wait again.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/data/collectors.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

bool mounted(const std::string& path) {
  return testsupport::ReadFile("/proc/mounts").find(" " + path + " ") != std::string::npos;
}

TEST(HungMount, DiskCollectorKeepsGoingWithZeroSpace) {
  if (::geteuid() != 0 || !std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "needs root and FUSE";
  if (testsupport::Run({"/usr/bin/python3", "-c", "import fusepy"}, 30s).status != 0) {
    GTEST_SKIP() << "python3-fusepy is not installed";
  }
  testsupport::TempDir dir;
  const std::string mnt = dir.path() + "/hung";
  std::filesystem::create_directories(mnt);
  testsupport::Process::Options options;
  options.argv = {"/usr/bin/python3", std::string(SORVANE_SOURCE_DIR) + "/tests/support/hang_fs.py", mnt, "20"};
  testsupport::Process fs(options);
  for (int i = 0; i < 500 && !mounted(mnt); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(mounted(mnt)) << fs.Stderr();

  const std::string root = dir.path() + "/host";
  dir.Write("host/etc/mtab", "/dev/fake0 " + mnt + " fuse rw 0 0\n/dev/vda1 / ext4 rw 0 0\n");
  dir.Write("host/proc/diskstats", "");
  const utils::HostFs host = utils::HostFs::Under(root);

  for (int round = 0; round < 2; ++round) {
    common::Data data;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(data::GetDataDisks(data, host));
    auto took = std::chrono::steady_clock::now() - start;
    // The deadline is 2 s; the file system would answer only after 20 s.
    EXPECT_LT(took, 10s) << "round " << round;
    ASSERT_TRUE(data.Disk && data.Disk->DiskList);
    ASSERT_EQ(data.Disk->DiskList->size(), 2u);
    EXPECT_EQ((*data.Disk->DiskList)[0]->Path, mnt);
    EXPECT_EQ((*data.Disk->DiskList)[0]->BytesTotal, 0u);
    EXPECT_GT((*data.Disk->DiskList)[1]->BytesTotal, 0u);
  }

  ::kill(fs.pid(), SIGKILL);
  fs.Wait(5s);
  ::umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_FALSE(mounted(mnt));
}

}  // namespace
