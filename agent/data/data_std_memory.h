#pragma once

#include <string_view>

#include "common/data.h"

namespace data {

// The memory section from the text of /proc/meminfo. Absent keys read as 0; the kernel's
// kibibytes become bytes. Values are not compared with each other, so a free value above its
// total wraps around rather than being clamped.
common::DataMemory ParseMemInfo(std::string_view meminfo);

}  // namespace data
