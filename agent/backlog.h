#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace agent {

// A sample that could not be sent: its upload body exactly as first posted.
struct KeptSample {
  uint64_t sequence = 0;
  std::chrono::steady_clock::time_point taken;  // when the sample was taken
  std::string body;                             // gzip-compressed upload body
};

// The samples kept for a server that asked for them, oldest first, within an age and a byte
// bound. Held in memory only. Each call that drops samples returns the lines that say so, for the
// caller to print; the class itself prints nothing and reads no clock.
class Backlog {
 public:
  static constexpr int64_t kMaxAgeSeconds = 3600;
  static constexpr size_t kMaxBytes = size_t{4} << 20;

  explicit Backlog(size_t maxBytes = kMaxBytes) : maxBytes_(maxBytes) {}

  // The age bound: the server's seconds, at most kMaxAgeSeconds.
  void SetMaxAge(int64_t seconds);

  // Keeps `sample` behind the others (its body's spare capacity released), then drops the oldest
  // while the bodies together exceed the byte bound (the new one too, when it alone does).
  std::vector<std::string> Push(KeptSample sample);
  // Drops the samples taken longer than the age bound before `now`.
  std::vector<std::string> DropExpired(std::chrono::steady_clock::time_point now);
  // Drops every sample, with one line saying how many; no line when there were none.
  std::vector<std::string> DropAll();

  bool Empty() const { return head_ == samples_.size(); }
  size_t Count() const { return samples_.size() - head_; }
  size_t Bytes() const { return bytes_; }
  // The oldest sample; the backlog must not be empty.
  KeptSample& Front() { return samples_[head_]; }
  // Drops the oldest sample (sent, or refused); the backlog must not be empty.
  void PopFront();

 private:
  void compact();

  size_t maxBytes_;
  int64_t maxAgeSeconds_ = kMaxAgeSeconds;
  size_t bytes_ = 0;
  // Samples before head_ are gone (their bodies freed); a vector rather than a deque, because an
  // empty one holds no memory at all.
  std::vector<KeptSample> samples_;
  size_t head_ = 0;
};

}  // namespace agent
