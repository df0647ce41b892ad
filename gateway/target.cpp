#include "gateway/target.h"

#include <fmt/format.h>

#include <utility>

#include "common/message.h"
#include "gateway/exposition.h"
#include "gateway/remote_write.h"

namespace gateway {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kLogEvery{10};

// Adds `lines` to the family `name` of the page `out`: after its last line when the page has it
// (each family starts with its HELP and TYPE lines and ends where the next comment line starts),
// else as a new family at the end.
void addToFamily(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help, std::string_view lines) {
  const std::string head = fmt::format("# TYPE {} ", name);
  size_t at = out.starts_with(head) ? 0 : out.find("\n" + head);
  if (at == std::string::npos) {
    out += fmt::format("# HELP {} {}\n", name, help);
    AppendTypeLine(out, name, type);
    out += lines;
    return;
  }
  size_t end = out.find("\n#", at + 1);
  out.insert(end == std::string::npos ? out.size() : end + 1, lines);
}

uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string UrlWithoutCredentials(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::string QueueDirName(const std::string& url) {
  const std::string clean = UrlWithoutCredentials(url);
  size_t scheme = clean.find("://");
  std::string_view rest =
      std::string_view(clean).substr(scheme == std::string::npos ? 0 : scheme + 3);
  std::string name;
  for (char c : rest) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (keep) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
    if (name.size() >= 80) break;
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  if (name.empty() || name.front() == '.') name.insert(0, "store");
  return fmt::format("{}-{:08x}", name, fnv1a32(clean));
}

std::string EncodeUpload(std::string_view node, const std::vector<Sample>& samples) {
  int64_t newest = INT64_MIN;
  for (const Sample& s : samples) newest = std::max(newest, s.timestampMs);
  std::string out = EncodeRecord(node, newest, {});
  AppendWriteRequest(samples, out);
  return out;
}

common::Result<std::unique_ptr<Target>> Target::Open(TargetOptions options) {
  options.queue.description = UrlWithoutCredentials(options.url);
  // What the sender holds read ahead is out of the queue's reach when it drops at its bound: a
  // quarter of the bound at most keeps memory within what the operator allowed.
  options.sender.readAheadBytes =
      std::min(options.sender.readAheadBytes, options.queue.maxBytes / 4 + 1);
  auto queue = OpenQueue(options.queue);
  if (queue.error) return {nullptr, queue.error};
  return {std::unique_ptr<Target>(new Target(std::move(options), std::move(queue.value))), {}};
}

Target::Target(TargetOptions options, std::unique_ptr<Queue> queue)
    : options_(std::move(options)),
      name_(UrlWithoutCredentials(options_.url)),
      queue_(std::move(queue)) {
  SenderOptions s = options_.sender;
  s.client.url = options_.url;
  s.client.authorization = options_.authorization;
  s.name = name_;
  sender_ = std::make_unique<Sender>(*queue_, std::move(s));
}

Target::~Target() { Drain(0ms); }

common::Error Target::Append(std::string_view record, uint32_t samples, int64_t oldestMs) {
  if (closed_) {
    droppedShutdown_ += samples;
    return common::Error("the gateway is stopping");
  }
  common::Error e = queue_->Append(record, samples, oldestMs);
  if (!e) return e;
  droppedWriteError_ += samples;
  std::lock_guard lock(logMu_);
  lastWriteError_ = "the queue cannot be written: " + e.text();
  lastWriteErrorMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = std::chrono::steady_clock::now();
  if (now - lastErrorLog_ >= kLogEvery) {
    lastErrorLog_ = now;
    common::Printf("Remote write queue of {} cannot be written: {}\n", name_, e.text());
  }
  return e;
}

common::Error Target::Enqueue(std::string_view node, const std::vector<Sample>& samples) {
  if (samples.empty()) return {};
  int64_t oldest = INT64_MAX;
  for (const Sample& s : samples) oldest = std::min(oldest, s.timestampMs);
  return Append(EncodeUpload(node, samples), static_cast<uint32_t>(samples.size()), oldest);
}

void Target::CountUploadDrops(uint64_t outOfOrder, uint64_t restamped) {
  if (outOfOrder > 0) droppedOutOfOrder_ += outOfOrder;
  if (restamped > 0) restamped_ += restamped;
}

void Target::Drain(std::chrono::milliseconds budget) {
  std::lock_guard lock(drainMu_);
  if (closed_.exchange(true)) return;
  sender_->Stop(budget, !durable());
  if (!durable()) {
    // What a memory queue still holds dies with the process.
    if (uint64_t left = queue_->Stats().samples; left > 0) {
      droppedShutdown_ += left;
      common::Printf("Remote write to {} stopped with {} samples unsent\n", name_, left);
    }
  }
  queue_->Close();
}

StoreStatus Target::Status(int64_t nowMs) const {
  const SenderCounters c = sender_->Counters();
  const QueueStats q = queue_->Stats();
  StoreStatus s;
  s.name = name_;
  s.queueBytes = q.bytes;
  s.queueLimitBytes = options_.queue.maxBytes;
  s.queueSamples = q.samples;
  if (q.oldestMs)
    s.lagSeconds = std::max<double>(0, static_cast<double>(nowMs - *q.oldestMs) / 1000);
  s.lastError = c.lastError;
  s.lastErrorMs = c.lastErrorMs;
  {
    std::lock_guard lock(logMu_);
    if (lastWriteErrorMs_ > s.lastErrorMs) {
      s.lastError = lastWriteError_;
      s.lastErrorMs = lastWriteErrorMs_;
    }
  }
  s.requests.assign(c.requests.begin(), c.requests.end());
  s.dropped = {
      {"too_old", c.droppedTooOld},
      {"queue_full", q.droppedFullSamples},
      {"rejected", c.droppedRejected},
      {"out_of_order", droppedOutOfOrder_.load()},
      {"write_error", droppedWriteError_.load()},
      {"shutdown", droppedShutdown_.load()},
  };
  return s;
}

void Target::WriteMetrics(std::string& out) const {
  const SenderCounters c = sender_->Counters();
  const QueueStats q = queue_->Stats();
  std::string lines;
  // One series of this target: `extra` is the label sorting before "target", if any.
  auto line = [&](std::string_view name, double value, Label extra = {}) {
    Sample s{std::string(name), {}, value, 0};
    if (!extra.name.empty()) s.labels.push_back(std::move(extra));
    s.labels.push_back({"target", name_});
    AppendSampleLine(lines, s, false);
  };
  auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
    addToFamily(out, name, type, help, lines);
    lines.clear();
  };
  line("sorvane_gateway_samples_sent_total", static_cast<double>(c.samplesSent));
  family("sorvane_gateway_samples_sent_total", "counter", "Samples the store took.");
  for (const auto& [code, n] : c.requests) {
    line("sorvane_gateway_write_requests_total", static_cast<double>(n), {"code", code});
  }
  family("sorvane_gateway_write_requests_total", "counter",
         "Remote-write requests by HTTP status, \"error\" when none came.");
  line("sorvane_gateway_retries_total", static_cast<double>(c.retries));
  family("sorvane_gateway_retries_total", "counter",
         "Requests tried again after a network error, 429, 5xx or redirect.");
  line("sorvane_gateway_split_requests_total", static_cast<double>(c.splitRequests));
  family("sorvane_gateway_split_requests_total", "counter",
         "Requests holding part of a refused one, split by node or by age.");
  const std::pair<const char*, uint64_t> drops[] = {
      {"too_old", c.droppedTooOld},
      {"queue_full", q.droppedFullSamples},
      {"rejected", c.droppedRejected},
      {"out_of_order", droppedOutOfOrder_.load()},
      {"write_error", droppedWriteError_.load()},
      {"shutdown", droppedShutdown_.load()},
  };
  for (const auto& [reason, n] : drops) {
    line("sorvane_gateway_dropped_samples_total", static_cast<double>(n), {"reason", reason});
  }
  family("sorvane_gateway_dropped_samples_total", "counter", "Samples never sent, by reason.");
  line("sorvane_gateway_restamped_samples_total", static_cast<double>(restamped_.load()));
  family("sorvane_gateway_restamped_samples_total", "counter",
         "Samples written at their arrival time: their node's clock was off by more than "
         "--max-clock-skew.");
  line("sorvane_gateway_queue_bytes", static_cast<double>(q.bytes));
  family("sorvane_gateway_queue_bytes", "gauge", "Bytes queued for the store, framing included.");
  line("sorvane_gateway_queue_samples", static_cast<double>(q.samples));
  family("sorvane_gateway_queue_samples", "gauge", "Samples queued for the store.");
  line("sorvane_gateway_queue_limit_bytes", static_cast<double>(options_.queue.maxBytes));
  family("sorvane_gateway_queue_limit_bytes", "gauge",
         "The bound of the queue (--queue-bytes); past it the oldest are dropped.");
  if (q.oldestMs) {
    line("sorvane_gateway_queue_oldest_sample_timestamp_seconds",
         static_cast<double>(*q.oldestMs) / 1000);
  }
  family("sorvane_gateway_queue_oldest_sample_timestamp_seconds", "gauge",
         "Time of the oldest sample still queued: time() minus it is how far the store lags.");
  line("sorvane_gateway_queue_damaged_bytes_total", static_cast<double>(q.damagedBytes));
  family("sorvane_gateway_queue_damaged_bytes_total", "counter",
         "Bytes of queue files cut off or set aside as damaged or unreadable at start.");
  for (size_t i = 0; i < SenderCounters::kBuckets; ++i) {
    std::string le;
    AppendSampleValue(le, SenderCounters::kLatencyBounds[i]);
    line("sorvane_gateway_write_duration_seconds_bucket", static_cast<double>(c.latencyBuckets[i]),
         {"le", le});
  }
  line("sorvane_gateway_write_duration_seconds_bucket", static_cast<double>(c.latencyCount),
       {"le", "+Inf"});
  line("sorvane_gateway_write_duration_seconds_sum", c.latencySum);
  line("sorvane_gateway_write_duration_seconds_count", static_cast<double>(c.latencyCount));
  family("sorvane_gateway_write_duration_seconds", "histogram",
         "Time a remote-write request took, answered or not.");
}

}  // namespace gateway
