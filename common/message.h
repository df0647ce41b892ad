#pragma once

#include <fmt/format.h>

#include <string_view>

namespace common {

// Writes `text` to standard output with one unbuffered write(2). Callers include the line end
// themselves: a few messages deliberately have none.
void PrintMessage(std::string_view text);

// The same for standard error.
void PrintError(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  PrintMessage(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace common
