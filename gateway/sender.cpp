#include "gateway/sender.h"

#include <fmt/format.h>
#include <snappy.h>

#include <algorithm>
#include <functional>
#include <random>
#include <unordered_map>

#include "common/message.h"
#include "gateway/clock.h"

namespace gateway {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kRecordVersion = 1;
constexpr std::chrono::seconds kLogEvery{10};
constexpr std::chrono::milliseconds kReadWait{200};

// False for refusals about the request as a whole (credentials, address, method, media type),
// which every part of it would meet again.
bool refusalMayConcernSomeNodes(long status) {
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

}  // namespace

std::string EncodeRecord(std::string_view node, int64_t newestMs, std::string_view writeRequest) {
  std::string out;
  out.reserve(1 + 5 + node.size() + 8 + writeRequest.size());
  out += static_cast<char>(kRecordVersion);
  for (uint64_t n = node.size();; n >>= 7) {
    out += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  out += node;
  char ms[8];
  const uint64_t u = static_cast<uint64_t>(newestMs);
  for (int i = 0; i < 8; ++i) ms[i] = static_cast<char>(u >> (8 * i));
  out.append(ms, 8);
  out += writeRequest;
  return out;
}

std::optional<RecordView> ParseRecord(std::string_view data) {
  if (data.empty() || static_cast<uint8_t>(data[0]) != kRecordVersion) return std::nullopt;
  size_t at = 1;
  uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    if (at >= data.size() || shift > 28) return std::nullopt;
    const auto b = static_cast<uint8_t>(data[at++]);
    len |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  if (data.size() - at < len + 8) return std::nullopt;
  RecordView v;
  v.node = data.substr(at, len);
  at += len;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= uint64_t{static_cast<uint8_t>(data[at + i])} << (8 * i);
  v.newestMs = static_cast<int64_t>(u);
  v.writeRequest = data.substr(at + 8);
  return v;
}

Sender::Sender(Queue& queue, SenderOptions options)
    : queue_(queue), options_(std::move(options)), authorization_(options_.client.authorization) {
  const size_t lanes = std::max<size_t>(1, options_.lanes);
  for (size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (size_t i = 0; i < lanes; ++i) lanes_[i]->thread = std::thread([this, i] { LaneLoop(i); });
  reader_ = std::thread([this] { ReadLoop(); });
}

Sender::~Sender() { Stop(0ms, false); }

void Sender::Stop(std::chrono::milliseconds budget, bool sendBacklog) {
  const Clock::time_point deadline = Clock::now() + budget;
  std::unique_lock lock(mu_);
  if (stopped_) return;
  if (sendBacklog) {
    // Batches are cut short from here on: first let the reader hand out what is queued, so that
    // they are not cut shorter than they need be.
    while (Clock::now() < deadline) {
      lock.unlock();
      const uint64_t queued = queue_.Stats().records;
      lock.lock();
      if (queued <= inflightRecords_) break;
      idle_.wait_until(lock, std::min(deadline, Clock::now() + 5ms));
    }
    flushing_ = true;
    for (auto& lane : lanes_) lane->wake.notify_one();
    while (Clock::now() < deadline) {
      lock.unlock();
      const bool empty = queue_.Stats().records == 0;
      lock.lock();
      if (empty) break;
      idle_.wait_until(lock, std::min(deadline, Clock::now() + 10ms));
    }
  }
  stopping_ = true;
  for (auto& lane : lanes_) lane->wake.notify_one();
  room_.notify_all();
  idle_.notify_all();  // lanes pausing between retries
  idle_.wait_until(lock, deadline, [&] {
    return std::none_of(lanes_.begin(), lanes_.end(), [](const auto& l) { return l->busy; });
  });
  abort_ = true;
  lock.unlock();
  reader_.join();
  for (auto& lane : lanes_) lane->thread.join();
  lock.lock();
  stopped_ = true;
}

SenderCounters Sender::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void Sender::SetAuthorization(const std::string& authorization) {
  std::lock_guard lock(mu_);
  authorization_ = authorization;
  for (auto& lane : lanes_) {
    if (lane->client != nullptr) lane->client->SetAuthorization(authorization);
  }
}

void Sender::Log(Clock::time_point& last, const std::string& text) {
  const Clock::time_point now = Clock::now();
  if (now - last < kLogEvery) return;
  last = now;
  common::PrintMessage(text);
}

void Sender::ReadLoop() {
  const size_t lanes = lanes_.size();
  while (!stopping_) {
    {
      std::unique_lock lock(mu_);
      if (inflightBytes_ >= options_.readAheadBytes) {
        // No batch grows until one is sent: the lanes send what they hold without waiting.
        for (auto& lane : lanes_) lane->wake.notify_one();
      }
      room_.wait(lock, [&] { return stopping_ || inflightBytes_ < options_.readAheadBytes; });
    }
    if (stopping_) break;
    QueueRecord rec;
    if (!queue_.Read(rec, Clock::now() + kReadWait)) continue;
    std::optional<RecordView> view = ParseRecord(rec.data);
    if (!view) {
      {
        std::lock_guard lock(mu_);
        counters_.droppedRejected += rec.samples;
      }
      common::Printf(
          "Remote write queue of {}: record {} is not in a format this gateway reads; "
          "dropped its {} samples\n",
          options_.name, rec.seq, rec.samples);
      queue_.Ack(rec.seq);
      continue;
    }
    auto item = std::make_unique<Item>();
    item->seq = rec.seq;
    item->samples = rec.samples;
    item->oldestMs = rec.oldestMs;
    item->newestMs = std::max(view->newestMs, rec.oldestMs);
    item->nodeAt = static_cast<size_t>(view->node.data() - rec.data.data());
    item->nodeLen = view->node.size();
    item->payloadAt = static_cast<size_t>(view->writeRequest.data() - rec.data.data());
    item->data = std::move(rec.data);
    item->arrived = Clock::now();
    if (options_.maxSampleAge && item->newestMs < WallMs() - options_.maxSampleAge->count()) {
      {
        std::lock_guard lock(mu_);
        counters_.droppedTooOld += item->samples;
      }
      queue_.Ack(item->seq);
      continue;
    }
    Lane& lane = *lanes_[std::hash<std::string_view>{}(item->node()) % lanes];
    std::lock_guard lock(mu_);
    inflightBytes_ += item->data.size();
    ++inflightRecords_;
    lane.inboxSamples += item->samples;
    lane.inbox.push_back(std::move(item));
    lane.wake.notify_one();
  }
}

void Sender::LaneLoop(size_t index) {
  WriteClient client(options_.client);
  std::string raw, body;  // kept across batches: their capacity is reused
  std::unique_lock lock(mu_);
  Lane& lane = *lanes_[index];
  // A SetAuthorization before this point reached no client.
  client.SetAuthorization(authorization_);
  lane.client = &client;
  while (!stopping_) {
    if (lane.inbox.empty()) {
      lane.wake.wait(lock);
      continue;
    }
    size_t inboxBytes = 0;
    for (const auto& item : lane.inbox) {
      inboxBytes += item->data.size();
      if (inboxBytes >= options_.batchBytes) break;
    }
    const Clock::time_point due = lane.inbox.front()->arrived + options_.batchDelay;
    if (!flushing_ && inflightBytes_ < options_.readAheadBytes &&
        lane.inboxSamples < options_.batchSamples && inboxBytes < options_.batchBytes &&
        Clock::now() < due) {
      lane.wake.wait_until(lock, due);
      continue;
    }
    std::vector<std::unique_ptr<Item>> batch;
    size_t samples = 0, bytes = 0;
    while (
        !lane.inbox.empty() &&
        (batch.empty() || (samples + lane.inbox.front()->samples <= options_.batchSamples &&
                           bytes + lane.inbox.front()->payload().size() <= options_.batchBytes))) {
      samples += lane.inbox.front()->samples;
      bytes += lane.inbox.front()->payload().size();
      batch.push_back(std::move(lane.inbox.front()));
      lane.inbox.pop_front();
    }
    lane.inboxSamples -= samples;
    lane.busy = true;
    lock.unlock();
    Resolve(batch, client, raw, body);
    size_t held = 0;
    for (const auto& item : batch) held += item->data.size();
    const size_t records = batch.size();
    batch.clear();
    lock.lock();
    inflightBytes_ -= held;
    inflightRecords_ -= records;
    room_.notify_one();
    lane.busy = false;
    idle_.notify_all();
  }
  lane.client = nullptr;
}

std::chrono::milliseconds Sender::Backoff(int failures) {
  thread_local std::minstd_rand random(std::random_device{}());
  const auto full = std::min<std::chrono::milliseconds>(
      options_.minBackoff * (int64_t{1} << std::min(failures, 20)), options_.maxBackoff);
  // Half of it at random, so lanes and gateways that failed together do not retry together.
  const int64_t half = full.count() / 2;
  return std::chrono::milliseconds(full.count() - half +
                                   (half > 0 ? static_cast<int64_t>(random() % (half + 1)) : 0));
}

bool Sender::Pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // Stop notifies idle_; a lane finishing a batch wakes this too, and it only waits again.
  const Clock::time_point until = Clock::now() + wait;
  while (!stopping_ && Clock::now() < until) idle_.wait_until(lock, until);
  return !stopping_;
}

size_t Sender::DropAged(Part& part, std::vector<bool>& resolved,
                        const std::vector<std::unique_ptr<Item>>& batch) {
  if (!options_.maxSampleAge) return 0;
  const int64_t cutoff = WallMs() - options_.maxSampleAge->count();
  size_t dropped = 0;
  for (Item* item : part) {
    if (item->newestMs >= cutoff) continue;
    const size_t i = static_cast<size_t>(
        std::find_if(batch.begin(), batch.end(), [&](const auto& p) { return p.get() == item; }) -
        batch.begin());
    resolved[i] = true;
    dropped += item->samples;
    queue_.Ack(item->seq);
  }
  std::erase_if(part, [&](Item* item) { return item->newestMs < cutoff; });
  return dropped;
}

bool Sender::Resolve(std::vector<std::unique_ptr<Item>>& batch, WriteClient& client,
                     std::string& raw, std::string& body) {
  std::vector<bool> resolved(batch.size());
  std::unordered_map<const Item*, size_t> index;
  for (size_t i = 0; i < batch.size(); ++i) index[batch[i].get()] = i;
  auto settle = [&](Item* item) {
    size_t i = index.at(item);
    if (resolved[i]) return size_t{0};
    resolved[i] = true;
    queue_.Ack(item->seq);
    return size_t{item->samples};
  };
  std::deque<Part> parts;
  {
    Part all;
    for (auto& item : batch) all.push_back(item.get());
    parts.push_back(std::move(all));
  }
  int failures = 0;
  while (!parts.empty()) {
    if (stopping_) return false;
    Part& part = parts.front();
    std::erase_if(part, [&](Item* item) { return resolved[index.at(item)]; });
    if (size_t aged = DropAged(part, resolved, batch); aged > 0) {
      std::lock_guard lock(mu_);
      counters_.droppedTooOld += aged;
    }
    if (part.empty()) {
      parts.pop_front();
      continue;
    }
    raw.clear();
    size_t samples = 0;
    for (const Item* item : part) {
      raw += item->payload();
      samples += item->samples;
    }
    snappy::Compress(raw.data(), raw.size(), &body);
    const Clock::time_point start = Clock::now();
    WriteOutcome outcome = client.Post(body, &abort_);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    using Kind = WriteOutcome::Kind;
    if (outcome.kind == Kind::kAborted) return false;
    std::unique_lock lock(mu_);
    ++counters_
          .requests[outcome.status == 0 ? std::string("error") : std::to_string(outcome.status)];
    for (size_t i = 0; i < SenderCounters::kBuckets; ++i) {
      if (seconds <= SenderCounters::kLatencyBounds[i]) ++counters_.latencyBuckets[i];
    }
    ++counters_.latencyCount;
    counters_.latencySum += seconds;
    if (outcome.kind != Kind::kSent) {
      counters_.lastErrorMs = WallMs();
      switch (outcome.kind) {
        case Kind::kRedirect:
          counters_.lastError =
              fmt::format("redirected ({}) to {}", outcome.detail, outcome.location);
          break;
        case Kind::kRefused:
          counters_.lastError = "refused: " + outcome.detail;
          break;
        case Kind::kTooOld:
          counters_.lastError = "refused as too old: " + outcome.detail;
          break;
        default:
          counters_.lastError = outcome.detail;
      }
    }
    switch (outcome.kind) {
      case Kind::kSent: {
        for (Item* item : part) settle(item);
        counters_.samplesSent += samples;
        parts.pop_front();
        if (failures > 0) common::Printf("Remote write to {} works again\n", options_.name);
        failures = 0;
        break;
      }
      case Kind::kRetry:
      case Kind::kRedirect: {
        ++counters_.retries;
        if (outcome.kind == Kind::kRedirect && outcome.location != loggedLocation_) {
          // Not followed: a store that moved is the operator's to name, and the request is
          // never the fault of some of its nodes.
          loggedLocation_ = outcome.location;
          common::Printf(
              "Remote write to {} is redirected ({}) to {}: a configuration error, fix "
              "--remote-write; retrying\n",
              options_.name, outcome.detail, outcome.location);
        } else if (outcome.kind == Kind::kRetry) {
          Log(lastFailureLog_, fmt::format("Remote write to {} failed: {}; retrying\n",
                                           options_.name, outcome.detail));
        }
        std::chrono::milliseconds wait = Backoff(failures);
        if (outcome.retryAfter) {
          wait = std::clamp(*outcome.retryAfter, options_.minBackoff, options_.maxRetryAfter);
        }
        ++failures;
        lock.unlock();
        if (!Pause(wait)) return false;
        break;
      }
      case Kind::kRefused: {
        failures = 0;
        // A store refuses a whole request for the points of one node it cannot take: a request
        // of several nodes is offered again in halves, until only the nodes it refuses are left.
        std::vector<std::string_view> nodes;
        std::unordered_map<std::string_view, size_t> order;
        for (const Item* item : part) {
          if (order.try_emplace(item->node(), nodes.size()).second) nodes.push_back(item->node());
        }
        if (refusalMayConcernSomeNodes(outcome.status) && nodes.size() >= 2) {
          Part first, second;
          for (Item* item : part) {
            (order.at(item->node()) < nodes.size() / 2 ? first : second).push_back(item);
          }
          parts.pop_front();
          parts.push_front(std::move(second));
          parts.push_front(std::move(first));
          counters_.splitRequests += 2;
          break;
        }
        size_t dropped = 0;
        for (Item* item : part) dropped += settle(item);
        parts.pop_front();
        counters_.droppedRejected += dropped;
        unloggedRefused_ += dropped;
        const Clock::time_point now = Clock::now();
        if (now - lastRefusalLog_ >= kLogEvery) {
          common::Printf("Remote write to {} refused {} samples: {}\n", options_.name,
                         unloggedRefused_, outcome.detail);
          unloggedRefused_ = 0;
          lastRefusalLog_ = now;
        }
        break;
      }
      case Kind::kTooOld: {
        failures = 0;
        // The oldest sample of the part is surely older than the store takes, and so is
        // everything waiting that is no newer: dropped without another request.
        int64_t oldest = INT64_MAX;
        for (const Item* item : part) oldest = std::min(oldest, item->oldestMs);
        size_t dropped = 0;
        for (Part& p : parts) {
          for (Item* item : p) {
            if (item->newestMs <= oldest) dropped += settle(item);
          }
        }
        const size_t before = part.size();
        std::erase_if(part, [&](Item* item) { return resolved[index.at(item)]; });
        if (before == 1) {
          for (Item* item : part) dropped += settle(item);
          part.clear();
        }
        if (part.size() >= 2) {
          // The rest in two by age, the newer first: its refusal proves the older too old.
          std::vector<int64_t> times;
          for (const Item* item : part) times.push_back(item->newestMs);
          std::sort(times.begin(), times.end());
          times.erase(std::unique(times.begin(), times.end()), times.end());
          Part newer, older;
          if (times.size() >= 2) {
            const int64_t median = times[times.size() / 2];
            for (Item* item : part) (item->newestMs >= median ? newer : older).push_back(item);
          } else {
            newer.assign(part.begin() + static_cast<ptrdiff_t>(part.size() / 2), part.end());
            older.assign(part.begin(), part.begin() + static_cast<ptrdiff_t>(part.size() / 2));
          }
          parts.pop_front();
          parts.push_front(std::move(older));
          parts.push_front(std::move(newer));
          counters_.splitRequests += 2;
        } else if (part.empty()) {
          parts.pop_front();
        }
        counters_.droppedTooOld += dropped;
        unloggedTooOld_ += dropped;
        const Clock::time_point now = Clock::now();
        if (dropped > 0 && now - lastTooOldLog_ >= kLogEvery) {
          common::Printf("Remote write to {} refused {} samples as too old: {}\n", options_.name,
                         unloggedTooOld_, outcome.detail);
          unloggedTooOld_ = 0;
          lastTooOldLog_ = now;
        }
        break;
      }
      case Kind::kAborted:
        break;
    }
  }
  return true;
}

}  // namespace gateway
