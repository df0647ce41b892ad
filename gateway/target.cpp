#include "gateway/target.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/message.h"
#include "gateway/exposition.h"
#include "gateway/remote_write.h"
#include "remote.pb.h"

namespace gateway {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kLogEvery{10};
// Uploads wait while this many sealed batches are not encoded yet, for at most kEncodeWait: in
// memory a sample takes several times its encoded size.
constexpr size_t kMaxUnencoded = 2;
constexpr std::chrono::seconds kEncodeWait{2};
constexpr size_t kMaxReplyKept = 512;
constexpr std::array<double, 12> kLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                   0.5,   1,    2.5,   5,    10,  30};

// What a sample adds to a request at most: its labels, __name__ and the point with their framing,
// and a sixth more for what the compressor adds to text it cannot shorten. A sealed batch counts
// this until it is encoded, which only makes it smaller.
size_t EstimateBytes(const Sample& s) {
  size_t n = 48 + s.name.size();
  for (const Label& l : s.labels) n += 10 + l.name.size() + l.value.size();
  return n + n / 6 + 1;
}

// The first line of a store's reply, cut short and with control characters replaced, for a message.
std::string ReplyForMessage(std::string_view reply) {
  reply = reply.substr(0, reply.find('\n'));
  std::string out;
  for (char c : reply.substr(0, 200)) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out;
}

size_t OnReply(char* data, size_t size, size_t n, void* user) {
  auto* kept = static_cast<std::string*>(user);
  size_t len = size * n;
  if (kept->size() < kMaxReplyKept) kept->append(data, std::min(len, kMaxReplyKept - kept->size()));
  return len;
}

