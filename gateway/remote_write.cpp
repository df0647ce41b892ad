#include "gateway/remote_write.h"

#include <snappy.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "remote.pb.h"

namespace gateway {

namespace {

std::string Compress(const prometheus::WriteRequest& request) {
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
std::string_view NodeOf(const prometheus::TimeSeries& ts) {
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

void Fill(const std::vector<Sample>& samples, prometheus::WriteRequest& request) {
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
    point->set_timestamp(s.timestamp_ms);
  }
}

}  // namespace

std::string EncodeWriteRequest(const std::vector<Sample>& samples,
                               prometheus::WriteRequest& request) {
  Fill(samples, request);
  return Compress(request);
}

void AppendWriteRequest(const std::vector<Sample>& samples, prometheus::WriteRequest& scratch,
                        std::string& out) {
  Fill(samples, scratch);
  scratch.AppendToString(&out);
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
    nodes.try_emplace(std::string(NodeOf(ts)), nodes.size());
  }
  if (nodes.size() < 2) return std::nullopt;
  const size_t firstNodes = nodes.size() / 2;
  prometheus::WriteRequest halves[2];
  RequestHalves out;
  for (prometheus::TimeSeries& ts : *request.mutable_timeseries()) {
    const bool first = nodes.at(std::string(NodeOf(ts))) < firstNodes;
    (first ? out.first_points : out.second_points) += static_cast<size_t>(ts.samples_size());
    halves[first ? 0 : 1].add_timeseries()->Swap(&ts);
  }
  out.first = Compress(halves[0]);
  out.second = Compress(halves[1]);
  return out;
}

}  // namespace gateway
