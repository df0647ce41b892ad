// What a 200 promises, against the real gateway binary and real stores: uploads answered 200 reach
// the store after the gateway is killed with SIGKILL again and again while the store is away;
// damaged queue files cost only what they touch and never the start; a full disk refuses only what
// cannot be written and recovers; SIGTERM with a dead store ends in time and loses nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/upload.h"
#include "common/data.h"
#include "tests/support/gateway_process.h"
#include "tests/support/stores.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GatewayProcess;
using testsupport::NowSeconds;
using testsupport::QueryResult;
using testsupport::Store;
using testsupport::StoreKind;
using testsupport::TempDir;
using testsupport::WaitUntil;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The arguments of a gateway writing to `store` and queueing in `queueDir`.
std::vector<std::string> GatewayArgs(const Store& store, const std::string& queueDir,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--instance",        "durability",     "--no-auth",
                                   "--metrics-no-auth", "--remote-write", store.WriteUrl(),
                                   "--queue-dir",       queueDir};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Posts one sample of `node` at `when` holding `used` as its memory in use, as the agent does;
// the HTTP status, 0 when there was no answer.
int Post(const std::string& url, const std::string& node, int64_t when, uint64_t used,
         size_t groups = 0) {
  common::Data data;
  data.TicksPerSecond = 100;
  data.UptimeTicks = 1000;
  data.WhenSeconds = when;
  data.Memory = std::make_unique<common::DataMemory>();
  data.Memory->RealUsed = used;
  if (groups > 0) {
    // Process groups make a sample large, to fill a small disk in a few uploads.
    for (size_t i = 0; i < groups; ++i) {
      auto p = std::make_unique<common::DataProcess>();
      p->Name = fmt::format("group-{:04}-padding-to-make-the-label-longer", i);
      p->User = "user";
      p->Count = 1;
      data.Processes.push_back(std::move(p));
    }
  }
  agent::SendResult r = testsupport::UploadAsAgent(url, node, data);
  if (!r.error) return 200;
  const std::string& text = r.error.text();
  const size_t at = text.find("status code: ");
  return at == std::string::npos ? 0 : std::stoi(text.substr(at + 13));
}

// node → (when → used) of the uploads answered 200.
using Sent = std::map<std::string, std::map<int64_t, double>>;

// Waits until `store` holds every point of `sent` and returns what it holds for those nodes.
Sent Stored(const Store& store, const Sent& sent, std::chrono::seconds limit = 60s) {
  Sent got;
  const Clock::time_point deadline = Clock::now() + limit;
  for (const auto& [node, points] : sent) {
    QueryResult r = store.WaitFor(
        [&] { return store.RawPoints("sorvane_memory_used_bytes{node=\"" + node + "\"}", 60min); },
        [&](const QueryResult& q) {
          // Every time sent, whatever else: a store that keeps what it is sent twice (the batch
          // in flight at a stop) holds more points than times.
          std::set<int64_t> times;
          for (const auto& s : q.series) {
            for (const auto& [t, v] : s.points) times.insert(std::llround(t));
          }
          return std::all_of(points.begin(), points.end(),
                             [&](const auto& p) { return times.count(p.first) > 0; });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max<Clock::duration>(deadline - Clock::now(), 1s)));
    EXPECT_TRUE(r.ok) << r.error;
    for (const auto& s : r.series) {
      for (const auto& [t, v] : s.points) {
        auto [it, fresh] = got[node].emplace(std::llround(t), v);
        EXPECT_TRUE(fresh || it->second == v) << node << " has two values at " << t;
      }
    }
  }
  return got;
}

