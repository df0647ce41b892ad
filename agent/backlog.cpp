#include "agent/backlog.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace agent {

void Backlog::SetMaxAge(int64_t seconds) { maxAgeSeconds_ = std::min(seconds, kMaxAgeSeconds); }

std::vector<std::string> Backlog::Push(KeptSample sample) {
  // The compressor grows a body in large steps and leaves the spare room at its end: a body kept
  // for long holds only its own bytes, so that the byte bound is the memory it costs.
  sample.body.shrink_to_fit();
  bytes_ += sample.body.size();
  samples_.push_back(std::move(sample));
  std::vector<std::string> lines;
  while (!Empty() && bytes_ > maxBytes_) {
    lines.push_back(fmt::format("Dropping kept sample {}: kept samples over {} bytes",
                                Front().sequence, maxBytes_));
    PopFront();
  }
  return lines;
}

std::vector<std::string> Backlog::DropExpired(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> lines;
  while (!Empty() && now - Front().taken > std::chrono::seconds(maxAgeSeconds_)) {
    lines.push_back(fmt::format("Dropping kept sample {}: older than {} seconds", Front().sequence,
                                maxAgeSeconds_));
    PopFront();
  }
  return lines;
}

std::vector<std::string> Backlog::DropAll() {
  size_t n = Count();
  if (n == 0) return {};
  head_ = samples_.size();
  bytes_ = 0;
  compact();
  return {fmt::format("Dropping {} kept sample{}: the server no longer asks for them", n,
                      n == 1 ? "" : "s")};
}

void Backlog::PopFront() {
  bytes_ -= samples_[head_].body.size();
  samples_[head_] = KeptSample{};
  ++head_;
  compact();
}

void Backlog::compact() {
  if (head_ == samples_.size()) {
    // Drained: give back the list and the heap the bodies took, so a backlog that has emptied
    // costs the idle agent nothing.
    std::vector<KeptSample>().swap(samples_);
    head_ = 0;
    ::malloc_trim(0);
  } else if (head_ >= 64 && head_ * 2 >= samples_.size()) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

}  // namespace agent
