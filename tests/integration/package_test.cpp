// Builds the Debian packages with `make package`, installs them with dpkg, runs the installed
// programs, and removes them again. It changes the machine, so it runs only as root and only where
// nothing of ours is installed already.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "tests/support/gateway_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

// The sections of an ELF file, as readelf names them.
std::vector<std::string> elfSections(const std::string& path) {
  auto r = ts::Run({"readelf", "-S", "-W", path}, 30s);
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto open = line.find("] ");
    if (line.find('[') == std::string::npos || open == std::string::npos) continue;
    std::istringstream fields(line.substr(open + 2));
    std::string name;
    if (fields >> name) names.push_back(name);
  }
  return names;
}

bool hasSection(const std::vector<std::string>& sections, std::string_view prefix) {
  return std::any_of(sections.begin(), sections.end(),
                     [&](const std::string& s) { return s.starts_with(prefix); });
}

// "ab/cdef….debug", where the debug information of a binary with that build ID is filed.
std::string buildIdPath(const std::string& path) {
  auto r = ts::Run({"readelf", "-n", path}, 30s);
  auto at = r.out.find("Build ID: ");
  if (at == std::string::npos) return "";
  std::istringstream rest(r.out.substr(at + 10));
  std::string id;
  rest >> id;
  return id.size() < 3 ? "" : id.substr(0, 2) + "/" + id.substr(2) + ".debug";
}

bool packageInstalled() {
  auto r = ts::Run({"dpkg-query", "-W", "-f=${Status}", "sorvane-agent"}, 30s);
  return r.status == 0 && r.out.find("installed") != std::string::npos &&
         r.out.find("not-installed") == std::string::npos;
}

// The packages as `make package` makes them, in a package build directory of its own under a
// temporary directory: made once, by the first test that needs them.
struct MadePackages {
  testsupport::TempDir dir;
  std::string build;
  testsupport::RunResult run;
  std::map<std::string, std::string> files;  // *.deb and *.ddeb, by name
};

const MadePackages& madePackages() {
  static std::unique_ptr<MadePackages> made;
  if (made) return *made;
  made = std::make_unique<MadePackages>();
  made->build = made->dir.path() + "/pkg";
  // As a user runs it: nothing of a make this test may run under.
  made->run = ts::Run({"make", "--no-print-directory", "-C", SORVANE_SOURCE_DIR, "package",
                       "PKG_BUILD=" + made->build},
                      1500s, {{"MAKEFLAGS", ""}, {"MAKELEVEL", ""}});
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(made->build, ec)) {
    const std::string name = e.path().filename();
    if (name.ends_with(".deb") || name.ends_with(".ddeb")) made->files[name] = e.path();
  }
  return *made;
}

// The packages `make package` made; a test failure when it failed.
std::map<std::string, std::string> buildPackages() {
  const MadePackages& made = madePackages();
  EXPECT_EQ(made.run.status, 0) << made.run.out << made.run.err;
  return made.files;
}

// The package file of `package` among `files`, of the given extension; empty when none.
std::string packageFile(const std::map<std::string, std::string>& files, const std::string& package,
                        const std::string& extension) {
  for (const auto& [name, path] : files) {
    if (name.starts_with(package + "_") && name.ends_with(extension)) return path;
  }
  return "";
}

TEST(Package, InstallsRunsAndRemovesCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a package";
  if (packageInstalled() || std::filesystem::exists("/etc/sorvane.conf") ||
      std::filesystem::exists("/usr/bin/sorvane-agent") ||
      std::filesystem::exists("/usr/local/bin/sorvane-agent") ||
      std::filesystem::exists("/usr/local/etc/sorvane.conf")) {
    GTEST_SKIP() << "an agent is already installed on this machine; not touching it";
  }
  auto packages = buildPackages();
  std::string deb = packageFile(packages, "sorvane-agent", ".deb");
  std::string ddeb = packageFile(packages, "sorvane-agent-dbgsym", ".ddeb");
  ASSERT_FALSE(deb.empty());
  // The debug information travels apart from the package.
  ASSERT_FALSE(ddeb.empty()) << "no -dbgsym package beside " << deb;
  auto debugFiles = ts::Run({"dpkg-deb", "-c", ddeb}, 30s);
  ASSERT_EQ(debugFiles.status, 0) << debugFiles.err;

  auto info = ts::Run({"dpkg-deb", "-f", deb, "Depends"}, 30s);
  for (const char* lib : {"libcurl4", "libre2", "zlib1g", "libmariadb3", "libpq5", "libfmt"}) {
    EXPECT_NE(info.out.find(lib), std::string::npos)
        << "missing dependency " << lib << ": " << info.out;
  }
  auto conffiles =
      ts::Run({"sh", "-c", "dpkg-deb --ctrl-tarfile '" + deb + "' | tar -xOf - ./conffiles"}, 30s);

  auto installed = ts::Run({"dpkg", "-i", deb}, 300s);
  // Whatever fails below, the package does not stay on the machine.
  struct Purge {
    ~Purge() {
      if (packageInstalled()) ts::Run({"dpkg", "--purge", "sorvane-agent"}, 300s);
    }
  } purge;
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  // The build's install prefix decides where the program lands.
  auto files = ts::Run({"dpkg", "-L", "sorvane-agent"}, 30s);
  std::string agent, unit, conf;
  std::istringstream lines(files.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("/bin/sorvane-agent")) agent = line;
    if (line.ends_with("/systemd/system/sorvane-agent.service")) unit = line;
    if (line.ends_with("etc/sorvane.conf")) conf = line;
  }
  ASSERT_FALSE(agent.empty()) << files.out;
  ASSERT_FALSE(unit.empty()) << files.out;
  ASSERT_FALSE(conf.empty()) << files.out;

  // Every shipped program is stripped; the -dbgsym package holds its symbols under its build ID.
  std::istringstream installedFiles(files.out);
  int programs = 0;
  for (std::string line; std::getline(installedFiles, line);) {
    if (line.find("/bin/") == std::string::npos || !std::filesystem::is_regular_file(line)) {
      continue;
    }
    ++programs;
    std::vector<std::string> sections = elfSections(line);
    ASSERT_FALSE(sections.empty()) << line;
    EXPECT_FALSE(hasSection(sections, ".symtab")) << line << " ships its symbol table";
    EXPECT_FALSE(hasSection(sections, ".debug_")) << line << " ships debug information";
    std::string id = buildIdPath(line);
    ASSERT_FALSE(id.empty()) << line << " has no build ID";
    EXPECT_NE(debugFiles.out.find("/usr/lib/debug/.build-id/" + id), std::string::npos)
        << id << " missing from " << debugFiles.out;
  }
  EXPECT_GE(programs, 1) << files.out;

  auto help = ts::Run({agent, "-h"}, 30s);
  EXPECT_EQ(help.status, 2);
  EXPECT_NE(help.err.find("-s"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("Server address"), std::string::npos) << help.err;

  struct stat st {};
  EXPECT_EQ(conffiles.out, conf + "\n");
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_NE(testsupport::ReadFile(unit).find("ExecStart=" + agent + " "), std::string::npos);
  // Installed, not enabled.
  EXPECT_FALSE(
      std::filesystem::exists("/etc/systemd/system/multi-user.target.wants/sorvane-agent.service"));
  auto verify = ts::Run({"systemd-analyze", "verify", unit}, 60s);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  auto removed = ts::Run({"dpkg", "--purge", "sorvane-agent"}, 300s);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(std::filesystem::exists(agent));
  EXPECT_FALSE(std::filesystem::exists(conf));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(packageInstalled());
}