// Every upload answered 200 is stored with its value; anything else stored was posted too (an
// upload cut by the kill may have been queued) and holds what was posted.
void ExpectEverySampleOnce(const Sent& accepted, const Sent& attempted, const Sent& stored) {
  size_t missing = 0;
  for (const auto& [node, points] : accepted) {
    const auto it = stored.find(node);
    for (const auto& [when, used] : points) {
      if (it == stored.end() || !it->second.count(when)) {
        if (++missing <= 10) ADD_FAILURE() << node << " at " << when << " answered 200, not stored";
        continue;
      }
      EXPECT_EQ(it->second.at(when), used) << node << " at " << when;
    }
  }
  EXPECT_EQ(missing, 0u);
  for (const auto& [node, points] : stored) {
    for (const auto& [when, used] : points) {
      const auto n = attempted.find(node);
      ASSERT_TRUE(n != attempted.end() && n->second.count(when)) << node << " at " << when;
      EXPECT_EQ(n->second.at(when), used);
    }
  }
}

// Uploads from a thread of their own, node after node, each node's clock a second further each
// time, remembering what was posted and what was answered 200.
class Uploader {
 public:
  // Bounded: at most this many seconds of a node's clock, from 240 s ago, so that no sample
  // strays from the gateway's clock.
  static constexpr int64_t kSteps = 300;
  static constexpr size_t kPerSecond = 400;

  Uploader(std::string url, int nodes, std::string prefix)
      : url_(std::move(url)), base_(NowSeconds() - 240) {
    for (int i = 0; i < nodes; ++i) nodes_.push_back(fmt::format("{}-{}", prefix, i));
    thread_ = std::thread([this] { run(); });
  }
  ~Uploader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Sent accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  Sent attempted() {
    std::lock_guard lock(mu_);
    return attempted_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  void run() {
    std::vector<int64_t> step(nodes_.size(), 0);
    const Clock::time_point start = Clock::now();
    size_t posts = 0;
    for (size_t i = 0; !stop_; i = (i + 1) % nodes_.size()) {
      // Paced, so that the nodes' clocks last the test on a fast machine too.
      if (posts > kPerSecond * std::chrono::duration<double>(Clock::now() - start).count()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++posts;
      if (step[i] >= kSteps) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const int64_t when = base_ + step[i]++;
      const uint64_t used = 1'000'000 * (i + 1) + static_cast<uint64_t>(when - base_);
      {
        std::lock_guard lock(mu_);
        attempted_[nodes_[i]][when] = static_cast<double>(used);
      }
      const int status = Post(url_, nodes_[i], when, used);
      std::lock_guard lock(mu_);
      if (status == 200) {
        accepted_[nodes_[i]][when] = static_cast<double>(used);
        ++count_;
      }
      if (status == 0) std::this_thread::sleep_for(20ms);  // the gateway is restarting
    }
  }

  std::string url_;
  int64_t base_;
  std::vector<std::string> nodes_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Sent accepted_, attempted_;
  size_t count_ = 0;
  std::thread thread_;
};

// The one subdirectory the gateway made for its store (beside "nodes", its nodes' journal).
std::string StoreQueueDir(const std::string& queueDir) {
  for (const auto& e : fs::directory_iterator(queueDir)) {
    if (e.is_directory() && e.path().filename() != "nodes") return e.path();
  }
  return "";
}

std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg" && e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// SIGKILL at random moments while the store is away, then the store comes back.
void KillLoop(StoreKind kind, int kills, std::chrono::milliseconds most_up) {
  Store store(kind);
  ASSERT_TRUE(store.Start()) << store.Log();
  ASSERT_GE(store.Stop(), 0);
  TempDir dir;
  GatewayProcess gateway(GatewayArgs(store, dir.path() + "/queue"), false);
  ASSERT_TRUE(gateway.Start()) << gateway.Log();
  std::mt19937 random(20);
  constexpr int kNodes = 200;
  Uploader uploader(gateway.Url(), kNodes, fmt::format("kill-{}", store.name()));
  for (int i = 0; i < kills; ++i) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(50 + random() % static_cast<unsigned>(most_up.count())));
    gateway.Kill();
    ASSERT_TRUE(gateway.Start()) << gateway.Log();
  }
  std::this_thread::sleep_for(300ms);
  uploader.Stop();
  const Sent accepted = uploader.accepted();
  ASSERT_GT(uploader.count(), static_cast<size_t>(kills)) << gateway.Log();
  // Uploads flowed until the last kill: no node ran out of its clock's room.
  EXPECT_LT(uploader.count(), static_cast<size_t>(kNodes * Uploader::kSteps));
  ASSERT_TRUE(store.Start()) << store.Log();
  const Sent stored = Stored(store, accepted, 120s);
  ExpectEverySampleOnce(accepted, uploader.attempted(), stored);
  size_t held = 0;
  for (const auto& [node, points] : stored) held += points.size();
  std::printf("%s: %zu uploads answered 200 across %d kills; the store holds %zu of their points\n",
              store.name(), uploader.count(), kills, held);
  EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
}

