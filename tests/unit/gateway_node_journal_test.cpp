// The journal of the nodes' state: what was appended comes back after a kill, a compaction keeps
// only a snapshot and what came after it, and damage costs only what it touches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gateway/node_journal.h"
#include "tests/support/test_support.h"

namespace gateway {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  // A directory is listed in no particular order; sorting lets a caller take the last name with
  // back().
  std::sort(out.begin(), out.end());
  return out;
}

// Replays the journal into `seen`, which is filled by the time this returns. Records are added to
// what `seen` already holds, so callers pass it empty.
std::unique_ptr<NodeJournal> Open(const NodeJournalOptions& o, std::vector<std::string>& seen) {
  auto r = NodeJournal::Open(o, [&](std::string_view rec) { seen.emplace_back(rec); });
  EXPECT_FALSE(r.error) << r.error.text();
  return std::move(r.value);
}

TEST(NodeJournal, WhatWasAppendedSurvivesAKillInOrder) {
  testsupport::TempDir dir;
  NodeJournalOptions o;
  o.dir = dir.path() + "/nodes";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, as a gtest failure there would not reach the parent.
  // Any normal exit fails the WIFSIGNALED check below.
  if (child == 0) {
    auto r = NodeJournal::Open(o, [](std::string_view) {});
    if (r.error) _exit(2);
    for (int i = 0; i < 500; ++i) {
      // The padding runs from 0 to just under 5000 bytes and wraps: 135 gives 4995, 136 gives 32.
      if (r.value->Append("state-" + std::to_string(i) + std::string(i * 37 % 5000, 'x'))) {
        _exit(3);
      }
    }
    // SIGKILL cannot be caught, so no destructor runs: what is read back must have reached the
    // kernel during Append.
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> seen;
  auto j = Open(o, seen);
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(seen[i], "state-" + std::to_string(i) + std::string(i * 37 % 5000, 'x'));
  }
  // The kill comes between appends, so no record is half written.
  EXPECT_EQ(j->damagedBytes(), 0u);
}

TEST(NodeJournal, ACompactionKeepsTheSnapshotAndWhatCameAfter) {
  testsupport::TempDir dir;
  NodeJournalOptions o;
  o.dir = dir.path() + "/nodes";
  // The 600 records below come to about 180 KB, well past these 64 KiB, so the first Compact has
  // work to do.
  o.compactAt = 64 << 10;
  std::map<std::string, int> latest;  // node → version, as the gateway keeps them
  {
    std::vector<std::string> seen;
    auto j = Open(o, seen);
    for (int v = 0; v < 200; ++v) {
      for (const char* node : {"a", "b", "c"}) {
        latest[node] = v;
        ASSERT_FALSE(
            j->Append(std::string(node) + ":" + std::to_string(v) + std::string(300, '.')));
      }
    }
    const uint64_t before = j->bytes();
    // Writes one short record per node, in the map's order, in place of 200 long ones.
    auto snapshot = [&](const NodeJournal::Visit& write) {
      for (const auto& [node, v] : latest) write(node + ":" + std::to_string(v));
    };
    ASSERT_FALSE(j->Compact(snapshot));
    EXPECT_LT(j->bytes(), before / 10);
    ASSERT_FALSE(j->Append("a:200"));
    // Below the bound: nothing to do.
    const uint64_t now = j->bytes();
    // `latest` does not know of a:200, so a compaction here would lose it, and the check after
    // reopening would show that.
    ASSERT_FALSE(j->Compact(snapshot));
    EXPECT_EQ(j->bytes(), now);
  }
  std::vector<std::string> seen;
  auto j = Open(o, seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:199", "b:199", "c:199", "a:200"}));
  EXPECT_EQ(Files(o.dir).size(), 2u) << "the snapshot's file and the one this start opened";
}

TEST(NodeJournal, DamageCostsOnlyWhatItTouchesAndWritingGoesOn) {
  testsupport::TempDir dir;
  NodeJournalOptions o;
  o.dir = dir.path() + "/nodes";
  {
    std::vector<std::string> seen;
    auto j = Open(o, seen);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(j->Append("r" + std::to_string(i)));
  }
  const std::string file = Files(o.dir).back();
  // The temporary stream is closed at the end of this statement, so the nine bytes are in the file
  // before it is opened again.
  std::ofstream(file, std::ios::binary | std::ios::app) << "torn tail";
  std::vector<std::string> seen;
  auto j = Open(o, seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"r0", "r1", "r2"}));
  EXPECT_EQ(j->damagedBytes(), 9u);
  ASSERT_FALSE(j->Append("r3"));
  // Closes the journal first; the assignment below would otherwise open a second one while this
  // one is still alive.
  j.reset();
  seen.clear();
  j = Open(o, seen);
  // r3 was written after the damage was found, and the torn bytes do not hide it.
  EXPECT_EQ(seen, (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
}

}  // namespace
}  // namespace gateway
