#pragma once

#include <string_view>

#include "common/data.h"

// Parser of the Apache status collector, separate from the request so it can be tested and fuzzed
// on plain text.
namespace data {

// Fills `out` from the body of Apache's machine-readable status page ("?auto") and the reply's
// "Server" header, which gives the version unless the page has a "ServerVersion" line. Returns
// false and leaves `out` untouched when the body lacks "Scoreboard:", i.e. is not such a page.
bool ParseApacheStatus(std::string_view body, std::string_view serverHeader,
                       common::DataAppApache* out);

}  // namespace data
