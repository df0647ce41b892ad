#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "common/error.h"

namespace common {

// Reads a whole regular file until end of file: proc files report a size of 0, and some arrive a
// page per read. A directory, a device, a pipe or a file larger than `max_bytes` is an error
// (a pipe with no writer would read as empty, a device may never end); the error text names the
// path and the reason. Buffers outgrown on the way are zeroed before they are freed, so that a
// secret read with it (a password, a private key) leaves no stray copy; the caller wipes the
// result. Nothing is thrown.
Result<std::string> ReadWholeFile(const std::string& path,
                                  size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace common