// `make package` compiles what the packages ship and nothing else: no test program, no demo
// receiver.
TEST(Package, MakePackageBuildsOnlyTheShippedPrograms) {
  const MadePackages& made = madePackages();
  ASSERT_EQ(made.run.status, 0) << made.run.out << made.run.err;
  EXPECT_FALSE(packageFile(made.files, "sorvane-agent", ".deb").empty()) << made.run.out;
  EXPECT_FALSE(packageFile(made.files, "sorvane-gateway", ".deb").empty()) << made.run.out;
  // Every program in the build directory, but CMake's own probes and cpack's staging copies.
  std::vector<std::string> programs;
  const std::filesystem::path root(made.build);
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename();
    if (it->is_directory() && (name == "CMakeFiles" || name == "_CPack_Packages")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || ::access(it->path().c_str(), X_OK) != 0) continue;
    if (testsupport::ReadFile(it->path()).starts_with("\177ELF")) {
      programs.push_back(it->path().lexically_relative(root));
    }
  }
  std::sort(programs.begin(), programs.end());
  EXPECT_EQ(programs,
            (std::vector<std::string>{"sorvane-agent", "sorvane-gateway", "sorvane-sample"}));
}

TEST(Package, UnitIsRatedOkBySystemd) {
  for (const char* unit : {"sorvane-agent.service", "sorvane-gateway.service"}) {
    auto r = ts::Run({"systemd-analyze", "security", "--offline=yes",
                      std::string(SORVANE_SOURCE_DIR) + "/packaging/" + unit},
                     60s);
    ASSERT_NE(r.out.find("Overall exposure level"), std::string::npos) << r.out << r.err;
    // "OK" or better: SAFE, OK. Worse ratings are MEDIUM, EXPOSED, UNSAFE.
    EXPECT_TRUE(r.out.find(" OK ") != std::string::npos ||
                r.out.find(" SAFE ") != std::string::npos)
        << unit << r.out.substr(r.out.find("Overall"));
  }
}

