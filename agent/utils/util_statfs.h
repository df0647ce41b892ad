#pragma once

#include <sys/statfs.h>

#include <chrono>
#include <string>

namespace utils {

using StatfsFn = int (*)(const char*, struct statfs*);

// statfs with a deadline. A mount that never answers (a hung network file system) would block the
// caller for good, so the calls run on a worker thread and the caller waits at most `deadline` for
// each. A mount point whose earlier call is still stuck is not queried again until that call
// returns: the stuck set is the one thing kept from one cycle to the next.
class StatfsWithDeadline {
 public:
  explicit StatfsWithDeadline(std::chrono::milliseconds deadline = std::chrono::seconds(2),
                              StatfsFn fn = ::statfs);
  ~StatfsWithDeadline();
  StatfsWithDeadline(const StatfsWithDeadline&) = delete;
  StatfsWithDeadline& operator=(const StatfsWithDeadline&) = delete;

  // True and `out` filled when statfs of `path` succeeded within the deadline.
  bool Query(const std::string& path, struct statfs* out);

  // How many calls are stuck right now (for tests).
  static size_t StuckCount();

 private:
  struct Worker;
  void startWorker();

  std::chrono::milliseconds deadline_;
  StatfsFn fn_;
  Worker* worker_ = nullptr;  // shared with its thread; the thread frees it when abandoned
};

}  // namespace utils
