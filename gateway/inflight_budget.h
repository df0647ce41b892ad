#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "gateway/gunzip.h"

namespace gateway {

// Room set aside for inflating a body before its end is seen: agents' JSON shrinks about tenfold.
constexpr uint64_t kInflateGuess = 16;
// The least budget there may be: the largest body as sent, and as much again to inflate it.
constexpr size_t kMinInflightBytes = 2 * kMaxCompressedBytes;

// What an upload sets aside before its body is read.
struct BodyRoom {
  uint64_t body = 0;     // for the body as sent
  uint64_t inflate = 0;  // for inflating it
  uint64_t total() const { return body + inflate; }
};

// The room of a body announced at `announced` bytes (none: the upload bound) in a budget of
// `capacity`: the body within kMaxCompressedBytes, and kInflateGuess times it to inflate it within
// kMaxInflatedBytes and what the budget has left beside the body.
BodyRoom RoomFor(std::optional<uint64_t> announced, uint64_t capacity);

// The size a gzip body says it inflates to (its last member's, modulo 2^32); 0 when it is not
// gzip.
uint64_t ClaimedInflatedSize(std::string_view body);

// Bytes of bodies (and of their inflation) held at once. Room is granted in the order it was
// asked for, so a large upload is not overtaken forever by small ones. Thread-safe.
class InflightBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Grant = std::function<void(bool granted)>;

  explicit InflightBudget(uint64_t capacity) : capacity_(capacity) {}

  uint64_t capacity() const { return capacity_; }

  // Takes n bytes and returns true, or queues `grant` (known by `ticket`, asked at `now`) and
  // returns false. A queued grant is called once, outside the lock, with true when the bytes were
  // taken for it, or with false when Expire gave up on it.
  bool Take(uint64_t n, const void* ticket, Grant grant, Clock::time_point now = Clock::now());
  // Takes n bytes now or not at all, whatever waits: for room that is not worth waiting for.
  bool TakeNow(uint64_t n);
  // Gives n bytes back, and grants what waits in order while it fits.
  void Give(uint64_t n);
  // Forgets a queued request; false when it was not queued (granted or expired already).
  bool Withdraw(const void* ticket);
  // Gives up on the requests queued before `before`.
  void Expire(Clock::time_point before);
  // How much was given back since the last call.
  uint64_t TakeGivenSinceTrim();

  uint64_t used() const;
  size_t waiting() const;

 private:
  struct Waiter {
    uint64_t bytes;
    const void* ticket;
    Clock::time_point since;
    Grant grant;
  };
  const uint64_t capacity_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
  uint64_t givenSinceTrim_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace gateway
