/*
 * Packs one upload's samples into the bytes a queue stores and takes such bytes apart again: a
 * version byte, the node's length and name, the newest time, then the write request up to the end.
 */
#include "gateway/upload_record.h"

#include <algorithm>
#include <climits>

#include "gateway/fnv.h"
#include "gateway/remote_write.h"

namespace gateway {

namespace {

constexpr uint8_t kRecordVersion = 1;

}  // namespace

std::string EncodeRecord(std::string_view node, int64_t newestMs, std::string_view writeRequest) {
  std::string out;
  out.reserve(1 + 5 + node.size() + 8 + writeRequest.size());
  out += static_cast<char>(kRecordVersion);
  // Seven bits a byte, lowest first, the top bit meaning that more follow: 300 becomes 0xAC 0x02.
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
    // At most five length bytes are read, so len stays below 2^35 and len + 8 cannot wrap in the
    // check below.
    if (at >= data.size() || shift > 28) return std::nullopt;
    const auto b = static_cast<uint8_t>(data[at++]);
    len |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  if (data.size() - at < len + 8) return std::nullopt;
  RecordView v;
  // The views point into `data`, which has to outlive them.
  v.node = data.substr(at, len);
  at += len;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= uint64_t{static_cast<uint8_t>(data[at + i])} << (8 * i);
  v.newestMs = static_cast<int64_t>(u);
  v.writeRequest = data.substr(at + 8);
  return v;
}

std::string EncodeUpload(std::string_view node, const std::vector<Sample>& samples) {
  int64_t newest = INT64_MIN;
  for (const Sample& s : samples) newest = std::max(newest, s.timestampMs);
  // The request is appended in place, which works because it comes last and has no length of its
  // own; without samples the newest time is INT64_MIN.
  std::string out = EncodeRecord(node, newest, {});
  AppendWriteRequest(samples, out);
  return out;
}

size_t LaneOf(std::string_view node, size_t lanes) {
  // A node whose lane changed across an upgrade would have its new samples sent beside its queued
  // older ones, out of order.
  return lanes == 0 ? 0 : static_cast<size_t>(Fnv1a64(node) % lanes);
}

}  // namespace gateway
