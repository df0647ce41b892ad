#pragma once

#include <string_view>

#include "common/data.h"

// Parser of the Nginx status collector, separate from the request so it can be tested and fuzzed
// on plain text.
namespace data {

// Fills `out` from the body of Nginx's basic status page and the reply's "Server" header (the
// version, when not empty). Returns false and leaves `out` untouched when the body lacks the
// "server accepts handled requests" line, i.e. is not such a page. Lines of other forms are
// skipped.
bool ParseNginxStatus(std::string_view body, std::string_view serverHeader,
                      common::DataAppNginx* out);

}  // namespace data
