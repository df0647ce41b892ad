#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/test_support.h"

namespace common {
namespace {

TEST(ReadWholeFile, ReadsRegularFilesWithinTheirBoundAndRefusesEverythingElse) {
  testsupport::TempDir dir;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";  // several reads
  const std::string path = dir.Write("text", text);
  Result<std::string> whole = ReadWholeFile(path);
  ASSERT_FALSE(whole.error) << whole.error.text();
  EXPECT_EQ(whole.value, text);
  EXPECT_FALSE(ReadWholeFile(path, text.size()).error) << "a file at its bound is read";
  EXPECT_EQ(ReadWholeFile(dir.Write("empty", ""), 0).value, "");

  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t bound;
    std::string error;
  } cases[] = {
      {path, text.size() - 1, "read " + path + ": larger than " + std::to_string(text.size() - 1)},
      {dir.path(), SIZE_MAX, "read " + dir.path() + ": Is a directory"},
      {dir.path() + "/none", SIZE_MAX, "open " + dir.path() + "/none: No such file or directory"},
      // A device may never end, and a pipe with no writer would read as empty (or hang).
      {"/dev/zero", SIZE_MAX, "read /dev/zero: not a regular file"},
      {fifo, SIZE_MAX, "read " + fifo + ": not a regular file"},
      // The first page of a process's memory is never mapped: an I/O error mid-read.
      {"/proc/self/mem", SIZE_MAX, "read /proc/self/mem: Input/output error"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ReadWholeFile(c.path, c.bound);
    ASSERT_TRUE(r.error) << c.path;
    EXPECT_EQ(r.error.text().find(c.error), 0u) << r.error.text();
    EXPECT_TRUE(r.value.empty());
  }
}

}  // namespace
}  // namespace common
