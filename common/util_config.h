#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The loaded configuration file: key/value pairs and the error of reading the file.
class Config {
 public:
  // The error of reading the file; success when the file was read.
  const Error& GetError() const { return e; }
  // The value, or empty text when the key is absent.
  std::string Get(std::string_view key) const;
  // The value when the key is present, else `def`.
  std::string GetOrDefault(std::string_view key, std::string_view def) const;
  // `def` when absent; else true exactly for "true" or "yes" in any letter case.
  bool GetBoolean(std::string_view key, bool def) const;
  // Adds the pairs of the well-formed lines of `data` (a whole file) to the map; skips the rest.
  void readConfigFileImpl(std::string_view data);

  const std::map<std::string, std::string, std::less<>>& Values() const { return m; }

 private:
  friend Config ReadDefaultConfigFile(const std::string& fileName);
  std::map<std::string, std::string, std::less<>> m;
  Error e;
};

// Reads and parses `fileName`. Never fails itself: a read error is stored in the result.
Config ReadDefaultConfigFile(const std::string& fileName);

}  // namespace common
