// Load for sorvane-gateway: agent-like gzip JSON uploads of many distinct nodes from a few
// threads over kept-alive loopback connections, each upload timed.
//
//   sorvane-bench-gateway-load URL rate SECONDS NODES GROUPS THREADS [PER_SECOND]
//     uploads as fast as the gateway answers for SECONDS, cycling through NODES nodes; with
//     PER_SECOND, at that pace at most (each thread on its own schedule, catching up when late)
//   sorvane-bench-gateway-load URL fleet WHEN NODES GROUPS THREADS
//     one upload of each of NODES nodes, stamped WHEN (seconds since the epoch; 0: now), its
//     bodies built before the clock starts
//
// Stamps stay near the wall clock, within the gateway's --max-clock-skew, so no sample is
// re-stamped, and never go back for a node: the caller of fleet rounds passes increasing WHENs.
//
// Prints the figures as one JSON object.

#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/data.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A host like a small server: two processors, two interfaces, three disks, `groups` process
// groups whose names come from a vocabulary shared across the fleet, a few sockets.
common::Data Sample(size_t node, size_t groups, int64_t when) {
  common::Data d;
  d.TicksPerSecond = 100;
  d.UptimeTicks = 86400 + static_cast<uint64_t>(when % 86400);
  d.WhenSeconds = when;
  d.DurationMillis = 60000;
  d.Network = std::make_unique<common::DataNetwork>();
  d.Network->MacAddr =
      fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", node >> 16 & 255, node >> 8 & 255, node & 255);
  for (const char* name : {"eth0", "eth1"}) {
    auto i = std::make_unique<common::DataNetworkItem>();
    i->Name = name;
    i->RxInstant = 120000 + node % 1000;
    i->TxInstant = 80000;
    d.Network->Interface.push_back(std::move(i));
  }
  d.Network->Ip46.RxIP4Instant = 100000;
  d.Memory = std::make_unique<common::DataMemory>();
  d.Memory->RealUsed = 1u << 30;
  d.Memory->RealFree = 3u << 30;
  d.Memory->RealCache = 1u << 29;
  d.Cpu = std::make_unique<common::DataCpu>();
  d.Cpu->CpuCount = 2;
  for (uint64_t n = 0; n < 2; ++n) {
    auto c = std::make_unique<common::DataCpuItem>();
    c->N = n;
    c->UserInstant = 600 + n;
    c->SystemInstant = 200;
    c->WaitInstant = 10;
    d.Cpu->CpuList.push_back(std::move(c));
  }
  d.Cpu->LoadAvg = 0.42;
  d.Disk = std::make_unique<common::DataDisk>();
  d.Disk->DiskList.emplace();
  for (const char* name : {"vda1", "vda15", "vdb"}) {
    auto i = std::make_unique<common::DataDiskItem>();
    i->Name = name;
    i->Path = std::string("/srv/") + name;
    i->IsMounted = true;
    i->BytesTotal = 20ull << 30;
    i->BytesFree = 12ull << 30;
    i->INodeTotal = 1310720;
    i->INodeFree = 1200000;
    i->ReadBytesInstant = 4096 * 30;
    i->WriteBytesInstant = 4096 * 200;
    i->ReadCountInstant = 30;
    i->WriteCountInstant = 200;
    d.Disk->DiskList->push_back(std::move(i));
  }
  for (size_t g = 0; g < groups; ++g) {
    auto p = std::make_unique<common::DataProcess>();
    p->Name = fmt::format("service-{}", (node * 7 + g * 13) % 300);
    p->User = g % 4 == 0 ? "www-data" : "root";
    p->Command = "/usr/sbin/" + p->Name + " --daemon";
    p->Count = 1 + g % 3;
    p->RSS = (g + 1) * 1000000;
    p->Age = 86400;
    p->CPUInstant = (g * 37 + node) % 100;
    p->IOReadBytesInstant = g * 4096;
    p->IOWriteBytesInstant = g * 8192;
    d.Processes.push_back(std::move(p));
  }
  d.Ports = std::make_unique<common::DataPorts>();
  for (uint16_t port : {22, 80, 443}) {
    auto l = std::make_unique<common::DataPortsListenItem>();
    l->User = "root";
    l->Name = port == 22 ? "sshd" : "nginx";
    l->Type = "tcp";
    l->SrcAddr = std::string(4, '\0');
    l->SrcPort = port;
    d.Ports->Listen.push_back(std::move(l));
  }
  auto a = std::make_unique<common::DataPortsActiveItem>();
  a->User = "www-data";
  a->Name = "nginx";
  a->Count = 12;
  d.Ports->Active.push_back(std::move(a));
  d.SysInfo = std::make_unique<common::DataSystemInfo>();
  d.SysInfo->CpuLabel = "Intel Xeon Processor (Skylake)";
  d.SysInfo->KernelLabel = "Linux 6.1.0-18-amd64";
  d.SysInfo->OsDistLabel = "Debian GNU/Linux";
  d.SysInfo->OsVersionLabel = "12 (bookworm)";
  return d;
}

