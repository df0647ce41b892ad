#include "agent/utils/util_procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <re2/re2.h>

#include "agent/utils/util_data.h"

namespace utils {

const HostFs& HostFs::Real() {
  static const HostFs real;
  return real;
}

HostFs HostFs::Under(const std::string& root) {
  HostFs fs;
  fs.proc = Join(root, "proc");
  fs.sys = Join(root, "sys");
  fs.etc = Join(root, "etc");
  fs.dev = Join(root, "dev");
  return fs;
}

bool HostFs::IsReal() const {
  return proc == "/proc" && sys == "/sys" && etc == "/etc" && dev == "/dev";
}

std::string HostFs::Join(std::string_view base, std::string_view rel) {
  std::string joined(base);
  joined += '/';
  joined += rel;
  return CleanPath(joined);
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

common::Result<std::string> ReadWholeFile(const std::string& path) {
  common::Result<std::string> r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = common::SystemError("open", path, errno);
    return r;
  }
  // A short read is not the end of a proc file: only a read of 0 bytes is.
  size_t used = 0;
  r.value.resize(4096);
  for (;;) {
    if (used == r.value.size()) r.value.resize(r.value.size() * 2);
    ssize_t n = ::read(fd, r.value.data() + used, r.value.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = common::SystemError("read", path, errno);
      r.value.clear();
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  r.value.resize(used);
  return r;
}

common::Result<uint64_t> ProcFSFile::GetNumberValue(std::string_view prefix) const {
  common::Result<uint64_t> r;
  RE2 re(std::string(prefix) + R"(\s+(\d+))", RE2::Latin1);
  re2::StringPiece match;
  if (!RE2::PartialMatch(slurp_, re, &match)) return r;
  std::string_view digits(match.data(), match.size());
  if (!ParseUint64(digits, &r.value)) {
    r.value = 0;
    r.error = common::Error("strconv.ParseUint: parsing \"" + std::string(digits) +
                            "\": value out of range");
  }
  return r;
}

common::Result<std::string> ProcFSFile::GetStringValue(std::string_view prefix) const {
  common::Result<std::string> r;
  RE2 re(std::string(prefix) + R"(\s+(.+))", RE2::Latin1);
  re2::StringPiece value;
  if (RE2::PartialMatch(slurp_, re, &value)) {
    r.value = std::string(TrimSpace(std::string_view(value.data(), value.size())));
  }
  return r;
}

std::vector<std::string_view> ProcFSFile::GetAsLines() const {
  std::vector<std::string_view> lines;
  std::string_view s = slurp_;
  for (;;) {
    size_t n = s.find('\n');
    if (n == std::string_view::npos) {
      lines.push_back(s);
      return lines;
    }
    lines.push_back(s.substr(0, n));
    s.remove_prefix(n + 1);
  }
}

common::Result<ProcFSFile> ReadProcFSFile(std::string_view name, const HostFs& fs) {
  common::Result<ProcFSFile> r;
  common::Result<std::string> file = ReadWholeFile(fs.Proc(name));
  if (file.error) {
    r.error = std::move(file.error);
    return r;
  }
  r.value = ProcFSFile(std::move(file.value));
  return r;
}

}  // namespace utils
