// sorvane-sample on garbage hosts: copies of the miniature host tests/fixtures/host1 in which one
// file the agent reads (or every one of them) is empty, cut off mid-line, binary, enormous,
// missing, or a directory. Each run must end normally, print one line of valid JSON and nothing
// else, leave the sections that do not depend on the broken file exactly as on the intact host,
// and leave the broken file's section as its collector's failure rules say.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::BinaryPath;
using testsupport::FixturePath;
using testsupport::TempDir;
using namespace std::string_view_literals;

constexpr std::chrono::seconds kLimit(60);
constexpr size_t kEnormous = 10 * 1024 * 1024;

// The process whose files the per-process cases break: it owns a UDP socket and is alone in its
// group, so losing it shows in both the process table and the ports section.
constexpr const char* kPid = "4190020";
constexpr const char* kPidName = "chronyd";

enum class Kind { kEmpty, kTruncated, kBinary, kEnormous, kMissing, kDirectory };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kEmpty:
      return "empty";
    case Kind::kTruncated:
      return "truncated";
    case Kind::kBinary:
      return "binary";
    case Kind::kEnormous:
      return "enormous";
    case Kind::kMissing:
      return "missing";
    case Kind::kDirectory:
      return "directory";
  }
  return "?";
}

// Bytes no kernel writes: zero bytes, invalid UTF-8, control characters, stray separators.
std::string binaryBytes(size_t n, uint32_t seed) {
  std::string out;
  out.reserve(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>(x >> 23);
    if (i % 97 == 0) out += "\n\xff\xfe:\0 \t("sv.substr(0, 1 + (x >> 29));
  }
  return out;
}

// The text cut inside a line, so its last line has no end and is incomplete.
std::string truncatedMidLine(const std::string& text) {
  size_t cut = text.size() / 2;
  while (cut > 1 && (text[cut - 1] == '\n' || text[cut] == '\n')) --cut;
  return text.substr(0, cut);
}

// Valid-looking content repeated past kEnormous, after the original text.
std::string enormous(const std::string& original, const std::string& rel) {
  std::string out = original;
  out.reserve(kEnormous + 256);
  if (rel == "proc/net/dev") {
    for (size_t i = 0; out.size() < kEnormous; ++i) {
      out += " veth" + std::to_string(i) + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
    }
  } else {
    // One endless line of a key the parser reads, then a repeat of the known keys.
    out += "Groups:\t";
    while (out.size() < kEnormous / 2) out += "4 24 27 30 46 100 118 1000 ";
    out += "\n";
    while (out.size() < kEnormous) out += "VmRSS:\t   2500 kB\nUid:\t0\t0\t0\t0\n";
  }
  return out;
}

void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  ASSERT_TRUE(f.good()) << p;
}

// A copy of host1 in a temporary directory; symbolic links stay links.
class Host {
 public:
  Host() : root_(fs::path(dir_.path()) / "root") {
    fs::copy(FixturePath("host1"), root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(root_ / "golden.json");
  }
  const fs::path& root() const { return root_; }
  std::string tmp() const { return dir_.path(); }

  void Break(const std::string& rel, Kind kind) {
    fs::path p = root_ / rel;
    const bool isDir = fs::is_directory(fs::symlink_status(p));
    std::string original = isDir ? std::string() : testsupport::ReadFile(p.string());
    if (kind != Kind::kTruncated && kind != Kind::kEnormous) fs::remove_all(p);
    switch (kind) {
      case Kind::kEmpty:
        writeFile(p, "");
        break;
      case Kind::kTruncated:
        writeFile(p, truncatedMidLine(original));
        break;
      case Kind::kBinary:
        writeFile(p, binaryBytes(4096, static_cast<uint32_t>(std::hash<std::string>()(rel))));
        break;
      case Kind::kEnormous:
        writeFile(p, enormous(original, rel));
        break;
      case Kind::kMissing:
        break;
      case Kind::kDirectory:
        fs::create_directory(p);
        break;
    }
  }

  // Applies `kind` to every regular file of the tree.
  void BreakAll(Kind kind) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file() && !e.is_symlink()) {
        files.push_back(fs::relative(e.path(), root_).string());
      }
    }
    for (const std::string& rel : files) Break(rel, kind);
  }

 private:
  TempDir dir_;
  fs::path root_;
};

