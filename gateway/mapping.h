#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/data.h"

namespace gateway {

// How a family's stored 64-bit value reads as a number.
enum class Unit : uint8_t {
  kCount,   // an unsigned integer as it is
  kTicks,   // clock ticks, divided by the node's ticks per second when written
  kDouble,  // the bits of a double
  kSigned,  // a signed integer
};

struct Family {
  std::string_view name;
  bool counter;  // a running total the gateway keeps; otherwise the latest value wins
  Unit unit;
  std::array<std::string_view, 5>
      labels;  // the first `labelCount` are used, node and gateway aside
  size_t labelCount;
  std::string_view help;
  // A counter its source keeps (the agent sends it as read): written as it comes, typed counter.
  bool sourceCounter = false;
};

// a + b, held at the largest value rather than wrapping, so that no upload's growth can turn a
// running total round to a small number.
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// "counter" or "gauge", as the family's TYPE line says.
inline std::string_view TypeName(const Family& f) {
  return f.counter || f.sourceCounter ? "counter" : "gauge";
}

// Every series family the gateway writes, in the order /metrics lists them.
const std::vector<Family>& Families();

// The series of one sample, as the mapping produces them: each a family, its label values and
// one number (a gauge's value, or a counter's growth in this sample). Label values are kept
// packed in one buffer with the family, so the whole key is one string to look up; every value
// is valid UTF-8 by then.
class Emitter {
 public:
  struct Item {
    uint32_t keyOffset;
    uint32_t keyLength;
    uint64_t value;
  };

  void Clear() {
    keys_.clear();
    items_.clear();
    added_ = 0;
    labelBytes_ = 0;
    limit_ = SIZE_MAX;
  }
  // Past `keyBytes` of keys, series are counted (added(), labelBytes()) but no longer kept, so that
  // a sample far past the bounds costs no memory for it.
  void Limit(size_t keyBytes) { limit_ = keyBytes; }
  void Add(uint8_t family, std::initializer_list<std::string_view> labels, uint64_t value);

  const std::vector<Item>& items() const { return items_; }
  std::string_view Key(const Item& i) const { return {keys_.data() + i.keyOffset, i.keyLength}; }
  // Series added, and the bytes of their label values as sent, kept or not.
  size_t added() const { return added_; }
  size_t labelBytes() const { return labelBytes_; }
  bool complete() const { return items_.size() == added_; }

 private:
  std::string keys_;
  std::vector<Item> items_;
  size_t added_ = 0;
  size_t labelBytes_ = 0;
  size_t limit_ = SIZE_MAX;
};

// The key's family, and its label values in the family's label order.
uint8_t KeyFamily(std::string_view key);
// Calls f(value) for each label value packed in the key.
template <class F>
void ForEachKeyLabel(std::string_view key, F&& f) {
  size_t at = 1;
  while (at + 4 <= key.size()) {
    uint32_t n = static_cast<uint8_t>(key[at]) | static_cast<uint8_t>(key[at + 1]) << 8 |
                 static_cast<uint8_t>(key[at + 2]) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(key[at + 3])) << 24;
    at += 4;
    f(key.substr(at, n));
    at += n;
  }
}

// Maps one sample onto series. At most `maxProcessGroups` process groups get series of their
// own: those with the largest CPU growth, then resident memory; the rest are summed into the
// group name="_other", user="".
void MapSample(const common::Data& data, size_t maxProcessGroups, Emitter& out);

}  // namespace gateway