std::string Gzip(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Body(size_t node, size_t groups, int64_t when, size_t* jsonBytes) {
  common::Data d = Sample(node, groups, when);
  common::Result<std::string> text =
      common::EncodePostData(common::PostData{1, fmt::format("bench-node-{:05}", node), &d});
  if (text.error) std::abort();
  *jsonBytes = text.value.size();
  return Gzip(text.value);
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Tally {
  std::vector<double> latenciesMs;
  std::map<long, uint64_t> statuses;
  uint64_t gzipBytes = 0, jsonBytes = 0;
};

struct Prepared {
  std::string body;
  size_t json_bytes = 0;
};

// One thread's uploads over one kept-alive connection: `next` hands out the index of the next body
// of `bodies` until it returns false.
template <class Next>
Tally Send(const std::string& url, const std::vector<Prepared>& bodies, Next next) {
  Tally t;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Content-Encoding: gzip");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  size_t i;
  while (next(i)) {
    const Prepared& p = bodies[i];
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, p.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body.size()));
    Clock::time_point start = Clock::now();
    CURLcode rc = curl_easy_perform(curl);
    t.latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    ++t.statuses[status];
    t.gzipBytes += p.body.size();
    t.jsonBytes += p.json_bytes;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return t;
}

// Uploads built as they go (their stamps follow the clock): `next` hands out (node, when) pairs
// until it returns false.
template <class Next>
Tally Upload(const std::string& url, size_t groups, Next next) {
  std::vector<Prepared> one(1);
  size_t node;
  int64_t when;
  return Send(url, one, [&](size_t& i) {
    if (!next(node, when)) return false;
    one[0].body = Body(node, groups, when, &one[0].json_bytes);
    i = 0;
    return true;
  });
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr,
                 "usage: %s URL rate|fleet SECONDS|WHEN NODES GROUPS THREADS [PER_SECOND]\n",
                 argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string mode = argv[2];
  const long arg = std::atol(argv[3]);
  const size_t nodes = std::strtoul(argv[4], nullptr, 10);
  const size_t groups = std::strtoul(argv[5], nullptr, 10);
  const size_t threads = std::max<size_t>(1, std::strtoul(argv[6], nullptr, 10));
  const double pace = argc == 8 ? std::atof(argv[7]) : 0;
  if ((mode != "rate" && mode != "fleet") || nodes == 0) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Fleet mode: every thread's bodies built first, so only the uploads are timed.
  std::vector<std::vector<Prepared>> fleet(threads);
  if (mode == "fleet") {
    const int64_t when = arg > 0 ? arg : NowSeconds();
    for (size_t node = 0; node < nodes; ++node) {
      Prepared& p = fleet[node % threads].emplace_back();
      p.body = Body(node, groups, when, &p.json_bytes);
    }
  }
  const int64_t first = NowSeconds();
  std::mutex mu;
  Tally all;
  std::vector<std::thread> pool;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(arg);
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Tally mine;
      if (mode == "rate") {
        // Thread t owns the nodes n ≡ t (mod threads); each pass over them is a step in time.
        size_t i = 0;
        mine = Upload(url, groups, [&](size_t& node, int64_t& when) {
          size_t own = (nodes + threads - 1 - t) / threads;
          if (own == 0 || Clock::now() >= end) return false;
          if (pace > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(i * threads + t) / pace)));
          }
          node = t + threads * (i % own);
          // A node's next pass is a second on at least, however fast the passes go.
          when = std::max(NowSeconds(), first + static_cast<int64_t>(i / own));
          ++i;
          return true;
        });
      } else {
        size_t i = 0;
        mine = Send(url, fleet[t], [&](size_t& n) {
          if (i >= fleet[t].size()) return false;
          n = i++;
          return true;
        });
      }
      std::lock_guard<std::mutex> lock(mu);
      all.latenciesMs.insert(all.latenciesMs.end(), mine.latenciesMs.begin(),
                             mine.latenciesMs.end());
      for (auto [s, n] : mine.statuses) all.statuses[s] += n;
      all.gzipBytes += mine.gzipBytes;
      all.jsonBytes += mine.jsonBytes;
    });
  }
  for (std::thread& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t uploads = all.latenciesMs.size();
  std::string statuses;
  for (auto [s, n] : all.statuses) {
    statuses += fmt::format("{}\"{}\": {}", statuses.empty() ? "" : ", ", s, n);
  }
  std::printf(
      "{\"mode\": \"%s\", \"uploads\": %zu, \"seconds\": %.2f, \"per_second\": %.1f, "
      "\"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, \"gzip_bytes\": %zu, "
      "\"json_bytes\": %zu, \"status\": {%s}}\n",
      mode.c_str(), uploads, seconds, static_cast<double>(uploads) / seconds,
      Percentile(all.latenciesMs, 0.5), Percentile(all.latenciesMs, 0.99),
      Percentile(all.latenciesMs, 1.0), uploads ? all.gzipBytes / uploads : 0,
      uploads ? all.jsonBytes / uploads : 0, statuses.c_str());
  curl_global_cleanup();
  return 0;
}