// The sample's JSON, after checking the run ended normally and printed nothing but that.
Json runSample(const Host& host) {
  testsupport::RunResult r =
      testsupport::Run({BinaryPath("sorvane-sample"), "--root", host.root().string(), "--once",
                        "-f", host.tmp() + "/absent.conf"},
                       kLimit);
  EXPECT_EQ(r.status, 0) << "stderr: " << r.err.substr(0, 2000);
  // Nothing on standard error: the system collectors print nothing, and a sanitizer report or
  // an abort message would land here.
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.out.empty());
  if (r.out.empty()) return Json();
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line on standard output";
  Json j = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(j.is_discarded()) << "not valid JSON: " << r.out.substr(0, 500);
  EXPECT_TRUE(j.is_object());
  if (j.is_discarded() || !j.is_object()) return Json();
  // Values that come from the machine running the test (statfs of real mount points, the
  // clock) rather than from the tree.
  j.erase("when");
  if (j["disk"].is_object() && j["disk"]["disk_list"].is_array()) {
    for (Json& e : j["disk"]["disk_list"]) {
      for (const char* k : {"bytes_free", "bytes_total", "inode_free", "inode_total"}) e.erase(k);
    }
  }
  if (j["sysinfo"].is_object()) {
    j["sysinfo"].erase("disk_total_size");
    j["sysinfo"].erase("disk_total_used");
  }
  return j;
}

const Json& baseline() {
  static const Json base = [] {
    Host host;
    return runSample(host);
  }();
  return base;
}

bool hasNamed(const Json& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const Json& e : list) {
    if (e.value("name", "") == name) return true;
  }
  return false;
}

// `list` without the entries named `name`.
Json without(const Json& list, const std::string& name) {
  Json out = Json::array();
  for (const Json& e : list) {
    if (e.value("name", "") != name) out.push_back(e);
  }
  return out;
}

using Check = std::function<void(const Json& got, const Json& base)>;

struct Case {
  std::string file;                // relative to the host's root
  std::set<std::string> affected;  // top-level keys that may differ from the intact host
  Check unreadable;                // the failure rule for a missing file or a directory
  std::vector<Kind> kinds = {Kind::kEmpty, Kind::kTruncated, Kind::kBinary, Kind::kMissing,
                             Kind::kDirectory};
};

void processLeftOut(const Json& got, const Json& base) {
  EXPECT_FALSE(hasNamed(got["processes"], kPidName));
  EXPECT_EQ(got["processes"], without(base["processes"], kPidName));
  ASSERT_TRUE(got["ports"].is_object());
  EXPECT_EQ(got["ports"]["listen"], without(base["ports"]["listen"], kPidName));
}

void portsAbsent(const Json& got, const Json& base) {
  EXPECT_TRUE(got["ports"].is_null());
  EXPECT_EQ(got["processes"], base["processes"]);
}

void networkWithoutCounters(const Json& got, const Json& base) {
  ASSERT_TRUE(got["network"].is_object());
  EXPECT_EQ(got["network"]["interface_list"], base["network"]["interface_list"]);
  EXPECT_EQ(got["network"]["mac_addr"], base["network"]["mac_addr"]);
}