// False for refusals about the request as a whole (credentials, address, media type), which every
// part of it would meet again.
bool RefusalMayConcernSomeNodes(long status) {
  switch (status) {
    case 401:
    case 403:
    case 404:
    case 405:
    case 407:
    case 415:
      return false;
    default:
      return true;
  }
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Adds `lines` to the family `name` of the page `out`: after its last line when the page has it
// (each family starts with its TYPE line and ends where the next comment line starts), else as a
// new family at the end.
void AddToFamily(std::string& out, std::string_view name, std::string_view type,
                 std::string_view lines) {
  const std::string head = fmt::format("# TYPE {} ", name);
  size_t at = out.starts_with(head) ? 0 : out.find("\n" + head);
  if (at == std::string::npos) {
    AppendTypeLine(out, name, type);
    out += lines;
    return;
  }
  size_t end = out.find("\n#", at + 1);
  out.insert(end == std::string::npos ? out.size() : end + 1, lines);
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

Target::Target(TargetOptions options)
    : options_(std::move(options)),
      name_(UrlWithoutCredentials(options_.url)),
      scratch_(std::make_unique<prometheus::WriteRequest>()) {
  last_sweep_ = Clock::now();
  curl_ = curl_easy_init();
  sender_ = std::thread([this] { Run(); });
  encoder_ = std::thread([this] { Encode(); });
}

Target::~Target() { Drain(0ms); }

void Target::Enqueue(const std::string& node, std::vector<Sample> samples) {
  if (samples.empty()) return;
  const Clock::time_point now = Clock::now();
  // Points of one series must reach the store in time order, also within one call.
  auto byTime = [](const Sample& a, const Sample& b) { return a.timestamp_ms < b.timestamp_ms; };
  if (!std::is_sorted(samples.begin(), samples.end(), byTime)) {
    std::stable_sort(samples.begin(), samples.end(), byTime);
  }
  // Outside the lock: the other uploads need not wait for it.
  std::vector<size_t> estimates(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) estimates[i] = EstimateBytes(samples[i]);

  std::unique_lock lock(mu_);
  encoded_.wait_for(lock, kEncodeWait,
                    [&] { return stopped_ || draining_ || UnencodedLocked() < kMaxUnencoded; });
  if (stopped_ || draining_) {
    DropLocked("shutdown", samples.size());
    return;
  }
  const bool wasIdle = filling_.empty();
  const uint64_t seals = seals_;
  ForgetIdleNodesLocked(now);
  auto [mark, fresh] = nodes_.try_emplace(node);
  const int64_t last = fresh ? INT64_MIN : mark->second.last_ms;
  int64_t newest = last;
  size_t refused = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    Sample& s = samples[i];
    if (s.timestamp_ms <= last) {
      ++refused;
      continue;
    }
    newest = std::max(newest, s.timestamp_ms);
    if (filling_.empty()) filling_since_ = now;
    filling_bytes_ += estimates[i];
    filling_.push_back(std::move(s));
    if (filling_.size() >= options_.batch_samples) SealLocked();
  }
  mark->second.last_ms = newest;
  mark->second.seen = now;
  if (refused > 0) DropLocked("out_of_order", refused);
  MakeRoomLocked(now);
  // The sender needs to know of a new batch, or of the delay of a batch just begun.
  if ((wasIdle && !filling_.empty()) || seals_ != seals) wake_.notify_one();
}

bool Target::Full() const {
  std::lock_guard lock(mu_);
  return overflowed_ || queued_bytes_ + filling_bytes_ >= options_.queue_bytes;
}

void Target::SealLocked() {
  if (filling_.empty()) return;
  // The encoder thread encodes it, so that no upload waits for an encoding; Enqueue waits for the
  // encoder when it is behind, so that few batches are held unencoded, larger in memory.
  auto batch = std::make_shared<Batch>();
  batch->samples = filling_.size();
  batch->unencoded = true;
  batch->estimate = filling_bytes_;
  batch->pending = std::move(filling_);
  queued_bytes_ += batch->estimate;
  ++seals_;
  queue_.push_back(std::move(batch));
  encode_.notify_one();
  filling_.clear();
  filling_.reserve(std::min<size_t>(options_.batch_samples, 16384));
  filling_bytes_ = 0;
}

bool Target::EncodeQueued(std::unique_lock<std::mutex>& lock) {
  bool any = false;
  for (size_t i = 0; i < queue_.size() && !stopped_; ++i) {
    if (!queue_[i]->unencoded) continue;
    std::shared_ptr<Batch> batch = queue_[i];
    std::vector<Sample> samples = std::move(batch->pending);
    batch->pending.clear();
    any = true;
    lock.unlock();
    std::string body = EncodeWriteRequest(samples, *scratch_);
    std::vector<Sample>().swap(samples);
    lock.lock();
    if (!batch->dropped) {  // else already out of the queue and counted
      queued_bytes_ = queued_bytes_ - batch->estimate + body.size();
      batch->body = std::move(body);
    }
    batch->unencoded = false;
    wake_.notify_one();
    encoded_.notify_all();
    // The queue may have changed meanwhile: look again from its front.
    i = static_cast<size_t>(-1);
  }
  return any;
}

size_t Target::UnencodedLocked() const {
  size_t n = 0;
  for (auto it = queue_.rbegin(); it != queue_.rend() && (*it)->unencoded; ++it) ++n;
  return n;
}

void Target::MakeRoomLocked(Clock::time_point now) {
  size_t dropped = 0;
  bool took = false;
  while (queued_bytes_ + filling_bytes_ > options_.queue_bytes && !queue_.empty()) {
    std::shared_ptr<Batch> oldest = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= oldest->bytes();
    // The one on its way may still arrive: the sender counts it once it knows.
    oldest->dropped = true;
    took = true;
    if (oldest != sending_) dropped += oldest->samples;
  }
  // A batch being filled that alone passes the bound is the oldest left.
  if (filling_bytes_ > options_.queue_bytes) {
    dropped += filling_.size();
    took = true;
    filling_.clear();
    filling_bytes_ = 0;
  }
  if (!took) return;
  overflowed_ = true;
  if (dropped == 0) return;
  DropLocked("queue_full", dropped);
  unlogged_full_drops_ += dropped;
  if (now - last_full_log_ >= kLogEvery) {
    common::Printf("Remote write queue of {} is full: dropped its oldest {} samples\n", name_,
                   unlogged_full_drops_);
    unlogged_full_drops_ = 0;
    last_full_log_ = now;
  }
}

void Target::ForgetIdleNodesLocked(Clock::time_point now) {
  if (now - last_sweep_ < options_.node_ttl / 8) return;
  last_sweep_ = now;
  std::erase_if(nodes_, [&](const auto& kv) { return now - kv.second.seen > options_.node_ttl; });
}

void Target::DropLocked(const char* reason, size_t samples) { dropped_[reason] += samples; }

void Target::Drain(std::chrono::milliseconds budget) {
  std::unique_lock lock(mu_);
  if (!sender_.joinable()) return;
  draining_ = true;
  wake_.notify_one();
  encoded_.notify_all();
  drained_.wait_for(lock, budget, [&] { return queue_.empty() && filling_.empty() && !sending_; });
  stopped_ = true;
  abort_ = true;
  wake_.notify_one();
  encode_.notify_one();
  encoded_.notify_all();
  lock.unlock();
  sender_.join();
  encoder_.join();
  lock.lock();
  size_t left = filling_.size();
  for (const auto& b : queue_) left += b->samples;
  queue_.clear();
  queued_bytes_ = 0;
  filling_.clear();
  filling_bytes_ = 0;
  if (left > 0) {
    DropLocked("shutdown", left);
    common::Printf("Remote write to {} stopped with {} samples unsent\n", name_, left);
  }
  lock.unlock();
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
}

void Target::Encode() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (!EncodeQueued(lock)) encode_.wait(lock);
  }
}

