// sorvane-sample run as an operator runs it: on the miniature host tests/fixtures/host1, its
// output compared field by field with the golden file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::BinaryPath;
using testsupport::FixturePath;

constexpr std::chrono::seconds kLimit(60);

// Fields whose values come from system calls on the machine running the test (statfs of the
// mount points, uname, the user database, the clock). The golden file holds null there.
const std::set<std::string> kHostFields = {
    "disk.disk_list[].bytes_free",
    "disk.disk_list[].bytes_total",
    "disk.disk_list[].inode_free",
    "disk.disk_list[].inode_total",
    "sysinfo.kernel_label",
    "sysinfo.disk_total_size",
    "sysinfo.disk_total_used",
    "processes[].user",
    "ports.listen[].user",
    "ports.active[].user",
    "when",
};

// Lists whose order the collectors leave open.
const std::set<std::string> kUnordered = {"ports.listen", "ports.active"};

std::string join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

Json sortedWithoutUser(const Json& list) {
  std::vector<Json> items(list.begin(), list.end());
  auto key = [](Json j) {
    if (j.is_object() && j.contains("user")) j["user"] = nullptr;
    return j.dump();
  };
  std::sort(items.begin(), items.end(),
            [&](const Json& a, const Json& b) { return key(a) < key(b); });
  return Json(items);
}

// Appends a line per difference. `path` names array elements as [] so it can be looked up in
// kHostFields.
void compare(const Json& want, const Json& got, const std::string& path,
             std::vector<std::string>& diffs) {
  if (want.is_null() && kHostFields.count(path) != 0) {
    if (got.is_null() || got.is_object() || got.is_array() || got.is_boolean()) {
      diffs.push_back(path + ": expected a host value, got " + got.dump());
    }
    return;
  }
  if (want.type() != got.type() && !(want.is_number_integer() && got.is_number_integer())) {
    diffs.push_back(path + ": expected " + want.dump() + ", got " + got.dump());
    return;
  }
  if (want.is_object()) {
    std::vector<std::string> wantKeys, gotKeys;
    for (const auto& [k, v] : want.items()) wantKeys.push_back(k);
    for (const auto& [k, v] : got.items()) gotKeys.push_back(k);
    if (wantKeys != gotKeys) {
      diffs.push_back(path + ": keys differ: expected " + Json(wantKeys).dump() + ", got " +
                      Json(gotKeys).dump());
      return;
    }
    for (const auto& [k, v] : want.items()) compare(v, got.at(k), join(path, k), diffs);
    return;
  }
  if (want.is_array()) {
    if (want.size() != got.size()) {
      diffs.push_back(path + ": " + std::to_string(want.size()) + " elements expected, got " +
                      std::to_string(got.size()) + ": " + got.dump());
      return;
    }
    const bool unordered = kUnordered.count(path) != 0;
    const Json w = unordered ? sortedWithoutUser(want) : want;
    const Json g = unordered ? sortedWithoutUser(got) : got;
    for (size_t i = 0; i < w.size(); ++i) compare(w[i], g[i], path + "[]", diffs);
    return;
  }
  if (want != got) diffs.push_back(path + ": expected " + want.dump() + ", got " + got.dump());
}

std::string diffText(const Json& want, const Json& got) {
  std::vector<std::string> diffs;
  compare(want, got, "", diffs);
  std::string text;
  for (const std::string& d : diffs) text += d + "\n";
  return text;
}

// `j` with the values at kHostFields set to null.
void maskAt(Json& j, const std::string& path) {
  if (kHostFields.count(path) != 0) {
    j = nullptr;
  } else if (j.is_object()) {
    for (auto& [k, v] : j.items()) maskAt(v, join(path, k));
  } else if (j.is_array()) {
    for (Json& v : j) maskAt(v, path + "[]");
  }
}

Json masked(Json j) {
  maskAt(j, "");
  return j;
}

// Every run of digits as a single 0: compares two texts whose numbers may differ.
std::string digitsAsZero(const std::string& s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!digit(s[i])) {
      out += s[i];
    } else if (i == 0 || !digit(s[i - 1])) {
      out += '0';
    }
  }
  return out;
}

Json golden() { return Json::parse(testsupport::ReadFile(FixturePath("host1/golden.json"))); }

Json parseOutput(const std::string& out) {
  Json j = Json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << out;
  return j;
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SampleGolden, OnceMatchesGolden) {
  const int64_t before = now();
  testsupport::RunResult r = testsupport::Run(
      {BinaryPath("sorvane-sample"), "--root", FixturePath("host1"), "--once"}, kLimit);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Compact: one line of JSON and its line end.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  Json got = parseOutput(r.out);
  EXPECT_EQ(diffText(golden(), got), "");
  ASSERT_TRUE(got["when"].is_number_integer());
  EXPECT_GE(got["when"].get<int64_t>(), before);
  EXPECT_LE(got["when"].get<int64_t>(), now());
  EXPECT_NE(got["sysinfo"]["kernel_label"].get<std::string>(), "");
}

