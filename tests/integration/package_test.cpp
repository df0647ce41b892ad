// Builds the Debian package from this build, installs it with dpkg, runs the installed agent, and
// removes it again. It changes the machine, so it runs only as root and only where nothing of ours
// is installed already.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Run;

bool packageInstalled() {
  auto r = Run({"dpkg-query", "-W", "-f=${Status}", "sorvane-agent"}, 30s);
  return r.status == 0 && r.out.find("installed") != std::string::npos &&
         r.out.find("not-installed") == std::string::npos;
}

TEST(Package, InstallsRunsAndRemovesCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a package";
  if (packageInstalled() || std::filesystem::exists("/etc/sorvane.conf") ||
      std::filesystem::exists("/usr/bin/sorvane-agent")) {
    GTEST_SKIP() << "an agent is already installed on this machine; not touching it";
  }
  testsupport::TempDir out;
  auto built = Run({"cpack", "-G", "DEB", "-B", out.path(), "--config",
                    testsupport::BinaryPath("CPackConfig.cmake")},
                   300s);
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  std::string deb;
  for (const auto& e : std::filesystem::directory_iterator(out.path())) {
    if (e.path().extension() == ".deb") deb = e.path();
  }
  ASSERT_FALSE(deb.empty());

  auto info = Run({"dpkg-deb", "-f", deb, "Depends"}, 30s);
  for (const char* lib : {"libcurl4", "libre2", "zlib1g", "libmariadb3", "libpq5", "libfmt"}) {
    EXPECT_NE(info.out.find(lib), std::string::npos) << "missing dependency " << lib << ": " << info.out;
  }
  auto conffiles = Run({"sh", "-c", "dpkg-deb --ctrl-tarfile '" + deb + "' | tar -xOf - ./conffiles"}, 30s);
  EXPECT_EQ(conffiles.out, "/etc/sorvane.conf\n");

  auto installed = Run({"dpkg", "-i", deb}, 300s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  auto help = Run({"/usr/bin/sorvane-agent", "-h"}, 30s);
  EXPECT_EQ(help.status, 2);
  EXPECT_NE(help.err.find("-s"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("Server address"), std::string::npos) << help.err;

  struct stat st {};
  ASSERT_EQ(::stat("/etc/sorvane.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_TRUE(std::filesystem::exists("/usr/lib/systemd/system/sorvane-agent.service"));
  // Installed, not enabled.
  EXPECT_FALSE(std::filesystem::exists(
      "/etc/systemd/system/multi-user.target.wants/sorvane-agent.service"));
  auto verify = Run({"systemd-analyze", "verify", "/usr/lib/systemd/system/sorvane-agent.service"}, 60s);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  auto removed = Run({"dpkg", "--purge", "sorvane-agent"}, 300s);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(std::filesystem::exists("/usr/bin/sorvane-agent"));
  EXPECT_FALSE(std::filesystem::exists("/etc/sorvane.conf"));
  EXPECT_FALSE(std::filesystem::exists("/usr/lib/systemd/system/sorvane-agent.service"));
  EXPECT_FALSE(packageInstalled());
}

TEST(Package, UnitIsRatedOkBySystemd) {
  auto r = Run({"systemd-analyze", "security", "--offline=yes",
                std::string(SORVANE_SOURCE_DIR) + "/packaging/sorvane-agent.service"},
               60s);
  ASSERT_NE(r.out.find("Overall exposure level"), std::string::npos) << r.out << r.err;
  // "OK" or better: SAFE, OK. Worse ratings are MEDIUM, EXPOSED, UNSAFE.
  EXPECT_TRUE(r.out.find(" OK ") != std::string::npos || r.out.find(" SAFE ") != std::string::npos)
      << r.out.substr(r.out.find("Overall"));
}

}  // namespace
