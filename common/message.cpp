#include "common/message.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace common {

namespace {

void writeAll(int fd, std::string_view text) {
  // A pipe may take a long line in pieces; keep writing until all of it is out.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void PrintMessage(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void PrintError(std::string_view text) { writeAll(STDERR_FILENO, text); }

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text));
}

}  // namespace common