TEST(SampleGolden, PrettyKeepsEveryValue) {
  testsupport::RunResult compact = testsupport::Run(
      {BinaryPath("sorvane-sample"), "--root", FixturePath("host1"), "--once"}, kLimit);
  testsupport::RunResult pretty = testsupport::Run(
      {BinaryPath("sorvane-sample"), "--pretty", "--once", "--root=" + FixturePath("host1")},
      kLimit);
  ASSERT_EQ(compact.status, 0) << compact.err;
  ASSERT_EQ(pretty.status, 0) << pretty.err;
  EXPECT_GT(std::count(pretty.out.begin(), pretty.out.end(), '\n'), 100);
  // The indented text is the compact one with white space added outside strings only.
  std::string stripped;
  bool inString = false;
  for (size_t i = 0; i < pretty.out.size(); ++i) {
    char c = pretty.out[i];
    if (inString) {
      stripped += c;
      if (c == '\\') {
        stripped += pretty.out[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      stripped += c;
    } else if (c != ' ' && c != '\n') {
      stripped += c;
    }
  }
  // The two runs see different free space and clock: host values are masked before comparing.
  Json a = masked(parseOutput(compact.out)), b = masked(parseOutput(pretty.out));
  EXPECT_EQ(a.dump(), b.dump());
  EXPECT_EQ(digitsAsZero(stripped), digitsAsZero(compact.out.substr(0, compact.out.size() - 1)));
  EXPECT_EQ(diffText(golden(), parseOutput(pretty.out)), "");
  EXPECT_NE(stripped.find(R"("path":"/srv/backup\\040disk")"), std::string::npos) << stripped;
}

TEST(SampleGolden, TwoCollectionsFilterIdleKernelThreads) {
  testsupport::RunResult r =
      testsupport::Run({BinaryPath("sorvane-sample"), "--root", FixturePath("host1")}, kLimit);
  ASSERT_EQ(r.status, 0) << r.err;
  Json got = parseOutput(r.out);
  ASSERT_TRUE(got["duration"].is_number_unsigned()) << got["duration"];
  const uint64_t duration = got["duration"].get<uint64_t>();
  EXPECT_GE(duration, 1000u);
  EXPECT_LT(duration, 30000u);
  // Nothing moves on a fixture tree, so the second sample is the golden one with the idle
  // kworker dropped and the interval filled in.
  Json want = golden();
  Json kept = Json::array();
  for (const Json& p : want["processes"]) {
    if (p["name"].get<std::string>().rfind("kworker/", 0) != 0) kept.push_back(p);
  }
  ASSERT_LT(kept.size(), want["processes"].size());
  want["processes"] = kept;
  want["duration"] = duration;
  EXPECT_EQ(diffText(want, got), "");
}

TEST(SampleOptions, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--root"},
      {"-f"},
      {"extra"},
      {"--once=yes"},
      {"-h"},
      {"--help"},
      {"--root", ""},
      {"--pretty", "--root=", "--once"},
      {"--root", "/nonexistent/sorvane-root"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> argv = {BinaryPath("sorvane-sample")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testsupport::RunResult r = testsupport::Run(argv, kLimit);
    std::string shown = Json(extra).dump();
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << shown << r.err;
  }
}

TEST(SampleOptions, MissingConfigIsEmptyUnreadableConfigFails) {
  testsupport::TempDir tmp;
  testsupport::RunResult missing =
      testsupport::Run({BinaryPath("sorvane-sample"), "--once", "--root", FixturePath("host1"),
                        "-f", tmp.path() + "/absent.conf"},
                       kLimit);
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(diffText(golden(), parseOutput(missing.out)), "");

  // A directory opens but cannot be read.
  testsupport::RunResult unreadable = testsupport::Run(
      {BinaryPath("sorvane-sample"), "--once", "--root", FixturePath("host1"), "-f", tmp.path()},
      kLimit);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_NE(unreadable.err.find("Cannot read config file"), std::string::npos) << unreadable.err;
}

TEST(SampleOptions, CollectorMessagesStayOffStandardOutput) {
  // A MySQL server named in the process table and enabled without credentials makes its
  // collector print a message; the JSON must stay alone on standard output.
  testsupport::TempDir tmp;
  tmp.Write("host/proc/4242/status",
            "Name:\tmariadbd\nPPid:\t1\nUid:\t0\t0\t0\t0\nVmRSS:\t10 kB\n");
  tmp.Write("host/proc/4242/stat",
            "4242 (mariadbd) S 1 4242 4242 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 0\n");
  tmp.Write("host/proc/4242/cmdline", std::string("/usr/sbin/mariadbd\0", 19));
  const std::string conf = tmp.Write("sorvane.conf", "mysql_enabled: yes\n");
  testsupport::RunResult r = testsupport::Run(
      {BinaryPath("sorvane-sample"), "--once", "--root", tmp.path() + "/host", "-f", conf}, kLimit);
  ASSERT_EQ(r.status, 0) << r.err;
  Json got = parseOutput(r.out);
  EXPECT_TRUE(got.contains("app_mysql")) << r.out;
  EXPECT_NE(r.err.find("MySQL"), std::string::npos) << r.err;
  EXPECT_TRUE(got["memory"].is_null());
  EXPECT_EQ(got["processes"].size(), 1u);
}

}  // namespace