TEST(GatewayDurability, SigkillLoopLosesNothingAnswered200VictoriaMetrics) {
  KillLoop(StoreKind::kVictoriaMetrics, 24, 900ms);
}

TEST(GatewayDurability, SigkillLoopLosesNothingAnswered200Prometheus) {
  KillLoop(StoreKind::kPrometheus, 6, 600ms);
}

// Damage done to the queue files while the gateway is down.
struct Damage {
  std::string name;
  std::function<void(const std::string& dir)> apply;
  bool all_kept;            // nothing intact was touched: every upload arrives
  bool counted;             // bytes are counted as damaged
  bool first_lost = false;  // exactly the first upload is not sent
};

TEST(GatewayDurability, DamagedQueueFilesCostOnlyWhatTheyTouch) {
  const std::vector<Damage> cases = {
      {"tail cut in a record",
       [](const std::string& d) {
         const std::string s = Segments(d).back();
         fs::resize_file(s, fs::file_size(s) - 10);
       },
       false, true},
      {"bytes flipped mid-file",
       [](const std::string& d) {
         const std::string s = Segments(d).front();
         std::fstream f(s, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(fs::file_size(s) / 2));
         f.write("\xde\xad\xbe\xef", 4);
       },
       false, true},
      {"zero-length file",
       [](const std::string& d) { std::ofstream(d + "/lane-00-00000000000000000000.seg"); }, true,
       false},
      {"unreadable file",
       [](const std::string& d) { fs::create_directory(d + "/lane-00-00000000000000000000.seg"); },
       true, false},
      {"a record of a newer format",
       [](const std::string& d) {
         // The first record's format raised, its checksum made right: it is kept aside, unread.
         const std::string seg = Segments(d).front();
         std::string bytes = testsupport::ReadFile(seg);
         const size_t len = static_cast<unsigned char>(bytes[4]) |
                            static_cast<size_t>(static_cast<unsigned char>(bytes[5])) << 8;
         bytes[7] = 9;
         uLong c = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 4), 3);
         c = crc32(c, reinterpret_cast<const Bytef*>(bytes.data() + 7), static_cast<uInt>(len));
         for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(c >> (8 * i));
         std::ofstream(seg, std::ios::binary) << bytes;
       },
       false, false, true},
      {"garbage appended to every file",
       [](const std::string& d) {
         for (const auto& e : fs::directory_iterator(d)) {
           if (e.is_regular_file()) std::ofstream(e.path(), std::ios::app) << "garbage\x01\x02";
         }
       },
       true, true},
  };
  Store store(StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(store.Start()) << store.Log();
  int round = 0;
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(store.Stop(), 0);
    TempDir dir;
    GatewayProcess gateway(GatewayArgs(store, dir.path() + "/queue"), false);
    ASSERT_TRUE(gateway.Start()) << gateway.Log();
    const std::string node = fmt::format("damage-{}", round++);
    Sent sent;
    const int64_t base = NowSeconds() - 120;
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(Post(gateway.Url(), node, base + i, 1000 + i), 200);
      sent[node][base + i] = 1000 + i;
      std::this_thread::sleep_for(30ms);
    }
    ASSERT_EQ(gateway.Term(11s), 0) << gateway.Log();
    const std::string queue = StoreQueueDir(dir.path() + "/queue");
    ASSERT_FALSE(Segments(queue).empty());
    c.apply(queue);

    ASSERT_TRUE(store.Start()) << store.Log();
    ASSERT_TRUE(gateway.Start()) << gateway.Log();
    const std::string later = node + "-after";
    ASSERT_EQ(Post(gateway.Url(), later, base + 100, 7), 200);
    Sent after{{later, {{base + 100, 7}}}};
    Stored(store, after);  // what came after the damage goes through
    if (c.all_kept) {
      ExpectEverySampleOnce(sent, sent, Stored(store, sent));
    } else if (c.first_lost) {
      Sent rest = sent;
      rest[node].erase(base);
      const Sent got = Stored(store, rest);
      ExpectEverySampleOnce(rest, rest, got);
      const std::vector<std::string> names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(queue)) out.push_back(e.path().filename());
        return out;
      }();
      // Set aside once its other records are sent, never removed.
      const bool aside = WaitUntil(
          [&] {
            for (const auto& e : fs::directory_iterator(queue)) {
              if (e.path().filename().string().find(".seg.newer-") != std::string::npos) {
                return true;
              }
            }
            return false;
          },
          20s);
      EXPECT_TRUE(aside) << testing::PrintToString(names);
    } else {
      // Some records were cut; what is stored is a part of what was sent, the first one included.
      const Sent got = Stored(store, {{node, {{base, 1000}}}});
      std::this_thread::sleep_for(2s);
      QueryResult r = store.RawPoints("sorvane_memory_used_bytes{node=\"" + node + "\"}", 60min);
      size_t n = 0;
      for (const auto& s : r.series) n += s.points.size();
      EXPECT_GE(n, 1u);
      EXPECT_LT(n, 20u);
      ExpectEverySampleOnce({}, sent, got);
    }
    const double damaged = gateway.Sum("sorvane_gateway_queue_damaged_bytes_total");
    if (c.counted) {
      EXPECT_GT(damaged, 0) << gateway.Log();
      EXPECT_NE(gateway.Log().find(queue + "/"), std::string::npos) << gateway.Log();
    } else {
      EXPECT_EQ(damaged, 0) << gateway.Log();
    }
    EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
  }
}

