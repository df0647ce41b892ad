#include "common/file.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace common
