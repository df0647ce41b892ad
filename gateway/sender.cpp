/*
 * Runs a thread per queue lane that reads a batch of records, posts them as one compressed request
 * and confirms what was settled. LaneLoop turns records into items, and Resolve works through a
 * deque of parts pointing at those items, whose front part is retried, settled or replaced by
 * smaller parts according to the store's answer. The lanes share the counters, the log state and
 * the authorization under one mutex, which Settle, NoteFailure, NoteDelivery and Pause take
 * themselves, so it must not be held when calling them. Stop first prevents new requests, then
 * aborts transfers, then joins the threads.
 */
#include "gateway/sender.h"

#include <fmt/format.h>
#include <snappy.h>

#include <algorithm>
#include <deque>
#include <random>

#include "common/message.h"
#include "gateway/clock.h"
#include "gateway/refusal.h"
#include "gateway/upload_record.h"

namespace gateway {

namespace {

using namespace std::chrono_literals;

// The least time between two lines printed through the same time stamp.
constexpr std::chrono::seconds kLogEvery{10};
// Bounds how long an idle lane waits in Read before it looks at stopping_ again.
constexpr std::chrono::milliseconds kReadWait{200};

}  // namespace

Sender::Sender(Queue& queue, SenderOptions options)
    : queue_(queue), options_(std::move(options)), authorization_(options_.client.authorization) {
  // A queue reporting no lanes still gets one. All Lane objects exist before the first thread
  // starts, because LaneLoop indexes lanes_ without the lock and a growing vector would move under
  // it.
  const size_t lanes = std::max<size_t>(1, queue_.Lanes());
  for (size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (size_t i = 0; i < lanes; ++i) lanes_[i]->thread = std::thread([this, i] { LaneLoop(i); });
}

Sender::~Sender() { Stop(0ms, false); }

void Sender::Stop(std::chrono::milliseconds budget, bool sendBacklog) {
  const Clock::time_point deadline = Clock::now() + budget;
  std::unique_lock lock(mu_);
  if (stopped_) return;
  if (sendBacklog) {
    flushing_ = true;
    // The queue is polled about every 10 ms, with mu_ released during the call so that the lanes
    // can go on settling and counting.
    while (Clock::now() < deadline) {
      lock.unlock();
      const bool empty = queue_.Stats().records == 0;
      lock.lock();
      if (empty) break;
      idle_.wait_until(lock, std::min(deadline, Clock::now() + 10ms));
    }
  }
  // Set under mu_, which Pause holds while it checks the flag, so a pausing lane cannot miss the
  // wake-up.
  stopping_ = true;
  idle_.notify_all();  // lanes pausing between retries
  idle_.wait_until(lock, deadline, [&] {
    return std::none_of(lanes_.begin(), lanes_.end(), [](const auto& l) { return l->busy; });
  });
  // Post is given this flag, so a transfer that outlived the budget ends now instead of holding up
  // the join.
  abort_ = true;
  // A lane takes mu_ on its way out; joining with it held would deadlock.
  lock.unlock();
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
  // Kept as well as passed on: a lane that has not registered its client yet picks it up from
  // here.
  authorization_ = authorization;
  for (auto& lane : lanes_) {
    if (lane->client != nullptr) lane->client->SetAuthorization(authorization);
  }
}

bool Sender::Log(Clock::time_point& last, const std::string& text) {
  // Callers hold mu_, which guards the time stamps passed as `last`.
  const Clock::time_point now = Clock::now();
  if (now - last < kLogEvery) return false;
  last = now;
  common::PrintMessage(text);
  return true;
}

void Sender::LaneLoop(size_t index) {
  WriteClient client(options_.client);
  std::string raw, body;  // kept across batches: their capacity is reused
  std::vector<QueueRecord> records;
  std::vector<Item> batch;
  Lane& lane = *lanes_[index];
  {
    std::lock_guard lock(mu_);
    // A SetAuthorization before this point reached no client.
    client.SetAuthorization(authorization_);
    lane.client = &client;
  }
  while (!stopping_) {
    ReadLimits limits;
    limits.maxSamples = options_.batchSamples;
    limits.maxBytes = options_.batchBytes;
    {
      std::lock_guard lock(mu_);
      // While flushing, a batch that is not full goes out at once.
      limits.delay = flushing_ ? 0ms : options_.batchDelay;
    }
    records.clear();
    if (!queue_.Read(index, limits, records, Clock::now() + kReadWait)) continue;
    batch.clear();
    batch.reserve(records.size());
    for (QueueRecord& rec : records) {
      Item& item = batch.emplace_back();
      item.seq = rec.seq;
      item.samples = rec.samples;
      item.oldestMs = rec.oldestMs;
      item.resent = rec.resent;
      std::optional<RecordView> view = ParseRecord(rec.data);
      if (!view) {
        common::Printf(
            "Remote write queue of {}: record {} is not in a format this gateway reads; "
            "dropped its {} samples\n",
            options_.name, rec.seq, rec.samples);
        // The item stays in the batch as resolved, so the confirmation below can move past it;
        // otherwise the unreadable record would come back after a restart.
        Settle(item, "rejected");
        continue;
      }
      item.newestMs = std::max(view->newestMs, rec.oldestMs);
      // Offsets rather than views are kept, since moving a string may move its bytes. They must be
      // taken before rec.data is moved from.
      item.nodeAt = static_cast<size_t>(view->node.data() - rec.data.data());
      item.nodeLen = view->node.size();
      item.payloadAt = static_cast<size_t>(view->writeRequest.data() - rec.data.data());
      item.data = std::move(rec.data);
    }
    {
      std::lock_guard lock(mu_);
      lane.busy = true;
    }
    Resolve(batch, client, raw, body);
    // Confirmed in order: what was settled up to the first record still open.
    uint64_t upto = 0;
    // With records 7, 8 and 9 of which 8 is still open, only 7 is confirmed: 9 will be handed out
    // again even if it was delivered. Zero means nothing to confirm.
    for (const Item& item : batch) {
      if (!item.resolved) break;
      upto = item.seq;
    }
    if (upto > 0) queue_.Confirm(index, upto);
    // Clearing a string keeps its capacity, so one outsized batch would hold its memory for the
    // thread's life; above 32 MiB it is given back.
    if (raw.capacity() > (size_t{32} << 20)) std::string().swap(raw);
    if (body.capacity() > (size_t{32} << 20)) std::string().swap(body);
    std::lock_guard lock(mu_);
    // Cleared only after Confirm, so that once Stop sees no lane busy, the finished batches are
    // confirmed.
    lane.busy = false;
    idle_.notify_all();
  }
  // The client is a local of this function; the pointer is cleared under mu_ before it is
  // destroyed, so SetAuthorization never reaches a dead client.
  std::lock_guard lock(mu_);
  lane.client = nullptr;
}

std::chrono::milliseconds Sender::Backoff(int failures) {
  thread_local std::minstd_rand random(std::random_device{}());
  // With the default options, no earlier failure gives 250 ms, so a wait of 125 to 250; five give
  // 8000, capped to 5000, so 2500 to 5000. Limiting the shift to 20 keeps the product from
  // overflowing during a long outage.
  const auto full = std::min<std::chrono::milliseconds>(
      options_.minBackoff * (int64_t{1} << std::min(failures, 20)), options_.maxBackoff);
  // Half of it at random, so lanes and gateways that failed together do not retry together.
  const int64_t half = full.count() / 2;
  return std::chrono::milliseconds(full.count() - half +
                                   (half > 0 ? static_cast<int64_t>(random() % (half + 1)) : 0));
}

bool Sender::Pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const Clock::time_point until = Clock::now() + wait;
  while (!stopping_ && Clock::now() < until) idle_.wait_until(lock, until);
  return !stopping_;
}

void Sender::Settle(Item& item, const char* reason) {
  // A record can be settled by age, by its own part's plan or by another part's refusal; the first
  // one counts and its samples are counted once.
  if (item.resolved) return;
  item.resolved = true;
  const std::string_view r = reason;
  std::lock_guard lock(mu_);
  if (item.resent && (r == "sent" || r == "held")) {
    counters_.samplesResent += item.samples;
  } else if (r == "sent") {
    counters_.samplesSent += item.samples;
  } else if (r == "too_old") {
    counters_.droppedTooOld += item.samples;
    // Summed until a log line gets through the rate limit, so that line covers the silent refusals
    // too.
    unloggedTooOld_ += item.samples;
  } else if (r == "rejected") {
    counters_.droppedRejected += item.samples;
    unloggedRefused_ += item.samples;
  }
}

void Sender::NoteFailure(const WriteOutcome& outcome) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  // Only the first failure of an outage passes; the state is shared by all lanes, so one lane's
  // answer from the store ends it.
  if (away_) return;
  away_ = true;
  awaySince_ = now;
  // A store that flaps is said away at most every 10 s; each time it is, its return is said too.
  awayLogged_ = now - lastStateLog_ >= kLogEvery;
  if (!awayLogged_) return;
  lastStateLog_ = now;
  // Also silences the "failed" line that Resolve would otherwise print right after this one.
  lastFailureLog_ = now;
  common::Printf("Remote write to {} is away: {}; its samples wait in the queue, retrying\n",
                 options_.name, outcome.detail);
}

