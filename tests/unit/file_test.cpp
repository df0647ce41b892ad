#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/test_support.h"

namespace common {
namespace {

// Sizes around the first buffer (4 KiB) and past two of its doublings come back byte for byte.
TEST(ReadWholeFile, ReadsEveryByteWhateverTheSize) {
  testsupport::TempDir dir;
  for (size_t size : {0, 1, 4095, 4096, 4097, 20000}) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += static_cast<char>(i * 7 % 256);
    Result<std::string> r = ReadWholeFile(dir.Write("f" + std::to_string(size), text));
    ASSERT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.value, text) << size;
  }
}

// Proc files report a size of 0 and smaps arrives a piece per read: the reader goes on to the end.
TEST(ReadWholeFile, ReadsProcFilesToTheEnd) {
  Result<std::string> r = ReadWholeFile("/proc/self/smaps");
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_GT(r.value.size(), 4096u);
  const size_t lastLine = r.value.rfind('\n', r.value.size() - 2);
  ASSERT_NE(lastLine, std::string::npos);
  EXPECT_TRUE(r.value.substr(lastLine + 1).starts_with("VmFlags:")) << r.value.substr(lastLine);
  EXPECT_TRUE(r.value.ends_with("\n"));
}

TEST(ReadWholeFile, ErrorsNameTheCallThePathAndTheReason) {
  testsupport::TempDir dir;
  Result<std::string> missing = ReadWholeFile(dir.path() + "/none");
  EXPECT_EQ(missing.error.text(), "open " + dir.path() + "/none: No such file or directory");
  Result<std::string> directory = ReadWholeFile(dir.path());
  EXPECT_EQ(directory.error.text(), "read " + dir.path() + ": Is a directory");
  EXPECT_EQ(directory.value, "");
}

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
