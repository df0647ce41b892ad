// The agent's collection cycle in-process, without the network: every collector in the cycle's
// order, growth against the previous sample, the process filter, the JSON envelope and gzip.
// Writes one JSON object: the CPU time of the whole cycle and of each step (medians over the
// samples), and the sizes of the last sample. It goes to FILE when given, since the collectors may
// print messages of their own on standard output, else to standard output.
//
//   sorvane-bench-cycle [--samples N] [--warmup N] [--out FILE]

#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/http_client.h"
#include "agent/utils/util_procfs.h"
#include "bench/bench_usage.h"
#include "common/data.h"
#include "common/message.h"
#include "common/util_config.h"

namespace {

// One reusable gzip stream, as the agent keeps its compressors for the program's life.
class Gzip {
 public:
  Gzip() {
    // Level 6 is zlib's default; 15 + 16 selects the gzip wrapper.
    ok_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Gzip() {
    if (ok_) deflateEnd(&zs_);
  }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Compresses `in` as one gzip member into `out` (reused between calls).
  bool Compress(std::string_view in, std::string& out) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return false;
    gz_header header{};
    header.os = 255;  // unknown, and no name, comment or time
    deflateSetHeader(&zs_, &header);
    out.resize(deflateBound(&zs_, in.size()) + 64);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    // A sync flush first, then the finish, as the upload writes it.
    int rc = deflate(&zs_, Z_SYNC_FLUSH);
    if (rc == Z_OK) rc = deflate(&zs_, Z_FINISH);
    out.resize(out.size() - zs_.avail_out);
    return rc == Z_STREAM_END;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

uint64_t readUptimeSeconds() {
  common::Result<utils::ProcFSFile> f = utils::ReadProcFSFile("uptime");
  if (f.error) return 0;
  std::string_view text = f.value.GetAsString();
  size_t end = text.find_first_of(" \t\n");
  std::string_view first = text.substr(0, end);
  double v = 0;
  auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
  if (ec != std::errc() || ptr != first.data() + first.size() || !(v >= 0)) return 0;
  return static_cast<uint64_t>(v);
}

// The steps of one cycle, in order; each is timed on its own.
enum Step {
  kStart,  // tick rate, uptime, time, empty sample
  kMemory,
  kCpu,
  kNetwork,
  kDisks,
  kProcessesPorts,
  kSysInfo,
  kNginx,
  kApache,
  kMysql,
  kPgsql,
  kCalculateInstant,
  kFilterProcessList,
  kEncode,
  kGzip,
  kRelease,  // the previous sample is freed when the current one takes its place
  kSteps
};

constexpr const char* kStepNames[kSteps] = {"start",
                                            "memory",
                                            "cpu",
                                            "network",
                                            "disks",
                                            "processes_ports",
                                            "sysinfo",
                                            "nginx",
                                            "apache",
                                            "mysql",
                                            "pgsql",
                                            "calculate_instant",
                                            "filter_process_list",
                                            "encode_json",
                                            "gzip",
                                            "release_previous"};

struct Sizes {
  size_t json = 0;
  size_t gzip = 0;
  size_t processes = 0;
  size_t listen = 0;
  size_t active = 0;
  size_t disks = 0;
  size_t interfaces = 0;
};

// The sections the collectors filled, so a reader sees which collectors did their work.
std::string presentSections(const common::Data& d) {
  std::string out;
  auto add = [&](const char* name, bool present) {
    if (!present) return;
    if (!out.empty()) out += ',';
    out += fmt::format("\"{}\"", name);
  };
  add("memory", d.Memory != nullptr);
  add("cpu", d.Cpu != nullptr);
  add("network", d.Network != nullptr);
  add("disk", d.Disk != nullptr && d.Disk->DiskList.has_value());
  add("processes", !d.Processes.empty());
  add("ports", d.Ports != nullptr);
  add("sysinfo", d.SysInfo != nullptr);
  add("nginx", d.AppNginx != nullptr);
  add("apache", d.AppApache != nullptr);
  add("mysql", d.AppMysql != nullptr);
  add("pgsql", d.AppPgsql != nullptr);
  return "[" + out + "]";
}

struct Args {
  int samples = 60;
  int warmup = 2;
  std::string out;
};

bool parseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    if (a == "--out") {
      args.out = argv[++i];
      continue;
    }
    int v = std::atoi(argv[++i]);
    if (v < 0) return false;
    if (a == "--samples" && v > 0) {
      args.samples = v;
    } else if (a == "--warmup") {
      args.warmup = v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fputs("usage: sorvane-bench-cycle [--samples N] [--warmup N] [--out FILE]\n", stderr);
    return 2;
  }

  agent::HttpClient client(std::chrono::seconds(5));
  common::Config config;  // empty: no application server is configured
  Gzip gzip;
  std::string compressed;
  std::unique_ptr<common::Data> prev;

  bench::CpuSeries cycle;
  std::vector<bench::CpuSeries> steps(kSteps);
  Sizes sizes;
  bool encodeFailed = false;
  std::string sections;

  const int total = args.warmup + args.samples;
  for (int i = 0; i < total; ++i) {
    // The first cycle has no previous sample, so it never counts.
    const bool measured = i >= args.warmup && i > 0;
    bench::CpuTime stepTimes[kSteps];
    bench::CpuTime mark = bench::ProcessCpuTime();
    const bench::CpuTime begin = mark;
    auto lap = [&](Step s) {
      bench::CpuTime now = bench::ProcessCpuTime();
      stepTimes[s] = now - mark;
      mark = now;
    };

    auto curr = std::make_unique<common::Data>();
    long ticks = sysconf(_SC_CLK_TCK);
    curr->TicksPerSecond = ticks >= 1 ? static_cast<uint64_t>(ticks) : 100;
    curr->UptimeTicks = readUptimeSeconds();
    curr->WhenTime.wall = std::chrono::system_clock::now();
    curr->WhenTime.mono = std::chrono::steady_clock::now();
    curr->WhenSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(curr->WhenTime.wall.time_since_epoch())
            .count();
    lap(kStart);

    data::GetDataMemory(*curr);
    lap(kMemory);
    data::GetDataCPU(*curr);
    lap(kCpu);
    data::GetDataNetwork(*curr);
    lap(kNetwork);
    data::GetDataDisks(*curr);
    lap(kDisks);
    data::GetDataProcessesPorts(*curr);
    lap(kProcessesPorts);
    data::GetDataSysInfo(*curr);
    lap(kSysInfo);
    data::GetDataAppNginx(client, config, *curr);
    lap(kNginx);
    data::GetDataAppApache(client, config, *curr);
    lap(kApache);
    data::GetDataAppMysql(client, config, *curr);
    lap(kMysql);
    data::GetDataAppPgsql(client, config, *curr);
    lap(kPgsql);

    if (prev) {
      curr->CalculateInstant(*prev);
      lap(kCalculateInstant);
      curr->FilterProcessList();
      lap(kFilterProcessList);
      auto elapsed = curr->WhenTime.mono - prev->WhenTime.mono;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
      curr->DurationMillis = ns > 0 ? static_cast<uint64_t>((ns + 500000) / 1000000) : 0;
    } else {
      lap(kCalculateInstant);
      lap(kFilterProcessList);
    }

    common::PostData post;
    post.Node = "bench";
    post.Payload = curr.get();
    common::Result<std::string> json = common::EncodePostData(post);
    lap(kEncode);
    if (json.error) encodeFailed = true;
    gzip.Compress(json.value, compressed);
    lap(kGzip);

    sizes.json = json.value.size();
    sizes.gzip = compressed.size();
    sizes.processes = curr->Processes.size();
    sizes.listen = curr->Ports ? curr->Ports->Listen.size() : 0;
    sizes.active = curr->Ports ? curr->Ports->Active.size() : 0;
    sizes.disks = curr->Disk && curr->Disk->DiskList ? curr->Disk->DiskList->size() : 0;
    sizes.interfaces = curr->Network ? curr->Network->Interface.size() : 0;
    sections = presentSections(*curr);

    prev = std::move(curr);
    lap(kRelease);

    if (measured) {
      cycle.Add(mark - begin);
      for (int s = 0; s < kSteps; ++s) steps[s].Add(stepTimes[s]);
    }
  }

  std::string out =
      "{\"cycle\":" + cycle.Json() + ",\"cycle_raw\":" + cycle.RawJson() + ",\"steps\":{";
  for (int s = 0; s < kSteps; ++s) {
    if (s) out += ',';
    out += fmt::format("\"{}\":{}", kStepNames[s], steps[s].Json());
  }
  out += fmt::format(
      "}},\"json_bytes\":{},\"gzip_bytes\":{},\"encode_failed\":{},\"processes\":{},"
      "\"ports_listen\":{},\"ports_active\":{},\"disks\":{},\"interfaces\":{},\"sections\":{}}}\n",
      sizes.json, sizes.gzip, encodeFailed ? "true" : "false", sizes.processes, sizes.listen,
      sizes.active, sizes.disks, sizes.interfaces, sections);
  if (args.out.empty()) {
    common::PrintMessage(out);
    return 0;
  }
  std::FILE* f = std::fopen(args.out.c_str(), "w");
  if (f == nullptr) {
    std::perror(args.out.c_str());
    return 1;
  }
  bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0 || !written) {
    std::perror(args.out.c_str());
    return 1;
  }
  return 0;
}