void Sender::NoteDelivery() {
  std::lock_guard lock(mu_);
  if (!away_) return;
  away_ = false;
  const Clock::time_point now = Clock::now();
  // An outage whose start went unsaid ends unsaid.
  if (!awayLogged_) return;
  common::Printf("Remote write to {} works again after {:.0f} s\n", options_.name,
                 std::chrono::duration<double>(now - awaySince_).count());
}

void Sender::Resolve(std::vector<Item>& batch, WriteClient& client, std::string& raw,
                     std::string& body) {
  std::deque<Part> parts;
  {
    Part all;
    for (Item& item : batch) {
      if (!item.resolved) all.push_back(&item);
    }
    if (!all.empty()) parts.push_back(std::move(all));
  }
  int failures = 0;
  while (!parts.empty()) {
    if (stopping_) return;
    Part& part = parts.front();
    // Worked out anew for each attempt, because records age while a part waits to be retried. A
    // record is dropped only when even its newest point is past the bound.
    const std::optional<int64_t> cutoff =
        options_.maxSampleAge ? std::optional<int64_t>(WallMs() - options_.maxSampleAge->count())
                              : std::nullopt;
    // Also removes items settled meanwhile by the refusal of another part, so they are not sent.
    std::erase_if(part, [&](Item* item) {
      if (!item->resolved && cutoff && item->newestMs < *cutoff) Settle(*item, "too_old");
      return item->resolved;
    });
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
    // An aborted request counts nowhere, and its items stay open and unconfirmed.
    if (outcome.kind == Kind::kAborted) return;
    {
      std::lock_guard lock(mu_);
      ++counters_
            .requests[outcome.status == 0 ? std::string("error") : std::to_string(outcome.status)];
      // Buckets are cumulative: 0.3 s adds one to the bound 0.5 and to each larger one, while 40 s
      // adds to none and shows only in latencyCount.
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
    }
    switch (outcome.kind) {
      case Kind::kSent: {
        for (Item* item : part) Settle(*item, "sent");
        parts.pop_front();
        failures = 0;
        NoteDelivery();
        break;
      }
      // The part stays at the front, so the next round sends it again before anything behind it.
      case Kind::kRetry:
      case Kind::kRedirect: {
        NoteFailure(outcome);
        {
          std::lock_guard lock(mu_);
          ++counters_.retries;
        }
        if (outcome.kind == Kind::kRedirect) {
          std::lock_guard lock(mu_);
          // Said once for each new location rather than every 10 s.
          if (outcome.location != loggedLocation_) {
            // Not followed: a store that moved is the operator's to name, and the request is
            // never the fault of some of its nodes.
            loggedLocation_ = outcome.location;
            common::Printf(
                "Remote write to {} is redirected ({}) to {}: a configuration error, fix "
                "--remote-write; retrying\n",
                options_.name, outcome.detail, outcome.location);
          }
        } else {
          std::lock_guard lock(mu_);
          Log(lastFailureLog_, fmt::format("Remote write to {} failed: {}; retrying\n",
                                           options_.name, outcome.detail));
        }
        std::chrono::milliseconds wait = Backoff(failures);
        if (outcome.retryAfter) {
          // The store's wish replaces the backoff: with the default options, 0 becomes 250 ms and
          // an hour becomes five minutes.
          wait = std::clamp(*outcome.retryAfter, options_.minBackoff, options_.maxRetryAfter);
        }
        ++failures;
        if (!Pause(wait)) return;
        break;
      }
      case Kind::kRefused:
      case Kind::kTooOld: {
        failures = 0;
        NoteDelivery();  // the store answers: it is not away
        std::vector<PartRecord> view;
        view.reserve(part.size());
        for (const Item* item : part) {
          // The node views point into the items' data, which stays put while the plan is made.
          view.push_back(PartRecord{item->node(), item->oldestMs, item->newestMs, item->resent});
        }
        // The plan's indices are positions in `part`, so it must not change until they have all
        // been used.
        RefusalPlan plan = PlanRefusal(view, outcome.refusal);
        for (size_t i : plan.rejected) Settle(*part[i], "rejected");
        for (size_t i : plan.tooOld) Settle(*part[i], "too_old");
        for (size_t i : plan.held) Settle(*part[i], "held");
        for (Part& other : parts) {
          for (Item* item : other) {
            // Unless the refusal was for age, tooOldUpTo is INT64_MIN and no ordinary time is that
            // low. Items settled here leave their part when it reaches the front.
            if (item->newestMs <= plan.tooOldUpTo) Settle(*item, "too_old");
          }
        }
        std::vector<Part> next;
        for (const auto& indices : plan.parts) {
          Part p;
          for (size_t i : indices) p.push_back(part[i]);
          if (!p.empty()) next.push_back(std::move(p));
        }
        // `part` refers to this front element and is gone after the pop, which is why the new
        // parts were built first.
        parts.pop_front();
        // Pushed in reverse, so the plan's first part ends up in front and all of them go before
        // the parts already waiting.
        for (auto it = next.rbegin(); it != next.rend(); ++it) parts.push_front(std::move(*it));
        // Taken only now, since the Settle calls above lock mu_ themselves.
        std::lock_guard lock(mu_);
        if (next.size() >= 2) counters_.splitRequests += next.size();
        if (unloggedRefused_ > 0 &&
            Log(lastRefusalLog_, fmt::format("Remote write to {} refused {} samples: {}\n",
                                             options_.name, unloggedRefused_, outcome.detail))) {
          // Reset only when the line was printed; otherwise the sum carries over to the next
          // refusal.
          unloggedRefused_ = 0;
        }
        if (unloggedTooOld_ > 0 &&
            Log(lastTooOldLog_,
                fmt::format("Remote write to {} refused {} samples as too old: {}\n",
                            options_.name, unloggedTooOld_, outcome.detail))) {
          unloggedTooOld_ = 0;
        }
        break;
      }
      case Kind::kAborted:
        break;
    }
  }
}

}  // namespace gateway