std::vector<Case> cases() {
  const std::string pid = std::string("proc/") + kPid + "/";
  return {
      {"proc/uptime",
       {"uptime", "processes"},
       [](const Json& got, const Json&) { EXPECT_EQ(got["uptime"], 0); }},
      {"proc/meminfo",
       {"memory", "sysinfo"},
       [](const Json& got, const Json& base) {
         EXPECT_TRUE(got["memory"].is_null());
         ASSERT_TRUE(got["sysinfo"].is_object());
         EXPECT_EQ(got["sysinfo"]["mem_real_size"], 0);
         EXPECT_EQ(got["sysinfo"]["cpu_label"], base["sysinfo"]["cpu_label"]);
         EXPECT_EQ(got["sysinfo"]["mem_swap_size"], base["sysinfo"]["mem_swap_size"]);
       }},
      {"proc/stat",
       {"cpu"},
       [](const Json& got, const Json&) { EXPECT_TRUE(got["cpu"].is_null()); }},
      {"proc/loadavg",
       {"cpu"},
       [](const Json& got, const Json&) { EXPECT_TRUE(got["cpu"].is_null()); }},
      {"proc/net/dev",
       {"network"},
       [](const Json& got, const Json&) { EXPECT_TRUE(got["network"].is_null()); },
       {Kind::kEmpty, Kind::kTruncated, Kind::kBinary, Kind::kEnormous, Kind::kMissing,
        Kind::kDirectory}},
      {"proc/net/netstat", {"network"}, networkWithoutCounters},
      {"proc/net/snmp6", {"network"}, networkWithoutCounters},
      {"sys/class/net/ens192/address",
       {"network"},
       [](const Json& got, const Json& base) {
         ASSERT_TRUE(got["network"].is_object());
         EXPECT_EQ(got["network"]["mac_addr"], "");
         EXPECT_EQ(got["network"]["interface_list"], base["network"]["interface_list"]);
       }},
      {"etc/mtab",
       {"disk", "sysinfo"},
       [](const Json& got, const Json&) {
         ASSERT_TRUE(got["disk"].is_object());
         EXPECT_TRUE(got["disk"]["disk_list"].is_null());
         EXPECT_TRUE(got["disk"]["combined"].is_object());
       }},
      {"proc/swaps",
       {"disk", "sysinfo"},
       [](const Json& got, const Json&) {
         ASSERT_TRUE(got["disk"].is_object());
         ASSERT_TRUE(got["disk"]["disk_list"].is_array());
         for (const Json& e : got["disk"]["disk_list"]) {
           EXPECT_FALSE(e["path"].get<std::string>().starts_with("swap-")) << e;
         }
       }},
      {"proc/cmdline",
       {"disk"},
       [](const Json& got, const Json&) {
         ASSERT_TRUE(got["disk"]["disk_list"].is_array());
         bool sawRoot = false;
         for (const Json& e : got["disk"]["disk_list"]) {
           if (e["path"] == "/") {
             EXPECT_EQ(e["name"], "root");
             sawRoot = true;
           }
         }
         EXPECT_TRUE(sawRoot);
       }},
      {"proc/diskstats",
       {"disk"},
       [](const Json& got, const Json& base) {
         ASSERT_TRUE(got["disk"]["disk_list"].is_array());
         ASSERT_EQ(got["disk"]["disk_list"].size(), base["disk"]["disk_list"].size());
         for (size_t i = 0; i < base["disk"]["disk_list"].size(); ++i) {
           EXPECT_EQ(got["disk"]["disk_list"][i]["name"], base["disk"]["disk_list"][i]["name"]);
         }
       }},
      {pid + "status",
       {"processes", "ports"},
       processLeftOut,
       {Kind::kEmpty, Kind::kTruncated, Kind::kBinary, Kind::kEnormous, Kind::kMissing,
        Kind::kDirectory}},
      {pid + "stat", {"processes", "ports"}, processLeftOut},
      {pid + "cmdline", {"processes", "ports"}, processLeftOut},
      // An unreadable io file leaves the process in, with its I/O totals at 0.
      {pid + "io",
       {"processes"},
       [](const Json& got, const Json& base) {
         EXPECT_EQ(got["processes"], base["processes"]);
         EXPECT_EQ(got["ports"], base["ports"]);
       }},
      {pid + "fd",
       {"ports"},
       [](const Json& got, const Json& base) {
         EXPECT_EQ(got["processes"], base["processes"]);
         ASSERT_TRUE(got["ports"].is_object());
         EXPECT_EQ(got["ports"]["listen"], without(base["ports"]["listen"], kPidName));
       },
       {Kind::kEmpty, Kind::kBinary, Kind::kMissing}},
      {"proc/net/tcp", {"ports"}, portsAbsent},
      {"proc/net/tcp6", {"ports"}, portsAbsent},
      {"proc/net/udp", {"ports"}, portsAbsent},
      {"proc/net/udp6", {"ports"}, portsAbsent},
      {"proc/cpuinfo",
       {"sysinfo"},
       [](const Json& got, const Json& base) {
         ASSERT_TRUE(got["sysinfo"].is_object());
         for (const char* k : {"cpu_label", "kernel_label", "os_dist_label", "os_version_label"}) {
           EXPECT_EQ(got["sysinfo"][k], "") << k;
         }
         EXPECT_EQ(got["sysinfo"]["mem_real_size"], base["sysinfo"]["mem_real_size"]);
         EXPECT_EQ(got["sysinfo"]["mem_swap_size"], base["sysinfo"]["mem_swap_size"]);
       }},
      {"etc/os-release",
       {"sysinfo"},
       [](const Json& got, const Json& base) {
         ASSERT_TRUE(got["sysinfo"].is_object());
         EXPECT_EQ(got["sysinfo"]["os_dist_label"], "");
         EXPECT_EQ(got["sysinfo"]["os_version_label"], "");
         EXPECT_EQ(got["sysinfo"]["cpu_label"], base["sysinfo"]["cpu_label"]);
         EXPECT_EQ(got["sysinfo"]["kernel_label"], base["sysinfo"]["kernel_label"]);
       }},
  };
}

