// `make run-fleet` as a newcomer runs it, from a fresh clone: it prints the addresses it promises,
// they answer, and it leaves the clone as it found it. The programs come from this build
// (BUILD=), so that the clone is not built again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/gateway_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

// The text after `label` on its line of `out`; empty when there is no such line.
std::string lineAfter(const std::string& out, const std::string& label) {
  size_t at = out.find("\n" + label);
  if (at == std::string::npos) return "";
  at += 1 + label.size();
  return out.substr(at, out.find('\n', at) - at);
}

TEST(RunFleet, FromAFreshCloneLeavesItClean) {
  if (ts::Run({"git", "-C", SORVANE_SOURCE_DIR, "rev-parse", "--git-dir"}, 30s).status != 0) {
    GTEST_SKIP() << "the source is not a git repository";
  }
  ts::TempDir dir;
  const std::string clone = dir.path() + "/clone";
  auto cloned = ts::Run({"git", "clone", "-q", SORVANE_SOURCE_DIR, clone}, 120s);
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  // What is not committed yet is tested too: it is committed in the clone, which starts clean.
  auto carried = ts::Run(
      {"sh", "-c",
       "git -C \"$0\" diff HEAD --binary >\"$2\" && { [ ! -s \"$2\" ] || { git -C \"$1\" apply "
       "--index \"$2\" && git -C \"$1\" -c user.name=test -c user.email=test@invalid commit -qm "
       "'not committed yet'; }; }",
       SORVANE_SOURCE_DIR, clone, dir.path() + "/uncommitted.patch"},
      60s);
  ASSERT_EQ(carried.status, 0) << carried.out << carried.err;
  auto before = ts::Run({"git", "-C", clone, "status", "--porcelain", "--ignored"}, 30s);
  ASSERT_EQ(before.out, "");

  // The script's temporary directory goes under this one, which must be empty again at the end.
  ts::TempDir tmp;
  ts::Process run({{"make", "--no-print-directory", "-C", clone, "run-fleet",
                    "BUILD=" + std::string(SORVANE_BINARY_DIR), "FLEET_SECONDS=5"},
                   {{"TMPDIR", tmp.path()}, {"MAKEFLAGS", ""}, {"MAKELEVEL", ""}},
                   "",
                   "/dev/null"});
  // Whatever fails below, the script and what it started end: they share its process group.
  struct Stop {
    ts::Process& p;
    ~Stop() {
      if (!p.Running()) return;
      ::kill(-p.pid(), SIGTERM);
      if (p.Wait(30s) == -1) ::kill(-p.pid(), SIGKILL);
    }
  } stop{run};

  ASSERT_TRUE(run.WaitForOutput("Running for", 180s)) << run.Stdout() << run.Stderr();
  const std::string out = run.Stdout();
  const std::string status = lineAfter(out, "status page: ");
  ASSERT_TRUE(status.starts_with("http://127.0.0.1:")) << out;
  auto page = ts::HttpCall({.url = status});
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("<h1>sorvane-gateway"), std::string::npos) << page.body.substr(0, 300);
  EXPECT_TRUE(lineAfter(out, "graph:       ").starts_with("http://127.0.0.1:")) << out;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(lineAfter(out, "agent:       "), "sorvane-agent on this host, as node \"" +
                                                 std::string(host) + "\", a sample every 5 s");

  EXPECT_EQ(run.Wait(60s), 0) << run.Stdout() << run.Stderr();
  auto after = ts::Run({"git", "-C", clone, "status", "--porcelain", "--ignored"}, 30s);
  EXPECT_EQ(after.out, "") << "left in the clone";
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "left in " << tmp.path();
}

}  // namespace
