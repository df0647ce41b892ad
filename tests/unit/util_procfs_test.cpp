/*
 * Checks path handling, file reading and value lookup for proc-style text. A HostFs decides which
 * directory tree a name is resolved in, so reads can be pointed at fixtures or a temporary tree,
 * and a few go to the live /proc. Text that has been read is then searched: a key pattern leads to
 * the number or string after it, or the text is split into lines. These lookups exist both as
 * methods of ProcFSFile and as free functions, and the tables hold both to the same results.
 */
#include "agent/utils/util_procfs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace utils {
namespace {

using common::Result;
using testsupport::FixturePath;
using testsupport::ReadFile;
using testsupport::TempDir;

TEST(CleanPath, LexicalNormalisation) {
  // Normalising works on the text alone; none of these paths has to exist. At the root a surplus
  // ".." is dropped, so "/proc/../../etc" gives "/etc". In a relative path it is kept: in
  // "a/../../b" the first ".." cancels "a" and the second stays, giving "../b".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/proc/meminfo", "/proc/meminfo"},
      {"/proc//net///dev", "/proc/net/dev"},
      {"/proc/./net/./dev", "/proc/net/dev"},
      {"/proc/net/../stat", "/proc/stat"},
      {"/proc/../../etc", "/etc"},
      {"/proc/net/", "/proc/net"},
      {"/", "/"},
      {"", "."},
      {"a/..", "."},
      {"../a/b/../c", "../a/c"},
      {"a/../../b", "../b"},
      {"fixtures/x/proc/./self", "fixtures/x/proc/self"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(HostFs, RootsJoinAndNormalise) {
  EXPECT_TRUE(HostFs::Real().IsReal());
  EXPECT_EQ(HostFs::Real().Proc("net/dev"), "/proc/net/dev");
  EXPECT_EQ(HostFs::Real().Proc("meminfo"), "/proc/meminfo");

  // The trailing slash must not double up in the joined paths below.
  HostFs fs = HostFs::Under("/tmp/tree/");
  EXPECT_FALSE(fs.IsReal());
  EXPECT_EQ(fs.Proc("./net//dev"), "/tmp/tree/proc/net/dev");
  EXPECT_EQ(fs.Sys("block/sda/../sdb"), "/tmp/tree/sys/block/sdb");
  EXPECT_EQ(fs.Etc("os-release"), "/tmp/tree/etc/os-release");
  EXPECT_EQ(fs.Dev("sda1"), "/tmp/tree/dev/sda1");
}

TEST(ReadProcFSFile, ReadsNestedNameFromRoot) {
  HostFs fs = HostFs::Under(FixturePath("procfs/basic"));
  for (const char* name : {"net/dev", "net//dev", "./net/dev", "net/../net/dev"}) {
    Result<ProcFSFile> r = ReadProcFSFile(name, fs);
    ASSERT_FALSE(r.error) << name << ": " << r.error.text();
    EXPECT_EQ(r.value.GetAsString(), ReadFile(FixturePath("procfs/basic/proc/net/dev"))) << name;
  }
}

TEST(ReadProcFSFile, MissingFileGivesErrorNamingPathAndNoRecord) {
  HostFs fs = HostFs::Under(FixturePath("procfs/basic"));
  Result<ProcFSFile> r = ReadProcFSFile("net/nonexistent", fs);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.text().find(FixturePath("procfs/basic/proc/net/nonexistent")),
            std::string::npos)
      << r.error.text();
  EXPECT_NE(r.error.text().find("No such file"), std::string::npos) << r.error.text();
  EXPECT_EQ(r.value.GetAsString(), "");
}

TEST(ReadProcFSFile, DirectoryIsAReadError) {
  HostFs fs = HostFs::Under(FixturePath("procfs/basic"));
  // On Linux a directory can be opened for reading and it is the read that fails, so this covers
  // an error after a successful open.
  Result<ProcFSFile> r = ReadProcFSFile("net", fs);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.text().find("proc/net"), std::string::npos) << r.error.text();
  EXPECT_EQ(r.value.GetAsString(), "");
}

TEST(ReadProcFSFile, KeepsEveryByteOfLargeAndBinaryFiles) {
  TempDir dir;
  // Larger than any single buffer the reader starts with, with NULs, CRs and no final line feed.
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\r\n";
  // The length is given because the literal holds NULs: without it the string would end after "a".
  content += std::string("a\0b\0", 4) + "\xff\xfe end";
  dir.Write("proc/big", content);
  dir.Write("proc/empty", "");
  HostFs fs = HostFs::Under(dir.path());

  Result<ProcFSFile> big = ReadProcFSFile("big", fs);
  ASSERT_FALSE(big.error) << big.error.text();
  EXPECT_EQ(big.value.GetAsString(), content);

  // An empty file is a success. Failed reads also give empty text, so the error is what tells the
  // two apart.
  Result<ProcFSFile> empty = ReadProcFSFile("empty", fs);
  ASSERT_FALSE(empty.error) << empty.error.text();
  EXPECT_EQ(empty.value.GetAsString(), "");
}

TEST(ReadProcFSFile, RealProcFilesThatReportSizeZero) {
  // The kernel reports size 0 for these; the reader must go on to end of file.
  for (const char* name : {"self/status", "meminfo", "stat"}) {
    Result<ProcFSFile> r = ReadProcFSFile(name);
    ASSERT_FALSE(r.error) << name << ": " << r.error.text();
    // The content is live, so only a minimum size and the final line feed can be checked.
    EXPECT_GT(r.value.GetAsString().size(), 100u) << name;
    EXPECT_EQ(r.value.GetAsString().back(), '\n') << name;
  }
}

TEST(OneReadFileReader, ReadsEachFileWholeIntoTheReusedBuffer) {
  TempDir dir;
  // Sizes around the first buffer's, so that a full first read must be followed by more.
  std::string exact(4096, 'x');
  std::string large;
  // Adds up to 8890 bytes, more than twice 4096, with a NUL after each number.
  for (int i = 0; i < 2000; ++i) large += std::to_string(i) + '\0';
  dir.Write("exact", exact);
  dir.Write("large", large);
  dir.Write("small", "Name:\tsmall\n");
  dir.Write("empty", "");

  OneReadFileReader reader;
  struct Case {
    const char* name;
    // A reference, so the strings must outlive the loop; that is why even the empty text has a
    // named variable.
    const std::string& want;
  };
  const std::string small = "Name:\tsmall\n", none;
  // A small file after a large one: nothing of the earlier text may remain.
  for (const Case& c : {Case{"large", large}, Case{"small", small}, Case{"exact", exact},
                        Case{"empty", none}, Case{"small", small}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reader.Read((dir.path() + "/" + c.name).c_str()));
    EXPECT_EQ(reader.text(), c.want);
  }
  // A failed read must also clear the text, or the caller would see the previous file's content.
  EXPECT_FALSE(reader.Read((dir.path() + "/missing").c_str()));
  EXPECT_EQ(reader.text(), "");
  EXPECT_FALSE(reader.Read(dir.path().c_str())) << "a directory cannot be read";

  // A live process file, which the kernel reports as empty and writes in one piece.
  ASSERT_TRUE(reader.Read("/proc/self/status"));
  EXPECT_TRUE(reader.text().starts_with("Name:")) << reader.text();
  EXPECT_EQ(reader.text().back(), '\n');
}

TEST(GetNumberValue, Lookups) {
  struct Case {
    const char* name;
    std::string text;
    // A pattern fragment, not plain text, and not tied to the start of a line: "Cached:" also
    // matches inside "SwapCached:", so the row with the longer key first gives 5, not 7.
    const char* prefix;
    // White space must separate prefix and digits, and line feeds count as such. A place that does
    // not fit is passed over: "MemFree:12 kB" is skipped and 13 is taken from the next line.
    uint64_t want;
    // No match gives 0 without an error; the error is kept for digits beyond 64 bits.
    bool wantError;
  } cases[] = {
      {"plain key", "MemTotal: 99 kB\nMemFree:        1234 kB\n", "MemFree:", 1234, false},
      {"longer key first", "SwapCached:  5 kB\nCached:  7 kB\n", "Cached:", 5, false},
      {"own key first", "Cached:  7 kB\nSwapCached:  5 kB\n", "Cached:", 7, false},
      {"number on next line", "MemFree:\n1234 kB\n", "MemFree:", 1234, false},
      {"number after blank lines", "MemFree:  \n\r\n\t 42\n", "MemFree:", 42, false},
      {"letters only", "MemFree:   unknown\n", "MemFree:", 0, false},
      {"letters then later digits", "MemFree:   n/a\nMemFree:  77 kB\n", "MemFree:", 77, false},
      {"no white space before digits", "MemFree:12 kB\nMemFree: 13 kB\n", "MemFree:", 13, false},
      {"absent key", "MemTotal: 99 kB\n", "MemFree:", 0, false},
      {"empty text", "", "MemFree:", 0, false},
      {"largest value", "K: 18446744073709551615\n", "K:", UINT64_MAX, false},
      {"one beyond", "K: 18446744073709551616\n", "K:", 0, true},
      {"far beyond", "K: 99999999999999999999999\n", "K:", 0, true},
      {"leading zeros", "K: 00000000000000000000018446744073709551615\n", "K:", UINT64_MAX, false},
      {"digits run stops at letter", "K: 12ab 34\n", "K:", 12, false},
      {"pattern fragment prefix", "model name\t: 7 x\n", R"(model name\s+:)", 7, false},
      {"tab separated", "K:\t\t8\n", "K:", 8, false},
  };
  for (const auto& c : cases) {
    ProcFSFile f(c.text);
    Result<uint64_t> r = f.GetNumberValue(c.prefix);
    EXPECT_EQ(r.value, c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(r.error), c.wantError) << c.name << ": " << r.error.text();
    Result<uint64_t> free = NumberValueIn(c.text, c.prefix);
    EXPECT_EQ(free.value, c.want) << c.name;
    EXPECT_EQ(free.error, r.error) << c.name;
  }
}

TEST(GetNumberValue, OutOfRangeErrorQuotesDigits) {
  Result<uint64_t> r = ProcFSFile("K: 18446744073709551616\n").GetNumberValue("K:");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.text().find("18446744073709551616"), std::string::npos) << r.error.text();
}

