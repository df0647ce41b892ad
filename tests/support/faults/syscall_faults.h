#pragma once

#include <string>
#include <vector>

// File system calls of the test process, watched and made to fail on purpose: linked only into the
// tests that use it, it takes the place of the C library's open, fsync, fdatasync, rename, unlink
// and truncate for the whole process, and passes every call on unchanged unless told otherwise.
namespace testsupport::faults {

enum class Op { kOpen, kCreate, kFlush, kRename, kRemove, kTruncate };

struct Event {
  Op op;
  std::string path;  // the file's path (for a flush, what its descriptor names); rename: the target
  bool directory = false;  // a flush of a directory
  int error = 0;           // errno of a failed call, 0 when it worked
};

// The next `count` calls of `op` whose path contains `match` fail with `error` (and do nothing).
void Fail(Op op, const std::string& match, int error, int count = 1);
// Forgets the failures still armed and the events recorded.
void Clear();
// Records every call from now on (or stops); Events() returns them in order.
void Record(bool on);
std::vector<Event> Events();

}  // namespace testsupport::faults