void Target::Run() {
  std::unique_lock lock(mu_);
  int failures = 0;  // consecutive, for the backoff
  while (!stopped_) {
    if (!filling_.empty() && (draining_ || Clock::now() - filling_since_ >= options_.batch_delay)) {
      SealLocked();
    }
    if (queue_.empty()) {
      if (draining_ && filling_.empty()) drained_.notify_all();
      if (filling_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, filling_since_ + options_.batch_delay);
      }
      continue;
    }
    if (queue_.front()->unencoded) {  // the encoder wakes the sender once it is done
      wake_.wait(lock);
      continue;
    }
    std::shared_ptr<Batch> batch = queue_.front();
    sending_ = batch;
    lock.unlock();
    std::string detail;
    long status = 0;
    const Clock::time_point start = Clock::now();
    Outcome outcome = Post(*batch, detail, status);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A store refuses a whole request for the points of one node it cannot take: a request of
    // several nodes is offered again in halves, until only the nodes it refuses are left out.
    std::optional<RequestHalves> halves;
    if (outcome == Outcome::kRefused && RefusalMayConcernSomeNodes(status)) {
      halves = SplitWriteRequestByNode(batch->body);
    }
    lock.lock();
    sending_.reset();
    if (outcome != Outcome::kAborted) ObserveLatency(seconds);
    auto leave = [&] {
      if (!batch->dropped) {
        queue_.pop_front();
        queued_bytes_ -= batch->bytes();
      }
    };
    if (batch->dropped && outcome != Outcome::kSent) {
      // Taken out for room while on its way and not delivered: it is not tried again.
      DropLocked(outcome == Outcome::kRefused ? "rejected" : "queue_full", batch->samples);
    } else if (outcome == Outcome::kSent) {
      samples_sent_ += batch->samples;
      leave();
      overflowed_ = false;
      if (failures > 0) common::Printf("Remote write to {} works again\n", name_);
      failures = 0;
    } else if (outcome == Outcome::kRefused && halves) {
      SplitLocked(std::move(*halves));
      failures = 0;
    } else if (outcome == Outcome::kRefused) {
      DropLocked("rejected", batch->samples);
      leave();
      overflowed_ = false;
      failures = 0;
      unlogged_refusals_ += batch->samples;
      const Clock::time_point now = Clock::now();
      if (now - last_refusal_log_ >= kLogEvery) {
        common::Printf("Remote write to {} refused {} samples: {}\n", name_, unlogged_refusals_,
                       detail);
        unlogged_refusals_ = 0;
        last_refusal_log_ = now;
      }
    } else if (outcome == Outcome::kRetry) {
      ++retries_;
    }
    if (outcome == Outcome::kRetry) {
      const auto wait = std::min<std::chrono::milliseconds>(
          options_.min_backoff * (1 << std::min(failures, 20)), options_.max_backoff);
      ++failures;
      const Clock::time_point now = Clock::now();
      if (now - last_failure_log_ >= kLogEvery) {
        common::Printf("Remote write to {} failed: {}; retrying\n", name_, detail);
        last_failure_log_ = now;
      }
      wake_.wait_for(lock, wait, [&] { return stopped_; });
    }
    if (draining_ && queue_.empty() && filling_.empty()) drained_.notify_all();
  }
}

void Target::SplitLocked(RequestHalves halves) {
  queued_bytes_ -= queue_.front()->body.size();
  queue_.pop_front();
  auto second = std::make_shared<Batch>();
  second->body = std::move(halves.second);
  second->samples = halves.second_points;
  auto first = std::make_shared<Batch>();
  first->body = std::move(halves.first);
  first->samples = halves.first_points;
  queued_bytes_ += first->body.size() + second->body.size();
  queue_.push_front(std::move(second));
  queue_.push_front(std::move(first));
  split_requests_ += 2;
}

