#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace common {

Result<std::string> ReadWholeFile(const std::string& path) {
  Result<std::string> r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = SystemError("open", path, errno);
    return r;
  }
  std::string buf(4096, '\0');
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      std::string bigger(buf.size() * 2, '\0');
      std::copy(buf.begin(), buf.end(), bigger.begin());
      std::fill(buf.begin(), buf.end(), '\0');
      buf.swap(bigger);
    }
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = SystemError("read", path, errno);
      std::fill(buf.begin(), buf.end(), '\0');
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(used);  // shrinking keeps the buffer: no copy
  r.value = std::move(buf);
  return r;
}

}  // namespace common
