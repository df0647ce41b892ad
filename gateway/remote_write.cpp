#include "gateway/remote_write.h"

#include <google/protobuf/io/coded_stream.h>
#include <snappy.h>

#include <algorithm>
#include <bit>
#include <string_view>
#include <unordered_map>

#include "remote.pb.h"

namespace gateway {

namespace {

std::string compressRequest(const prometheus::WriteRequest& request) {
  std::string raw;
  request.SerializeToString(&raw);
  std::string body;
  snappy::Compress(raw.data(), raw.size(), &body);
  // The compressor leaves the string's capacity at the worst case, several times the body, and a
  // queued body is held for as long as its store takes.
  body.shrink_to_fit();
  return body;
}

// The value of the series' `node` label; empty when it has none.
std::string_view nodeOf(const prometheus::TimeSeries& ts) {
  for (const prometheus::Label& l : ts.labels()) {
    if (l.name() == "node") return l.value();
  }
  return {};
}

}  // namespace

std::string EncodeWriteRequest(const std::vector<Sample>& samples) {
  prometheus::WriteRequest request;
  return EncodeWriteRequest(samples, request);
}

namespace {

void fillRequest(const std::vector<Sample>& samples, prometheus::WriteRequest& request) {
  request.Clear();
  request.mutable_timeseries()->Reserve(static_cast<int>(samples.size()));
  for (const Sample& s : samples) {
    prometheus::TimeSeries* ts = request.add_timeseries();
    ts->mutable_labels()->Reserve(static_cast<int>(s.labels.size() + 1));
    // Stores expect the labels sorted by name, __name__ included: uppercase names sort before it.
    auto at = std::lower_bound(s.labels.begin(), s.labels.end(), std::string_view("__name__"),
                               [](const Label& l, std::string_view n) { return l.name < n; });
    for (auto it = s.labels.begin(); it != at; ++it) {
      prometheus::Label* l = ts->add_labels();
      l->set_name(it->name);
      l->set_value(it->value);
    }
    prometheus::Label* name = ts->add_labels();
    name->set_name("__name__");
    name->set_value(s.name);
    for (auto it = at; it != s.labels.end(); ++it) {
      prometheus::Label* l = ts->add_labels();
      l->set_name(it->name);
      l->set_value(it->value);
    }
    prometheus::Sample* point = ts->add_samples();
    point->set_value(s.value);
    point->set_timestamp(s.timestampMs);
  }
}

}  // namespace

std::string EncodeWriteRequest(const std::vector<Sample>& samples,
                               prometheus::WriteRequest& request) {
  fillRequest(samples, request);
  return compressRequest(request);
}

namespace {

using google::protobuf::io::CodedOutputStream;

// Field tags of remote.proto: (number << 3) | wire type.
constexpr uint32_t kTimeSeriesTag = (1 << 3) | 2;  // WriteRequest.timeseries
constexpr uint32_t kLabelTag = (1 << 3) | 2;       // TimeSeries.labels
constexpr uint32_t kSampleTag = (2 << 3) | 2;      // TimeSeries.samples
constexpr uint32_t kNameTag = (1 << 3) | 2;        // Label.name
constexpr uint32_t kValueTag = (2 << 3) | 2;       // Label.value
constexpr uint32_t kDoubleTag = (1 << 3) | 1;      // Sample.value
constexpr uint32_t kTimestampTag = (2 << 3) | 0;   // Sample.timestamp

// proto3 leaves out fields holding their default: empty strings, 0 (a double's bits all 0).
size_t stringFieldSize(std::string_view s) {
  return s.empty()
             ? 0
             : 1 + CodedOutputStream::VarintSize32(static_cast<uint32_t>(s.size())) + s.size();
}
size_t labelSize(std::string_view name, std::string_view value) {
  return stringFieldSize(name) + stringFieldSize(value);
}
size_t pointSize(double value, int64_t ts) {
  return (std::bit_cast<uint64_t>(value) != 0 ? 9 : 0) +
         (ts != 0 ? 1 + CodedOutputStream::VarintSize64(static_cast<uint64_t>(ts)) : 0);
}
size_t embedded(size_t size) {
  return 1 + CodedOutputStream::VarintSize32(static_cast<uint32_t>(size)) + size;
}

uint8_t* writeString(uint32_t tag, std::string_view s, uint8_t* at) {
  if (s.empty()) return at;
  at = CodedOutputStream::WriteTagToArray(tag, at);
  at = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(s.size()), at);
  return CodedOutputStream::WriteRawToArray(s.data(), static_cast<int>(s.size()), at);
}
uint8_t* writeLabel(std::string_view name, std::string_view value, uint8_t* at) {
  at = CodedOutputStream::WriteTagToArray(kLabelTag, at);
  at = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(labelSize(name, value)), at);
  at = writeString(kNameTag, name, at);
  return writeString(kValueTag, value, at);
}

}  // namespace