Target::Outcome Target::Post(const Batch& batch, std::string& detail, long& status) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) {
    detail = "no HTTP client";
    return Outcome::kRetry;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Encoding: snappy");
  headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
  headers = curl_slist_append(headers, "X-Prometheus-Remote-Write-Version: 0.1.0");
  headers = curl_slist_append(headers, "User-Agent: sorvane-gateway/" SORVANE_VERSION);
  // A large body would otherwise wait for a "100 Continue" some servers never send.
  headers = curl_slist_append(headers, "Expect:");
  if (!options_.authorization.empty()) {
    headers = curl_slist_append(headers, ("Authorization: " + options_.authorization).c_str());
  }
  std::string reply;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(
      curl, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::min<std::chrono::milliseconds>(options_.timeout, 10s).count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, batch.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(batch.body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  std::lock_guard lock(mu_);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Outcome::kAborted;
  if (rc != CURLE_OK) {
    ++requests_["error"];
    detail = error[0] != 0 ? error : curl_easy_strerror(rc);
    return Outcome::kRetry;
  }
  ++requests_[std::to_string(status)];
  if (status >= 200 && status < 300) return Outcome::kSent;
  detail = fmt::format("HTTP {} {}", status, ReplyForMessage(reply));
  if (status == 429 || status >= 500) return Outcome::kRetry;
  return Outcome::kRefused;
}

void Target::ObserveLatency(double seconds) {
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    if (seconds <= kLatencyBounds[i]) ++latency_buckets_[i];
  }
  ++latency_count_;
  latency_sum_ += seconds;
}

void Target::WriteMetrics(std::string& out) const {
  std::lock_guard lock(mu_);
  std::string lines;
  // One series of this target: `extra` is the label sorting before "target", if any.
  auto line = [&](std::string_view name, double value, Label extra = {}) {
    Sample s{std::string(name), {}, value, 0};
    if (!extra.name.empty()) s.labels.push_back(std::move(extra));
    s.labels.push_back({"target", name_});
    AppendSampleLine(lines, s, false);
  };
  auto family = [&](std::string_view name, std::string_view type) {
    AddToFamily(out, name, type, lines);
    lines.clear();
  };
  line("sorvane_gateway_samples_sent_total", static_cast<double>(samples_sent_));
  family("sorvane_gateway_samples_sent_total", "counter");
  for (const auto& [code, n] : requests_) {
    line("sorvane_gateway_write_requests_total", static_cast<double>(n), {"code", code});
  }
  family("sorvane_gateway_write_requests_total", "counter");
  line("sorvane_gateway_retries_total", static_cast<double>(retries_));
  family("sorvane_gateway_retries_total", "counter");
  line("sorvane_gateway_split_requests_total", static_cast<double>(split_requests_));
  family("sorvane_gateway_split_requests_total", "counter");
  for (const char* reason : {"out_of_order", "queue_full", "rejected", "shutdown"}) {
    auto it = dropped_.find(reason);
    line("sorvane_gateway_dropped_samples_total",
         static_cast<double>(it == dropped_.end() ? 0 : it->second), {"reason", reason});
  }
  family("sorvane_gateway_dropped_samples_total", "counter");
  line("sorvane_gateway_queue_bytes", static_cast<double>(queued_bytes_ + filling_bytes_));
  family("sorvane_gateway_queue_bytes", "gauge");
  line("sorvane_gateway_queue_limit_bytes", static_cast<double>(options_.queue_bytes));
  family("sorvane_gateway_queue_limit_bytes", "gauge");
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    std::string le;
    AppendSampleValue(le, kLatencyBounds[i]);
    line("sorvane_gateway_write_duration_seconds_bucket", static_cast<double>(latency_buckets_[i]),
         {"le", le});
  }
  line("sorvane_gateway_write_duration_seconds_bucket", static_cast<double>(latency_count_),
       {"le", "+Inf"});
  line("sorvane_gateway_write_duration_seconds_sum", latency_sum_);
  line("sorvane_gateway_write_duration_seconds_count", static_cast<double>(latency_count_));
  family("sorvane_gateway_write_duration_seconds", "histogram");
}

}  // namespace gateway
