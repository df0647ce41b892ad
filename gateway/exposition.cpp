/*
 * Builds Prometheus text by appending to a string the caller owns; nothing is cleared, so calls
 * land on the page in the order they are made. The format wants a family's head ahead of its
 * samples, so AppendFamilyHead goes first and AppendSampleLine follows once per sample. The
 * gateway's own families take their head from the table behind HeadOf.
 */
#include "gateway/exposition.h"

#include <cmath>

#include "common/json_writer.h"

namespace gateway {

void AppendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void AppendSampleValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // Whole numbers, the usual case, without an exponent up to 2^53.
    common::AppendJsonInt(out, static_cast<int64_t>(v));
  } else {
    (void)common::AppendJsonDouble(out, v);  // finite here, so it cannot fail
  }
}

void AppendSampleLine(std::string& out, const Sample& s, bool withTimestamp) {
  // Metric and label names go out as they are; only label values are escaped.
  out += s.name;
  if (!s.labels.empty()) {
    out += '{';
    bool first = true;
    for (const Label& l : s.labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendLabelValue(out, l.value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendSampleValue(out, s.value);
  if (withTimestamp) {
    out += ' ';
    common::AppendJsonInt(out, s.timestampMs);
  }
  out += '\n';
}

void AppendTypeLine(std::string& out, std::string_view name, std::string_view type) {
  out += "# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendHelpLine(std::string& out, std::string_view name, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  for (char c : help) {
    // Double quotes stay plain, as help text is not quoted.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '\n';
}

void AppendFamilyHead(std::string& out, std::string_view name, std::string_view type,
                      std::string_view help) {
  AppendHelpLine(out, name, help);
  AppendTypeLine(out, name, type);
}

void AppendFamilyHead(std::string& out, Own f) {
  const FamilyHead& h = HeadOf(f);
  AppendFamilyHead(out, h.name, h.type, h.help);
}

}  // namespace gateway