TEST(GetNumberValue, ManyDistinctPrefixesAllFound) {
  // More prefixes than the lookups keep compiled: the later ones must still be found, twice.
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "Key" + std::to_string(i) + ": " + std::to_string(i * 7) + "\n";
  ProcFSFile file(text);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      // The colon is part of the key, so that "Key1:" cannot match the line of Key10. Key3, for
      // example, must give 21.
      const std::string key = "Key" + std::to_string(i) + ":";
      EXPECT_EQ(file.GetNumberValue(key).value, uint64_t(i * 7)) << key;
      EXPECT_EQ(file.GetStringValue(key).value, std::to_string(i * 7)) << key;
    }
  }
}

TEST(GetStringValue, Lookups) {
  struct Case {
    const char* name;
    std::string text;
    const char* prefix;
    // The value runs to the end of its line, less trailing white space. Since the white space
    // after the key may include line feeds, an empty value takes the next line that has text:
    // "key: \r\nvalue" gives "value".
    const char* want;
  } cases[] = {
      {"tab colon and trailing CR", "model name\t: Example CPU @ 2.20GHz   \r\nflags\t: fpu\n",
       R"(model name\s+:)", "Example CPU @ 2.20GHz"},
      {"empty value crosses lines", "model name\t:\n\n   \nnext line  \nlast\n",
       R"(model name\s+:)", "next line"},
      {"empty value then CRLF", "key: \r\nvalue\r\n", "key:", "value"},
      {"absent", "vendor: x\n", R"(model name\s+:)", ""},
      {"white space only to the end", "key:    ", "key:", ""},
      {"no white space after key", "key:x\nkey: y\n", "key:", "y"},
      {"inner blanks kept", "key:  a  b\tc \n", "key:", "a  b\tc"},
      {"first of several", "key: one\nkey: two\n", "key:", "one"},
      {"high bytes kept", "key: caf\xc3\xa9 \xff\n", "key:", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = ProcFSFile(c.text).GetStringValue(c.prefix);
    // This holds for the absent key as well: a missing string is just empty.
    EXPECT_FALSE(r.error) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
    EXPECT_EQ(StringValueIn(c.text, c.prefix), c.want) << c.name;
  }
}

TEST(GetStringValue, ModelNameFromFixtureCpuinfo) {
  Result<ProcFSFile> r = ReadProcFSFile("cpuinfo", HostFs::Under(FixturePath("procfs/basic")));
  ASSERT_FALSE(r.error) << r.error.text();
  // The fixture's line holds a tab before the colon and blanks and a CR after the model.
  ASSERT_NE(r.value.GetAsString().find("\t: Intel(R) Xeon(R) CPU @ 2.20GHz   \r\n"),
            std::string::npos);
  // If an editor stripped the trailing characters from the fixture, this lookup would pass without
  // trimming anything, so the check above fails first.
  EXPECT_EQ(r.value.GetStringValue(R"(model name\s+:)").value, "Intel(R) Xeon(R) CPU @ 2.20GHz");
}

TEST(GetAsLines, SplitsAtEveryLineFeed) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string text;
    // Line feeds separate pieces rather than end them, so n of them give n + 1: "a\nb\n" has two
    // and gives "a", "b" and an empty piece. Carriage returns stay in the line.
    Lines want;
  } cases[] = {
      {"a\nb\n", {"a", "b", ""}},
      {"", {""}},
      {"a", {"a"}},
      {"\n", {"", ""}},
      {"a\r\nb\r\n", {"a\r", "b\r", ""}},
      {"\n\nx", {"", "", "x"}},
      {"one two\n  three\t\n", {"one two", "  three\t", ""}},
  };
  for (const auto& c : cases) {
    // The lines are views, so the object they come from is kept in a variable while they are
    // compared.
    ProcFSFile f(c.text);
    EXPECT_EQ(f.GetAsLines(), c.want) << c.text;
    EXPECT_EQ(SplitLines(c.text), c.want) << c.text;
    EXPECT_EQ(f.GetAsString(), c.text);
  }
}

}  // namespace
}  // namespace utils
