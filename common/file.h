#pragma once

#include <string>

#include "common/error.h"

namespace common {

// Reads a whole file until end of file, and closes it. Proc files report a size of 0 and some
// arrive a page per read, so only a read of 0 bytes ends it. Buffers outgrown on the way are
// zeroed before they are freed, so that a secret read with it (a password, a private key) leaves
// no stray copy; the caller wipes the result. The error text names the path and the system's
// reason, like "open /etc/x: No such file or directory".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace common
