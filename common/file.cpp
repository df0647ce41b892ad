#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace common {

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  Result<std::string> r;
  // Non-blocking, so that opening a pipe with no writer does not hang.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.error = SystemError("open", path, errno);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.error = SystemError("stat", path, errno);
  } else if (S_ISDIR(st.st_mode)) {
    r.error = SystemError("read", path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    r.error = Error("read " + path + ": not a regular file");
  }
  if (r.error) {
    ::close(fd);
    return r;
  }
  // A short read is not the end of a proc file: only a read of 0 bytes is.
  std::string buf(4096, '\0');
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      std::string bigger(buf.size() * 2, '\0');
      std::copy(buf.begin(), buf.end(), bigger.begin());
      std::fill(buf.begin(), buf.end(), '\0');
      buf.swap(bigger);
    }
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = SystemError("read", path, errno);
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > max_bytes) {
      r.error = Error("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
      break;
    }
  }
  ::close(fd);
  if (r.error) {
    // It may have been a key: its bytes do not stay behind in freed memory.
    std::fill(buf.begin(), buf.end(), '\0');
    return r;
  }
  buf.resize(used);
  r.value = std::move(buf);
  return r;
}

}  // namespace common
