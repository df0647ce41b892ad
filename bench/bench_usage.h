#pragma once

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// CPU time of this process and the statistics the bench programs report about it.
namespace bench {

// User and system CPU time of the whole process, in microseconds. getrusage gives the exact total
// (the scheduler's run time); only the split between user and system is sampled at the tick.
struct CpuTime {
  int64_t user_us = 0;
  int64_t sys_us = 0;
  int64_t total_us() const { return user_us + sys_us; }
};

inline CpuTime ProcessCpuTime() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  CpuTime t;
  t.user_us = int64_t{ru.ru_utime.tv_sec} * 1000000 + ru.ru_utime.tv_usec;
  t.sys_us = int64_t{ru.ru_stime.tv_sec} * 1000000 + ru.ru_stime.tv_usec;
  return t;
}

inline CpuTime operator-(const CpuTime& a, const CpuTime& b) {
  return {a.user_us - b.user_us, a.sys_us - b.sys_us};
}
inline CpuTime operator+(const CpuTime& a, const CpuTime& b) {
  return {a.user_us + b.user_us, a.sys_us + b.sys_us};
}

// The CPU time of each measured repetition of one piece of work.
class CpuSeries {
 public:
  void Add(const CpuTime& t) { samples_.push_back(t); }
  size_t size() const { return samples_.size(); }

  // Median of each component on its own, in milliseconds; "total" is the median of the per-sample
  // totals, so it need not equal user + sys.
  double MedianUserMs() const {
    return median([](const CpuTime& t) { return t.user_us; });
  }
  double MedianSysMs() const {
    return median([](const CpuTime& t) { return t.sys_us; });
  }
  double MedianTotalMs() const {
    return median([](const CpuTime& t) { return t.total_us(); });
  }
  double MinTotalMs() const { return quantile(0.0); }
  double P90TotalMs() const { return quantile(0.9); }

  // {"user_us":[…],"sys_us":[…]}: every repetition, so that runs can be pooled.
  std::string RawJson() const {
    std::string user, sys;
    for (const CpuTime& t : samples_) {
      if (!user.empty()) {
        user += ',';
        sys += ',';
      }
      user += std::to_string(t.user_us);
      sys += std::to_string(t.sys_us);
    }
    return "{\"user_us\":[" + user + "],\"sys_us\":[" + sys + "]}";
  }

  // {"samples":…,"user_ms":…,"sys_ms":…,"total_ms":…,"min_total_ms":…,"p90_total_ms":…}
  std::string Json() const {
    return fmt::format(R"({{"samples":{},"user_ms":{:.4f},"sys_ms":{:.4f},"total_ms":{:.4f},)"
                       R"("min_total_ms":{:.4f},"p90_total_ms":{:.4f}}})",
                       size(), MedianUserMs(), MedianSysMs(), MedianTotalMs(), MinTotalMs(),
                       P90TotalMs());
  }

 private:
  template <typename F>
  double median(F component) const {
    if (samples_.empty()) return 0;
    std::vector<int64_t> v;
    v.reserve(samples_.size());
    for (const CpuTime& t : samples_) v.push_back(component(t));
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double us = n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2;
    return us / 1000.0;
  }

  double quantile(double q) const {
    if (samples_.empty()) return 0;
    std::vector<int64_t> v;
    v.reserve(samples_.size());
    for (const CpuTime& t : samples_) v.push_back(t.total_us());
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
    return double(v[i]) / 1000.0;
  }

  std::vector<CpuTime> samples_;
};

}  // namespace bench