// A small file system of its own, mounted for a test under `dir` and unmounted with it.
class SmallDisk {
 public:
  SmallDisk(const TempDir& dir, const std::string& size) : path_(dir.path() + "/small") {
    fs::create_directory(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  // Fills what is left of it with one file, `filler`.
  void Fill() const {
    std::ofstream filler(path_ + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  void Free() const { fs::remove(path_ + "/filler"); }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST(GatewayDurability, AFullDiskRefusesOnlyWhatCannotBeWrittenAndRecovers) {
  TempDir dir;
  // Larger than what the sender holds in flight, so that there are files of unread records to drop.
  SmallDisk disk(dir, "40m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  const std::string& mount = disk.path();
  Store store(StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(store.Start()) << store.Log();
  ASSERT_GE(store.Stop(), 0);
  GatewayProcess gateway(GatewayArgs(store, mount + "/queue", {"--queue-bytes", "64MiB"}), false);
  ASSERT_TRUE(gateway.Start()) << gateway.Log();
  // More than the disk holds, while the store is away: every upload is taken, the oldest dropped.
  const int64_t base = NowSeconds() - 240;
  int posted = 0;
  for (; posted < 2000 && gateway.Log().find("No space left on device") == std::string::npos;
       ++posted) {
    ASSERT_EQ(Post(gateway.Url(), "full", base + posted, posted, 400), 200) << posted;
  }
  for (int i = 0; i < 20; ++i, ++posted) {
    ASSERT_EQ(Post(gateway.Url(), "full", base + posted, posted, 400), 200) << posted;
  }
  const std::string said = gateway.Log();
  EXPECT_NE(said.find(mount + "/queue/"), std::string::npos) << said;
  EXPECT_NE(said.find("dropped the oldest"), std::string::npos) << said;
  EXPECT_GT(gateway.Sum("sorvane_gateway_dropped_samples_total"), 0) << said;
  // The store returns: the newest data arrives and the queue empties.
  ASSERT_TRUE(store.Start()) << store.Log();
  Stored(store, {{"full", {{base + posted - 1, posted - 1}}}});
  // Another file takes the whole disk while the queue holds nothing (a restart removes the files
  // of what was sent): nothing can be written, nothing can be dropped.
  WaitUntil([&] { return gateway.Sum("sorvane_gateway_queue_bytes") == 0; }, 30s);
  ASSERT_EQ(gateway.Term(11s), 0) << gateway.Log();
  ASSERT_TRUE(gateway.Start()) << gateway.Log();
  disk.Fill();
  EXPECT_EQ(Post(gateway.Url(), "full", base + posted, 1, 400), 503);
  EXPECT_EQ(Post(gateway.Url(), "full", base + posted + 1, 2, 400), 503);
  EXPECT_NE(gateway.Log().find(std::strerror(ENOSPC)), std::string::npos) << gateway.Log();
  disk.Free();
  ASSERT_EQ(Post(gateway.Url(), "full", base + posted + 2, 3, 400), 200) << gateway.Log();
  Stored(store, {{"full", {{base + posted + 2, 3}}}});
  EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
}

TEST(GatewayDurability, SigtermWithADeadStoreEndsInTimeAndTheNextStartSendsEverything) {
  Store store(StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(store.Start()) << store.Log();
  ASSERT_GE(store.Stop(), 0);
  TempDir dir;
  GatewayProcess gateway(GatewayArgs(store, dir.path() + "/queue"), false);
  ASSERT_TRUE(gateway.Start()) << gateway.Log();
  Sent sent;
  const int64_t base = NowSeconds() - 120;
  for (int i = 0; i < 30; ++i) {
    const std::string node = fmt::format("term-{}", i % 3);
    ASSERT_EQ(Post(gateway.Url(), node, base + i, 5000 + i), 200);
    sent[node][base + i] = 5000 + i;
  }
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(gateway.Term(15s), 0) << gateway.Log();
  EXPECT_LT(Clock::now() - asked, 11s);
  ASSERT_TRUE(store.Start()) << store.Log();
  ASSERT_TRUE(gateway.Start()) << gateway.Log();
  ExpectEverySampleOnce(sent, sent, Stored(store, sent));
  EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
}

// A backlog queued while the store was away is being sent when the gateway is stopped, by SIGTERM
// right after the first delivery and by SIGKILL midway: every upload answered 200 reaches the
// store once, and the store refuses none of what is sent again.
void StopDuringADrain(StoreKind kind) {
  for (const char* lanes : {"1", "4"}) {
    SCOPED_TRACE(std::string("lanes ") + lanes);
    Store store(kind);
    ASSERT_TRUE(store.Start()) << store.Log();
    ASSERT_GE(store.Stop(), 0);
    TempDir dir;
    // A lenient clock rule: the backlog's samples keep their own times, minutes ago.
    GatewayProcess gateway(
        GatewayArgs(store, dir.path() + "/queue",
                    {"--remote-write-concurrency", lanes, "--max-clock-skew", "1h"}),
        false);
    ASSERT_TRUE(gateway.Start()) << gateway.Log();
    Sent sent;
    const int64_t base = NowSeconds() - 600;
    constexpr int kNodes = 8, kUploads = 60;
    for (int i = 0; i < kUploads; ++i) {
      for (int n = 0; n < kNodes; ++n) {
        const std::string node = fmt::format("drain-{}-{}", lanes, n);
        // Process groups make the backlog take a while to send.
        ASSERT_EQ(Post(gateway.Url(), node, base + i, 100 * n + i, 120), 200);
        sent[node][base + i] = 100 * n + i;
      }
    }
    const double queued = gateway.Sum("sorvane_gateway_queue_samples");
    ASSERT_GT(queued, 0);
    ASSERT_TRUE(store.Start()) << store.Log();
    // Stopped right after the first delivery.
    WaitUntil([&] { return gateway.Sum("sorvane_gateway_samples_sent_total") > 0; }, 60s);
    EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
    ASSERT_TRUE(gateway.Start()) << gateway.Log();
    // Killed midway.
    WaitUntil([&] { return gateway.Sum("sorvane_gateway_samples_sent_total") > queued / 3; }, 60s);
    gateway.Kill();
    ASSERT_TRUE(gateway.Start()) << gateway.Log();
    WaitUntil([&] { return gateway.Sum("sorvane_gateway_queue_bytes") == 0; }, 60s);
    const double rejected = gateway.Metric(
        fmt::format("sorvane_gateway_dropped_samples_total{{reason=\"rejected\",target=\"{}\"}}",
                    store.WriteUrl()));
    const double resent = gateway.Sum("sorvane_gateway_resent_samples_total");
    ExpectEverySampleOnce(sent, sent, Stored(store, sent));
    EXPECT_EQ(rejected, 0) << gateway.Log();
    EXPECT_EQ(gateway.Log().find(" refused "), std::string::npos) << gateway.Log();
    std::printf(
        "%s, %s lanes: %.0f samples queued; after a SIGTERM and a SIGKILL mid-drain %.0f "
        "were sent again\n",
        store.name(), lanes, queued, resent);
    EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
  }
}

TEST(GatewayDurability, AStopDuringADrainLosesNothingAndCostsNoRefusalPrometheus) {
  StopDuringADrain(StoreKind::kPrometheus);
}

TEST(GatewayDurability, AStopDuringADrainLosesNothingAndCostsNoRefusalVictoriaMetrics) {
  StopDuringADrain(StoreKind::kVictoriaMetrics);
}

// The disk fills up (another file takes it) while the store is away and uploads go on; the gateway
// is then killed or stopped, the disk freed, and started again with the store back: every upload
// answered 200 is stored or was counted as dropped, to the sample.
TEST(GatewayDurability, AFullDiskThenARestartLosesNothingUncounted) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
    TempDir dir;
    SmallDisk disk(dir, "24m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
    const std::string& mount = disk.path();
    Store store(StoreKind::kVictoriaMetrics);
    ASSERT_TRUE(store.Start()) << store.Log();
    ASSERT_GE(store.Stop(), 0);
    GatewayProcess gateway(
        GatewayArgs(store, mount + "/queue", {"--queue-bytes", "64MiB", "--max-clock-skew", "1h"}),
        false);
    ASSERT_TRUE(gateway.Start()) << gateway.Log();
    const int64_t base = NowSeconds() - 3000;
    Sent accepted;
    int posted = 0;
    ASSERT_EQ(Post(gateway.Url(), "disk", base, 0, 400), 200);
    accepted["disk"][base] = 0;
    ++posted;
    const double perUpload = gateway.Sum("sorvane_gateway_queue_samples");
    ASSERT_GT(perUpload, 0);
    // Half the disk queued, then another file takes what is left.
    while (gateway.Sum("sorvane_gateway_queue_bytes") < 10 << 20 && posted < 3000) {
      ASSERT_EQ(Post(gateway.Url(), "disk", base + posted, posted, 400), 200);
      accepted["disk"][base + posted] = posted;
      ++posted;
    }
    disk.Fill();
    int refused = 0;
    for (int i = 0; i < 60; ++i, ++posted) {
      const int status = Post(gateway.Url(), "disk", base + posted, posted, 400);
      if (status == 200) {
        accepted["disk"][base + posted] = posted;
      } else {
        EXPECT_EQ(status, 503);
        ++refused;
      }
    }
    // Liveness points, written on the gateway's own timer, may be among those dropped: a few
    // samples, never an upload's worth.
    const double dropped = gateway.Metric(
        fmt::format("sorvane_gateway_dropped_samples_total{{reason=\"queue_full\",target=\"{}\"}}",
                    store.WriteUrl()));
    EXPECT_GT(dropped, 0) << gateway.Log();
    if (kill) {
      gateway.Kill();
    } else {
      EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
    }
    disk.Free();
    ASSERT_TRUE(store.Start()) << store.Log();
    ASSERT_TRUE(gateway.Start()) << gateway.Log();
    WaitUntil([&] { return gateway.Sum("sorvane_gateway_queue_bytes") == 0; }, 60s);
    std::this_thread::sleep_for(2s);
    const std::map<int64_t, std::vector<double>> stored =
        testsupport::PointsByTime(store, "sorvane_memory_used_bytes{node=\"disk\"}", 0);
    size_t missing = 0;
    for (const auto& [when, used] : accepted["disk"]) {
      if (!stored.count(when)) ++missing;
    }
    for (const auto& [when, used] : stored) {
      EXPECT_TRUE(accepted["disk"].count(when)) << "stored but never answered 200: " << when;
    }
    const double lost = static_cast<double>(missing) * perUpload;
    EXPECT_LE(lost, dropped) << "lost uncounted; answered 200: " << accepted["disk"].size()
                             << ", stored: " << stored.size() << ", refused: " << refused << "\n"
                             << gateway.Log();
    EXPECT_LT(dropped - lost, perUpload / 2) << "counted as dropped but stored";
    EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
  }
}

// A backlog mixes nodes hours behind (kept by a lenient --max-clock-skew) with fresh ones: the
// store refuses the old as too old, and that costs none of the fresh.
TEST(GatewayDurability, OldSamplesInABacklogCostTheFreshOnesNothing) {
  Store store(StoreKind::kPrometheus);
  ASSERT_TRUE(store.Start()) << store.Log();
  TempDir dir;
  GatewayProcess gateway(GatewayArgs(store, dir.path() + "/queue", {"--max-clock-skew", "5h"}),
                         false);
  ASSERT_TRUE(gateway.Start()) << gateway.Log();
  const int64_t now = NowSeconds();
  // The store knows the present first, so that hours ago is out of its bounds.
  ASSERT_EQ(Post(gateway.Url(), "present", now - 60, 1), 200);
  Stored(store, {{"present", {{now - 60, 1}}}});
  ASSERT_GE(store.Stop(), 0);
  Sent fresh, old;
  for (int i = 0; i < 20; ++i) {
    for (int n = 0; n < 4; ++n) {
      const std::string o = fmt::format("old-{}", n), f = fmt::format("fresh-{}", n);
      ASSERT_EQ(Post(gateway.Url(), o, now - 3 * 3600 + i, 10 * n + i), 200);
      old[o][now - 3 * 3600 + i] = 10 * n + i;
      ASSERT_EQ(Post(gateway.Url(), f, now - 50 + i, 10 * n + i), 200);
      fresh[f][now - 50 + i] = 10 * n + i;
    }
  }
  ASSERT_TRUE(store.Start()) << store.Log();
  WaitUntil([&] { return gateway.Sum("sorvane_gateway_queue_bytes") == 0; }, 60s);
  ExpectEverySampleOnce(fresh, fresh, Stored(store, fresh));
  const std::string target = store.WriteUrl();
  EXPECT_EQ(
      gateway.Metric(fmt::format(
          "sorvane_gateway_dropped_samples_total{{reason=\"rejected\",target=\"{}\"}}", target)),
      0);
  EXPECT_GT(
      gateway.Metric(fmt::format(
          "sorvane_gateway_dropped_samples_total{{reason=\"too_old\",target=\"{}\"}}", target)),
      0);
  EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
}

}  // namespace