// Written field by field with the library's coders rather than through messages: a message
// would copy every label into strings of its own, several times the cost of the bytes.
void AppendWriteRequest(const std::vector<Sample>& samples, std::string& out) {
  size_t total = 0;
  for (const Sample& s : samples) {
    size_t series =
        embedded(labelSize("__name__", s.name)) + embedded(pointSize(s.value, s.timestampMs));
    for (const Label& l : s.labels) series += embedded(labelSize(l.name, l.value));
    total += embedded(series);
  }
  const size_t start = out.size();
  out.resize(start + total);
  auto* at = reinterpret_cast<uint8_t*>(out.data() + start);
  for (const Sample& s : samples) {
    size_t series =
        embedded(labelSize("__name__", s.name)) + embedded(pointSize(s.value, s.timestampMs));
    for (const Label& l : s.labels) series += embedded(labelSize(l.name, l.value));
    at = CodedOutputStream::WriteTagToArray(kTimeSeriesTag, at);
    at = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(series), at);
    // Stores expect the labels sorted by name, __name__ included: uppercase names sort before it.
    auto named = std::lower_bound(s.labels.begin(), s.labels.end(), std::string_view("__name__"),
                                  [](const Label& l, std::string_view n) { return l.name < n; });
    for (auto it = s.labels.begin(); it != named; ++it) at = writeLabel(it->name, it->value, at);
    at = writeLabel("__name__", s.name, at);
    for (auto it = named; it != s.labels.end(); ++it) at = writeLabel(it->name, it->value, at);
    at = CodedOutputStream::WriteTagToArray(kSampleTag, at);
    at = CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(pointSize(s.value, s.timestampMs)), at);
    if (std::bit_cast<uint64_t>(s.value) != 0) {
      at = CodedOutputStream::WriteTagToArray(kDoubleTag, at);
      at = CodedOutputStream::WriteLittleEndian64ToArray(std::bit_cast<uint64_t>(s.value), at);
    }
    if (s.timestampMs != 0) {
      at = CodedOutputStream::WriteTagToArray(kTimestampTag, at);
      at = CodedOutputStream::WriteVarint64ToArray(static_cast<uint64_t>(s.timestampMs), at);
    }
  }
}

std::optional<RequestHalves> SplitWriteRequestByNode(const std::string& body) {
  std::string raw;
  prometheus::WriteRequest request;
  if (!snappy::Uncompress(body.data(), body.size(), &raw) || !request.ParseFromString(raw)) {
    return std::nullopt;
  }
  // Each node's index in order of first appearance.
  std::unordered_map<std::string, size_t> nodes;
  for (const prometheus::TimeSeries& ts : request.timeseries()) {
    nodes.try_emplace(std::string(nodeOf(ts)), nodes.size());
  }
  if (nodes.size() < 2) return std::nullopt;
  const size_t firstNodes = nodes.size() / 2;
  prometheus::WriteRequest halves[2];
  RequestHalves out;
  for (prometheus::TimeSeries& ts : *request.mutable_timeseries()) {
    const bool first = nodes.at(std::string(nodeOf(ts))) < firstNodes;
    (first ? out.firstPoints : out.secondPoints) += static_cast<size_t>(ts.samples_size());
    halves[first ? 0 : 1].add_timeseries()->Swap(&ts);
  }
  out.first = compressRequest(halves[0]);
  out.second = compressRequest(halves[1]);
  return out;
}

}  // namespace gateway