// The gateway comes as a package of its own, with a user whose group may read its files.
TEST(Package, GatewayInstallsAndRemovesCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a package";
  auto known = [](const char* db, const char* name) {
    return ts::Run({"getent", db, name}, 30s).status == 0;
  };
  auto state = ts::Run({"dpkg-query", "-W", "-f=${Status}", "sorvane-gateway"}, 30s);
  if (state.out.find(" installed") != std::string::npos || known("passwd", "sorvane-gateway") ||
      known("group", "sorvane-gateway") || std::filesystem::exists("/etc/sorvane-gateway")) {
    GTEST_SKIP() << "a gateway is already installed on this machine; not touching it";
  }
  std::string deb = packageFile(buildPackages(), "sorvane-gateway", ".deb");
  ASSERT_FALSE(deb.empty());
  auto depends = ts::Run({"dpkg-deb", "-f", deb, "Depends"}, 30s);
  for (const char* lib : {"libmicrohttpd12", "libgnutls30", "libprotobuf32", "libsnappy1v5"}) {
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << ": " << depends.out;
  }

  auto installed = ts::Run({"dpkg", "-i", deb}, 300s);
  struct Purge {
    ~Purge() {
      ts::Run({"dpkg", "--purge", "sorvane-gateway"}, 300s);
      ts::Run({"userdel", "sorvane-gateway"}, 30s);
      ts::Run({"groupdel", "sorvane-gateway"}, 30s);
    }
  } purge;
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  auto files = ts::Run({"dpkg", "-L", "sorvane-gateway"}, 30s);
  std::string program, unit, dashboard, rules;
  std::istringstream lines(files.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("/bin/sorvane-gateway")) program = line;
    if (line.ends_with("/systemd/system/sorvane-gateway.service")) unit = line;
    if (line.ends_with("/share/sorvane-gateway/grafana/sorvane-fleet.json")) dashboard = line;
    if (line.ends_with("/share/sorvane-gateway/prometheus/sorvane-rules.yml")) rules = line;
  }
  ASSERT_FALSE(program.empty()) << files.out;
  ASSERT_FALSE(unit.empty()) << files.out;
  EXPECT_FALSE(dashboard.empty()) << files.out;
  ASSERT_FALSE(rules.empty()) << files.out;
  auto checked = ts::Run({"promtool", "check", "rules", rules}, 60s);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_FALSE(hasSection(elfSections(program), ".symtab")) << program << " is not stripped";
  auto version = ts::Run({program, "--version"}, 30s);
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("sorvane-gateway ")) << version.out;

  EXPECT_TRUE(known("passwd", "sorvane-gateway"));
  struct stat st {};
  ASSERT_EQ(::stat("/etc/sorvane-gateway", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750);
  EXPECT_FALSE(std::filesystem::exists(
      "/etc/systemd/system/multi-user.target.wants/sorvane-gateway.service"));
  auto verify = ts::Run({"systemd-analyze", "verify", unit}, 60s);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // The files the shipped flags name come with the package, as conffiles, readable by the
  // gateway's group only: they are to hold password hashes.
  auto conffiles =
      ts::Run({"sh", "-c", "dpkg-deb --ctrl-tarfile '" + deb + "' | tar -xOf - ./conffiles"}, 30s);
  const group* gatewayGroup = ::getgrnam("sorvane-gateway");
  ASSERT_NE(gatewayGroup, nullptr);
  for (const std::string file : {"/etc/sorvane-gateway/users", "/etc/sorvane-gateway/scrapers"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, gatewayGroup->gr_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640);
    EXPECT_NE(conffiles.out.find(file + "\n"), std::string::npos) << conffiles.out;
  }

  // The unit's command line with the shipped defaults, run as the unit's user. No systemd runs
  // here, so the shell expands it: it splits $SORVANE_GATEWAY_ARGS into words as systemd does. A
  // later --listen wins, so it serves on a free port.
  std::string execStart;
  std::istringstream unitLines(testsupport::ReadFile(unit));
  for (std::string line; std::getline(unitLines, line);) {
    if (line.starts_with("ExecStart=")) execStart = line.substr(std::string("ExecStart=").size());
  }
  ASSERT_TRUE(execStart.starts_with(program + " ")) << execStart;
  EXPECT_NE(execStart.find("$SORVANE_GATEWAY_ARGS"), std::string::npos) << execStart;
  const int port = ts::FreePort();
  auto asUnit = [&] {
    return std::make_unique<ts::Process>(
        ts::Process::Options{{"setpriv", "--reuid=sorvane-gateway", "--regid=sorvane-gateway",
                              "--init-groups", "sh", "-c",
                              ". /etc/default/sorvane-gateway && exec " + execStart +
                                  " --listen 127.0.0.1:" + std::to_string(port)},
                             {},
                             "/",
                             "/dev/null"});
  };
  {
    // As installed it starts, and refuses uploads and readers until users are added.
    auto gateway = asUnit();
    ASSERT_TRUE(gateway->WaitForOutput("listening on", 30s))
        << gateway->Stdout() << gateway->Stderr();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(ts::HttpCall({.url = base + "/healthz"}).status, 200);
    EXPECT_EQ(
        ts::HttpCall({.method = "POST", .url = base + "/sr/agent/v1/add", .body = "{}"}).status,
        401);
    EXPECT_EQ(ts::HttpCall({.url = base + "/metrics"}).status, 401);
    EXPECT_EQ(gateway->Stop(15s), 0) << gateway->Stdout() << gateway->Stderr();
  }
  {
    // A file its user cannot read stops it at once, naming the flag and the file.
    ASSERT_EQ(::chmod("/etc/sorvane-gateway/users", 0600), 0);
    auto gateway = asUnit();
    EXPECT_EQ(gateway->Wait(30s), 1) << gateway->Stdout() << gateway->Stderr();
    EXPECT_NE(
        gateway->Stderr().find("--auth-file: open /etc/sorvane-gateway/users: Permission denied"),
        std::string::npos)
        << gateway->Stderr();
  }

  auto removed = ts::Run({"dpkg", "--purge", "sorvane-gateway"}, 300s);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(std::filesystem::exists(program));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::exists("/etc/sorvane-gateway"));
}

}  // namespace
