#pragma once

#include <string>
#include <string_view>

#include "gateway/families.h"
#include "gateway/series.h"

namespace gateway {

// Pieces of the Prometheus text format, shared by the fleet's series and the gateway's own.

// A label value between its quotes: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v);
// A sample's value as the text format writes it: integers plainly, other numbers in their
// shortest exact form, NaN, +Inf and -Inf by name.
void AppendSampleValue(std::string& out, double v);
// name{label="value",…} value [timestamp_ms]\n
void AppendSampleLine(std::string& out, const Sample& s, bool withTimestamp);
// # TYPE name type\n
void AppendTypeLine(std::string& out, std::string_view name, std::string_view type);
// # HELP name text\n, backslash and line feed in the text escaped.
void AppendHelpLine(std::string& out, std::string_view name, std::string_view help);
// A family's head: its HELP line, then its TYPE line.
void AppendFamilyHead(std::string& out, std::string_view name, std::string_view type,
                      std::string_view help);
void AppendFamilyHead(std::string& out, Own f);

}  // namespace gateway
