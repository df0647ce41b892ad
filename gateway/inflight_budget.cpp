/*
 * Shares a fixed number of bytes among uploads held in memory at once. Take charges used_ or
 * queues a callback; Give returns bytes and passes them to the waiters from the front; Withdraw
 * and Expire drop waiters, which have no bytes charged yet. One mutex guards the counters and the
 * queue, and callbacks are moved out and run after it is released, so a callback may call the
 * budget again.
 */
#include "gateway/inflight_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace gateway {

BodyRoom RoomFor(std::optional<uint64_t> announced, uint64_t capacity) {
  BodyRoom room;
  room.body =
      std::min<uint64_t>({announced.value_or(kMaxCompressedBytes), kMaxCompressedBytes, capacity});
  // The subtraction cannot wrap, since body is at most capacity. With 1000 announced and a
  // capacity of 10000, and neither fixed bound smaller, body is 1000 and inflate is min(16000,
  // 9000) = 9000.
  room.inflate =
      std::min<uint64_t>({room.body * kInflateGuess, kMaxInflatedBytes, capacity - room.body});
  return room;
}

uint64_t ClaimedInflatedSize(std::string_view body) {
  // A gzip member has at least a 10-byte header and an 8-byte trailer, so the reads below stay
  // inside the body.
  if (body.size() < 18 || static_cast<unsigned char>(body[0]) != 0x1f ||
      static_cast<unsigned char>(body[1]) != 0x8b) {
    return 0;
  }
  uint64_t size = 0;
  for (int i = 0; i < 4; ++i) {
    // The trailer's size is little-endian: 00 04 00 00 gives 1024. The cast keeps a byte above
    // 0x7f from being sign-extended.
    size |= uint64_t{static_cast<unsigned char>(body[body.size() - 4 + i])} << (8 * i);
  }
  return size;
}

bool InflightBudget::Take(uint64_t n, const void* ticket, Grant grant, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // While others wait, a request queues even if it would fit; otherwise small ones would overtake.
  if (waiters_.empty() && used_ + n <= capacity_) {
    used_ += n;
    return true;
  }
  waiters_.push_back({n, ticket, now, std::move(grant)});
  return false;
}

bool InflightBudget::TakeNow(uint64_t n) {
  std::lock_guard lock(mu_);
  if (used_ + n > capacity_) return false;
  used_ += n;
  return true;
}

void InflightBudget::Give(uint64_t n) {
  if (n == 0) return;
  std::vector<Grant> granted;
  {
    std::lock_guard lock(mu_);
    // Giving back more than is held stops at 0 instead of wrapping.
    used_ -= std::min(used_, n);
    givenSinceTrim_ += n;
    // Stops at the first waiter that does not fit: with 10 bytes free and waiters of 20 and 5,
    // neither is granted. The bytes are charged under the lock, before the callback runs, so no
    // other Take can claim them.
    while (!waiters_.empty() && used_ + waiters_.front().bytes <= capacity_) {
      used_ += waiters_.front().bytes;
      granted.push_back(std::move(waiters_.front().grant));
      waiters_.pop_front();
    }
  }
  for (Grant& g : granted) g(true);
}

bool InflightBudget::Withdraw(const void* ticket) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const Waiter& w) { return w.ticket == ticket; });
  // False can also mean that Give or Expire has moved the grant out and is still about to call it.
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

void InflightBudget::Expire(Clock::time_point before) {
  std::vector<Grant> expired;
  {
    std::lock_guard lock(mu_);
    // Looks no further than the first waiter that is recent enough, which relies on requests being
    // queued in order of their time.
    while (!waiters_.empty() && waiters_.front().since < before) {
      expired.push_back(std::move(waiters_.front().grant));
      waiters_.pop_front();
    }
  }
  for (Grant& g : expired) g(false);
}

uint64_t InflightBudget::TakeGivenSinceTrim() {
  std::lock_guard lock(mu_);
  return std::exchange(givenSinceTrim_, 0);
}

uint64_t InflightBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t InflightBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace gateway
