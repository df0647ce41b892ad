// A backlog for sorvane-gateway's durable queue, written through the queue itself as fast as the
// disk takes it: the queue a store's outage would leave, without the hours of uploads.
//
//   sorvane-bench-queue-fill QUEUE_DIR URL MIB NODES
//     appends agent-like records of NODES nodes (about a hundred series each) to the queue of URL
//     under QUEUE_DIR until MIB MiB are queued
//
// Prints the figures as one JSON object.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/queue.h"
#include "gateway/series.h"
#include "gateway/store_url.h"
#include "gateway/target.h"
#include "gateway/upload_record.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s QUEUE_DIR URL MIB NODES\n", argv[0]);
    return 2;
  }
  const std::string url = argv[2];
  const uint64_t want = std::strtoull(argv[3], nullptr, 10) << 20;
  const size_t nodes = std::max<size_t>(1, std::strtoul(argv[4], nullptr, 10));
  gateway::QueueOptions options;
  options.dir = std::string(argv[1]) + "/" + gateway::QueueDirName(url);
  options.description = gateway::UrlWithoutCredentials(url);
  options.maxBytes = std::max<uint64_t>(options.maxBytes, want + (want >> 3));
  auto queue = gateway::OpenQueue(options);
  if (queue.error) {
    std::fprintf(stderr, "%s\n", queue.error.text().c_str());
    return 1;
  }

  // Each node's record is encoded once and appended again and again: what is measured is a
  // queue's size, not what it holds, and the store stays away while it is read.
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  constexpr uint32_t kSeries = 100;
  std::vector<std::string> records;
  std::vector<size_t> lanes;
  for (size_t n = 0; n < nodes; ++n) {
    const std::string node = fmt::format("bench-node-{:05}", n);
    std::vector<gateway::Sample> samples;
    for (uint32_t i = 0; i < kSeries; ++i) {
      samples.push_back({fmt::format("sorvane_bench_value_{}", i % 20),
                         {{"gateway", "bench"}, {"index", std::to_string(i)}, {"node", node}},
                         static_cast<double>(i * 1000 + n),
                         nowMs});
    }
    records.push_back(gateway::EncodeUpload(node, samples));
    lanes.push_back(gateway::LaneOf(node, queue.value->Lanes()));
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t appended = 0;
  while (queue.value->Stats().bytes < want) {
    const std::string& r = records[appended % records.size()];
    if (auto e = queue.value->Append(lanes[appended % records.size()], r, kSeries, nowMs)) {
      std::fprintf(stderr, "%s\n", e.text().c_str());
      return 1;
    }
    ++appended;
  }
  queue.value->Close();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const gateway::QueueStats stats = queue.value->Stats();
  std::printf("{\"records\": %llu, \"bytes\": %llu, \"seconds\": %.2f}\n",
              static_cast<unsigned long long>(appended),
              static_cast<unsigned long long>(stats.bytes), seconds);
  return 0;
}
