#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

inline constexpr int64_t DEFAULT_PORT = 443;
inline constexpr int64_t DEFAULT_SLEEP = 60;
inline constexpr std::string_view kDefaultConfigFile = "/etc/sorvane.conf";

// The command-line options, filled once at start-up.
struct Flags {
  std::string server;
  int64_t port = DEFAULT_PORT;
  int64_t sleep = DEFAULT_SLEEP;
  bool insecure = false;
  std::string configFileName = std::string(kDefaultConfigFile);

  // The server URL (scheme and host, no path) from -s, or from `confServerAddr` when -s is empty.
  std::string makeServerUrl(std::string_view confServerAddr) const;
};

struct ParsedFlags {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  // One line (no line end) saying what was wrong; set only for kError.
  std::string diagnosis;
};

// Parses the arguments after the program name. Options take one or two dashes, a value follows
// as the next argument or after "=", and parsing stops at the first argument that is not an
// option ("--" is consumed, "-" is not).
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The usage listing written to standard error for -h or a bad command line.
std::string Usage(std::string_view program);

}  // namespace agent
