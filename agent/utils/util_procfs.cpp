#include "agent/utils/util_procfs.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "agent/utils/util_data.h"
#include "common/file.h"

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
  if (out.empty()) out.push_back('.');
  return out;
}

namespace {

// The patterns are byte patterns (the kernel's texts are not always valid UTF-8), and a pattern
// that does not compile simply finds nothing instead of writing to standard error.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The lookups' compiled patterns, by pattern text. Callers pass a handful of fixed prefixes, so
// each is compiled once for the program's life instead of once per lookup; matching is the same.
// The table is bounded: past the bound a pattern is compiled for the one call, as before.
class PatternCache {
 public:
  // The compiled `pattern`, or null when the table is full and `pattern` is not in it.
  const RE2* Find(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = patterns_.find(pattern);
    if (it != patterns_.end()) return it->second.get();
    if (patterns_.size() >= kMaxPatterns) return nullptr;
    auto re = std::make_unique<RE2>(pattern, patternOptions());
    const RE2* found = re.get();
    patterns_.emplace(pattern, std::move(re));
    return found;
  }

 private:
  static constexpr size_t kMaxPatterns = 64;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<RE2>> patterns_;
};

// Calls fn with the compiled `pattern`, cached when the table has room.
template <typename Fn>
auto withPattern(const std::string& pattern, Fn fn) {
  static PatternCache cache;
  if (const RE2* re = cache.Find(pattern)) return fn(*re);
  RE2 once(pattern, patternOptions());
  return fn(once);
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool OneReadFileReader::Read(const char* path) {
  len_ = 0;
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (buf_.empty()) buf_.resize(4096);
  for (;;) {
    if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t n = ::read(fd.get(), buf_.data() + len_, buf_.size() - len_);
    if (n < 0) {
      if (errno == EINTR) continue;
      len_ = 0;
      return false;
    }
    len_ += static_cast<size_t>(n);
    if (n == 0 || len_ < buf_.size()) return true;
  }
}

common::Result<uint64_t> NumberValueIn(std::string_view text, std::string_view prefix) {
  common::Result<uint64_t> r;
  re2::StringPiece match;
  bool found = withPattern(std::string(prefix) + R"(\s+(\d+))", [&](const RE2& re) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &match);
  });
  if (!found) return r;
  std::string_view digits(match.data(), match.size());
  if (!ParseUint64(digits, &r.value)) {
    r.value = 0;
    r.error = common::Error("number \"" + std::string(digits) + "\" after \"" +
                            std::string(prefix) + "\": value out of range");
  }
  return r;
}

std::string StringValueIn(std::string_view text, std::string_view prefix) {
  re2::StringPiece value;
  bool found = withPattern(std::string(prefix) + R"(\s+(.+))", [&](const RE2& re) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &value);
  });
  if (!found) return {};
  return std::string(TrimSpace(std::string_view(value.data(), value.size())));
}

common::Result<uint64_t> ProcFSFile::GetNumberValue(std::string_view prefix) const {
  return NumberValueIn(slurp_, prefix);
}

common::Result<std::string> ProcFSFile::GetStringValue(std::string_view prefix) const {
  common::Result<std::string> r;
  r.value = StringValueIn(slurp_, prefix);
  return r;
}

std::vector<std::string_view> ProcFSFile::GetAsLines() const { return SplitLines(slurp_); }

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  ForEachLine(text, [&lines](std::string_view line) { lines.push_back(line); });
  return lines;
}

common::Result<ProcFSFile> ReadProcFSFile(std::string_view name, const HostFs& fs) {
  common::Result<ProcFSFile> r;
  common::Result<std::string> file = common::ReadWholeFile(fs.Proc(name));
  if (file.error) {
    r.error = std::move(file.error);
    return r;
  }
  r.value = ProcFSFile(std::move(file.value));
  return r;
}

}  // namespace utils