TEST(GarbageHost, IntactTreeGivesEverySection) {
  const Json& base = baseline();
  ASSERT_TRUE(base.is_object());
  for (const char* k : {"network", "memory", "cpu", "disk", "ports", "sysinfo"}) {
    EXPECT_TRUE(base[k].is_object()) << k;
  }
  EXPECT_TRUE(hasNamed(base["processes"], kPidName));
  EXPECT_TRUE(hasNamed(base["ports"]["listen"], kPidName));
}

TEST(GarbageHost, OneBrokenFileAffectsOnlyItsSection) {
  const Json& base = baseline();
  ASSERT_TRUE(base.is_object());
  for (const Case& c : cases()) {
    for (Kind kind : c.kinds) {
      SCOPED_TRACE(c.file + " " + kindName(kind));
      Host host;
      ASSERT_TRUE(fs::exists(fs::symlink_status(host.root() / c.file))) << "fixture lacks it";
      host.Break(c.file, kind);
      Json got = runSample(host);
      if (!got.is_object()) continue;
      EXPECT_EQ(got.size(), base.size());
      for (const auto& [key, value] : base.items()) {
        if (c.affected.count(key) == 0) {
          EXPECT_EQ(got[key], value) << key;
        }
      }
      if (kind == Kind::kMissing || kind == Kind::kDirectory) c.unreadable(got, base);
    }
  }
}

// With no file at all, every file-backed section takes its failure form.
TEST(GarbageHost, EmptyRootGivesFailureForms) {
  Host host;
  fs::remove_all(host.root());
  fs::create_directory(host.root());
  Json got = runSample(host);
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["uptime"], 0);
  EXPECT_TRUE(got["network"].is_null());
  EXPECT_TRUE(got["memory"].is_null());
  EXPECT_TRUE(got["cpu"].is_null());
  ASSERT_TRUE(got["disk"].is_object());
  EXPECT_TRUE(got["disk"]["disk_list"].is_null());
  EXPECT_EQ(got["processes"], Json::array());
  EXPECT_TRUE(got["ports"].is_null());
  ASSERT_TRUE(got["sysinfo"].is_object());
  EXPECT_EQ(got["sysinfo"]["cpu_label"], "");
  EXPECT_EQ(got["sysinfo"]["os_dist_label"], "");
}

// Every file broken the same way at once.
TEST(GarbageHost, EveryFileBrokenAtOnce) {
  for (Kind kind : {Kind::kEmpty, Kind::kTruncated, Kind::kBinary, Kind::kDirectory}) {
    SCOPED_TRACE(kindName(kind));
    Host host;
    host.BreakAll(kind);
    Json got = runSample(host);
    ASSERT_TRUE(got.is_object());
    EXPECT_TRUE(got["processes"].is_array());
    EXPECT_TRUE(got["disk"].is_object());
    EXPECT_TRUE(got["sysinfo"].is_object());
    if (kind == Kind::kDirectory) {
      EXPECT_TRUE(got["memory"].is_null());
      EXPECT_TRUE(got["cpu"].is_null());
      EXPECT_TRUE(got["network"].is_null());
      EXPECT_EQ(got["processes"], Json::array());
    }
  }
}

}  // namespace
