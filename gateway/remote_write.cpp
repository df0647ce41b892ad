#include "gateway/remote_write.h"

#include <snappy.h>

#include <algorithm>

#include "remote.pb.h"

namespace gateway {

std::string EncodeWriteRequest(const std::vector<Sample>& samples) {
  prometheus::WriteRequest request;
  return EncodeWriteRequest(samples, request);
}

std::string EncodeWriteRequest(const std::vector<Sample>& samples,
                               prometheus::WriteRequest& request) {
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
  std::string raw;
  request.SerializeToString(&raw);
  std::string body;
  snappy::Compress(raw.data(), raw.size(), &body);
  return body;
}

}  // namespace gateway
