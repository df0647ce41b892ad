#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

// Sends this process's standard output (file descriptor 1) to an anonymous in-memory file until
// Finish(), which restores it and returns what was written. For collectors that print messages.
class CaptureStdout {
 public:
  CaptureStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    fd_ = ::memfd_create("captured-stdout", MFD_CLOEXEC);
    if (saved_ >= 0 && fd_ >= 0) ::dup2(fd_, STDOUT_FILENO);
  }
  ~CaptureStdout() { Finish(); }
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;

  std::string Finish() {
    if (done_) return text_;
    done_ = true;
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    if (fd_ >= 0) {
      char buf[4096];
      ssize_t n;
      off_t off = 0;
      while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
        text_.append(buf, static_cast<size_t>(n));
        off += n;
      }
      ::close(fd_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
  bool done_ = false;
  std::string text_;
};

}  // namespace testsupport
