#include "agent/utils/util_statfs.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace utils {
namespace {

std::mutex gStuckMutex;
std::set<std::string>& stuckPaths() {
  static auto* paths =
      new std::set<std::string>;  // never destroyed: stuck threads may outlive main
  return *paths;
}

}  // namespace

// One worker thread serves the calls of one collection; it is abandoned, and replaced, only when a
// call overruns its deadline.
struct StatfsWithDeadline::Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool hasJob = false;
  bool done = false;
  bool quit = false;
  bool abandoned = false;
  std::string path;
  struct statfs result {};
  int rc = -1;
  StatfsFn fn = nullptr;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return hasJob || quit; });
      if (quit) break;
      std::string p = path;
      lock.unlock();
      struct statfs st {};
      int r = fn(p.c_str(), &st);
      lock.lock();
      hasJob = false;
      result = st;
      rc = r;
      done = true;
      if (abandoned) {
        std::lock_guard g(gStuckMutex);
        stuckPaths().erase(p);
        break;
      }
      cv.notify_all();
    }
    bool free = abandoned || quit;
    lock.unlock();
    if (free) delete this;
  }
};

StatfsWithDeadline::StatfsWithDeadline(std::chrono::milliseconds deadline, StatfsFn fn)
    : deadline_(deadline), fn_(fn) {}

StatfsWithDeadline::~StatfsWithDeadline() {
  if (worker_ == nullptr) return;
  std::lock_guard lock(worker_->mu);
  worker_->quit = true;
  worker_->cv.notify_all();
}

void StatfsWithDeadline::startWorker() {
  worker_ = new Worker;
  worker_->fn = fn_;
  std::thread(&Worker::run, worker_).detach();
}

bool StatfsWithDeadline::Query(const std::string& path, struct statfs* out) {
  {
    std::lock_guard g(gStuckMutex);
    if (stuckPaths().count(path) != 0) return false;
  }
  if (worker_ == nullptr) startWorker();
  Worker* w = worker_;
  std::unique_lock lock(w->mu);
  w->path = path;
  w->hasJob = true;
  w->done = false;
  w->cv.notify_all();
  if (!w->cv.wait_for(lock, deadline_, [&] { return w->done; })) {
    // Leave the call behind: the worker frees itself and clears the path when the call returns.
    w->abandoned = true;
    {
      std::lock_guard g(gStuckMutex);
      stuckPaths().insert(path);
    }
    worker_ = nullptr;
    return false;
  }
  if (w->rc != 0) return false;
  *out = w->result;
  return true;
}

size_t StatfsWithDeadline::StuckCount() {
  std::lock_guard g(gStuckMutex);
  return stuckPaths().size();
}

}  // namespace utils
