#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"

namespace utils {

// The roots under which the collectors find the host's kernel and system files. Production uses
// the real ones; tests point them at a fixture tree shaped like a miniature host.
struct HostFs {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
  std::string dev = "/dev";

  static const HostFs& Real();
  // Every root under `root`: root/proc, root/sys, root/etc, root/dev.
  static HostFs Under(const std::string& root);
  bool IsReal() const;

  std::string Proc(std::string_view rel) const { return Join(proc, rel); }
  std::string Sys(std::string_view rel) const { return Join(sys, rel); }
  std::string Etc(std::string_view rel) const { return Join(etc, rel); }
  std::string Dev(std::string_view rel) const { return Join(dev, rel); }

  // `base` and `rel` joined by a slash and normalised lexically.
  static std::string Join(std::string_view base, std::string_view rel);
};

// Lexical normalisation: runs of slashes become one, "." elements go, ".." removes the element
// before it. An empty result is ".".
std::string CleanPath(std::string_view path);

// A file descriptor, closed when this goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A directory stream, closed when this goes out of scope.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Directory = std::unique_ptr<DIR, DirCloser>;

// Reads, one after another into one buffer kept from file to file, kernel files that are handed
// over whole by a single read() into a buffer that can hold them: a process's status, stat, io
// and cmdline. A read that leaves room in the buffer is taken as the end of the file, which saves
// the read() that would return 0; only a file that fills the buffer is read on, into a larger one.
// Wrong for files the kernel writes out a piece per read, whatever the room left, such as
// /proc/net/tcp (about 4 KiB per read) or /proc/PID/mountinfo: a short read there is not the end,
// so this would cut them short. Read those with common::ReadWholeFile.
class OneReadFileReader {
 public:
  // Reads the file at `path` whole; false when it cannot be opened or read. The text stays valid
  // until the next call.
  bool Read(const char* path);
  std::string_view text() const { return std::string_view(buf_.data(), len_); }

 private:
  std::vector<char> buf_;
  size_t len_ = 0;
};

// The lookups of ProcFSFile on any text, for parsers that hold a string rather than a file.
// The number after `prefix` (a pattern fragment, inserted unescaped) followed by white space,
// which may cross line ends; the leftmost match counts. No match: 0 and no error. Digits beyond
// 64 bits: 0 and an error quoting them.
common::Result<uint64_t> NumberValueIn(std::string_view text, std::string_view prefix);
// The rest of the line after `prefix` and white space (which may cross line ends), trimmed;
// empty when there is no match.
std::string StringValueIn(std::string_view text, std::string_view prefix);
// `text` split at every line feed, separators dropped and nothing else: a final line feed gives a
// final empty piece, an empty text one empty piece, and carriage returns stay in their lines.
std::vector<std::string_view> SplitLines(std::string_view text);

// The whole text of one file under /proc.
class ProcFSFile {
 public:
  ProcFSFile() = default;
  explicit ProcFSFile(std::string slurp) : slurp_(std::move(slurp)) {}

  // NumberValueIn on the file's text.
  common::Result<uint64_t> GetNumberValue(std::string_view prefix) const;
  // StringValueIn on the file's text; the error is always empty.
  common::Result<std::string> GetStringValue(std::string_view prefix) const;
  // SplitLines on the file's text; the pieces point into this file, so it must outlive them.
  std::vector<std::string_view> GetAsLines() const;
  const std::string& GetAsString() const { return slurp_; }

 private:
  std::string slurp_;
};

// Loads /proc/`name` (relative to fs.proc, normalised lexically). On failure the value is empty
// and the error names the path.
common::Result<ProcFSFile> ReadProcFSFile(std::string_view name, const HostFs& fs = HostFs::Real());

}  // namespace utils
