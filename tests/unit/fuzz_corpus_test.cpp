// Replays every file of the fuzz targets' seed corpora (tests/fuzz/corpus/<target>/) through the
// target's function, so an input that once broke a parser keeps being tried by every test run,
// under the sanitizers too. A failed check inside a target ends this program with its message.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

#define SORVANE_FUZZ_TARGET(name) extern "C" int sorvaneFuzz_##name(const uint8_t*, size_t);
#include "fuzz_target_list.h"
#undef SORVANE_FUZZ_TARGET

namespace {

namespace fs = std::filesystem;

using TargetFn = int (*)(const uint8_t*, size_t);

const std::map<std::string, TargetFn>& targets() {
  static const std::map<std::string, TargetFn> all = {
#define SORVANE_FUZZ_TARGET(name) {#name, sorvaneFuzz_##name},
#include "fuzz_target_list.h"
#undef SORVANE_FUZZ_TARGET
  };
  return all;
}

fs::path corpusRoot() { return fs::path(SORVANE_SOURCE_DIR) / "tests" / "fuzz" / "corpus"; }

struct Seed {
  std::string target;
  fs::path file;
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  std::error_code ec;
  for (const auto& [name, fn] : targets()) {
    for (const auto& entry : fs::directory_iterator(corpusRoot() / name, ec)) {
      if (entry.is_regular_file()) out.push_back({name, entry.path()});
    }
  }
  std::sort(out.begin(), out.end(), [](const Seed& a, const Seed& b) { return a.file < b.file; });
  return out;
}

std::string seedName(const testing::TestParamInfo<Seed>& info) {
  std::string name = info.param.target + "_" + info.param.file.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(info.index);
}

class FuzzCorpus : public testing::TestWithParam<Seed> {};

TEST_P(FuzzCorpus, ReplaysWithoutFailure) {
  const Seed& seed = GetParam();
  std::string bytes = testsupport::ReadFile(seed.file.string());
  // The fuzzer hands over a buffer of exactly the input's size; a copy on the heap lets the
  // address sanitizer see a read past its end.
  std::vector<uint8_t> input(bytes.begin(), bytes.end());
  EXPECT_EQ(targets().at(seed.target)(input.empty() ? nullptr : input.data(), input.size()), 0)
      << seed.file;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FuzzCorpus, testing::ValuesIn(seeds()), seedName);

// A target without seeds would start every fuzz run from nothing, and a corpus directory without
// a target would never be replayed.
TEST(FuzzCorpusLayout, EveryTargetHasSeedsAndEveryCorpusATarget) {
  for (const auto& [name, fn] : targets()) {
    std::error_code ec;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(corpusRoot() / name, ec)) {
      if (entry.is_regular_file()) ++files;
    }
    EXPECT_GT(files, 0u) << "no seed corpus for fuzz target " << name;
  }
  for (const auto& entry : fs::directory_iterator(corpusRoot())) {
    EXPECT_EQ(targets().count(entry.path().filename().string()), 1u)
        << "corpus directory without a fuzz target: " << entry.path();
  }
}

}  // namespace
