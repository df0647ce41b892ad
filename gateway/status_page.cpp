/*
 * Turns the gateway's liveness records and store figures into a status page, as HTML for a browser
 * or as JSON for programs. ParseStatusQuery reads the URL arguments into a StatusQuery,
 * TakeStatusSnapshot gathers the data, and SelectPage filters, orders and cuts the node rows to
 * one page. SelectPage also writes the query back into the snapshot with its limit and offset
 * settled, and the renderers rely on that copy for the form, the links and the row counts.
 * RenderStatusHtml and RenderStatusJson read nothing but the snapshot, so both show the same
 * values for the same moment. Text that may come from outside goes through the escaping helpers on
 * its way into the HTML.
 */
#include "gateway/status_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <tuple>

#include "common/json_writer.h"
#include "gateway/clock.h"

namespace gateway {
namespace {

// Folds ASCII letters alone, whatever the locale. Bytes of multi-byte UTF-8 characters pass
// unchanged, so "Ä" and "ä" stay different in a name search.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts a plain decimal number that fills the whole text. Empty text, a sign, trailing
// characters ("12x") and a value too large for size_t all give nullopt, so a caller can keep what
// it had.
std::optional<size_t> count(std::string_view text) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Text between tags or in a quoted attribute. Node and user names come from clients: markup in
// them must stay text, and control characters (which HTML forbids, even as references) become
// U+FFFD.
void appendHtml(std::string& out, std::string_view s) {
  // Declared outside the if because s is pointed at it below: it must outlive the loop. Pure ASCII
  // text skips the copy, since it is valid UTF-8 already.
  std::string valid;
  if (std::any_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; })) {
    common::AppendValidUtf8(valid, s);
    s = valid;
  }
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would compare as negative and
        // every non-ASCII character would be replaced. Of the characters below 0x20 the tab alone
        // is kept; line breaks are replaced too.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
}

// Text from a client or a store, inside <bdi>: right-to-left letters in it, or a direction
// override, cannot reorder what follows it on the page.
void appendIsolated(std::string& out, std::string_view s) {
  // Empty text leaves no empty element behind. The result holds markup, so it fits element content
  // but not attributes or the title, where appendHtml is used directly.
  if (s.empty()) return;
  out += "<bdi>";
  appendHtml(out, s);
  out += "</bdi>";
}

std::string html(std::string_view s) {
  std::string out;
  appendHtml(out, s);
  return out;
}

// Encodes byte by byte and keeps just letters, digits and "-._~", so a value cannot end its
// argument or start another. A space becomes %20, and "é", two bytes in UTF-8, becomes %C3%A9.
void appendPercentEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    // Unsigned, so that the shift and mask below give table indexes from 0 to 15 for bytes past
    // 0x7f as well.
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
}

// ParseStatusQuery reads these names and link writes them, so one table keeps a generated link
// readable by the parser. A new sort needs an entry here and a case in SelectPage.
constexpr std::pair<StatusQuery::Sort, std::string_view> kSorts[] = {
    {StatusQuery::Sort::kName, "name"},     {StatusQuery::Sort::kDown, "down"},
    {StatusQuery::Sort::kAge, "age"},       {StatusQuery::Sort::kUploads, "uploads"},
    {StatusQuery::Sort::kSeries, "series"},
};
// Also the options of the form's select. The empty name stands for all nodes, so a form sent with
// "state=" parses back to kAll.
constexpr std::pair<StatusQuery::State, std::string_view> kStates[] = {
    {StatusQuery::State::kAll, ""},
    {StatusQuery::State::kUp, "up"},
    {StatusQuery::State::kDown, "down"},
};

std::string_view sortName(StatusQuery::Sort sort) {
  for (const auto& [s, name] : kSorts) {
    if (s == sort) return name;
  }
  // Reached when a sort is missing from the table; it then reads as the default order.
  return "name";
}

std::string_view stateName(StatusQuery::State state) {
  for (const auto& [s, name] : kStates) {
    if (s == state) return name;
  }
  return "";
}

// A link to the page with `q`'s arguments (those not at their defaults), already escaped for an
// attribute.
std::string link(std::string_view path, const StatusQuery& q) {
  // The first argument is led by "?", later ones by "&". Node "a b" with state down gives
  // /?node=a%20b, then state=down after an escaped ampersand. The json flag is not written as an
  // argument: the path has to tell the two forms apart.
  std::string url(path);
  char sep = '?';
  auto arg = [&](std::string_view name, std::string_view value) {
    url += sep;
    sep = '&';
    url += name;
    url += '=';
    appendPercentEncoded(url, value);
  };
  if (!q.node.empty()) arg("node", q.node);
  if (q.state != StatusQuery::State::kAll) arg("state", stateName(q.state));
  if (q.sort != StatusQuery::Sort::kName) arg("sort", sortName(q.sort));
  // A limit of 0 means not given. For HTML the default limit is left out to keep links short; for
  // JSON it must be written, because there a missing limit means every row.
  if (q.limit != 0 && (q.json || q.limit != StatusQuery::kDefaultLimit)) {
    arg("limit", std::to_string(q.limit));
  }
  if (q.offset != 0) arg("offset", std::to_string(q.offset));
  // Percent-encoding protects the values inside the URL; this second escaping protects the URL
  // inside the attribute. Callers must not escape the result again.
  return html(url);
}

std::string utcTime(int64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  tm parts{};
  // gmtime_r fails when the year does not fit its result; the text is then empty.
  if (gmtime_r(&t, &parts) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string isoTime(int64_t ms) {
  std::string t = utcTime(ms);
  // Position 10 is the space after a date such as 2024-01-02. The size check keeps the write in
  // bounds when utcTime returned nothing.
  if (t.size() > 10) t[10] = 'T';
  return t + "Z";
}

// Shows the two largest units and cuts off the rest: 75 gives "1 min 15 s", 3700 gives "1 h 1
// min", 90000 gives "1 d 1 h". A value that is not finite gives empty text, which leaves its table
// cell blank.
std::string duration(double seconds) {
  if (!std::isfinite(seconds)) return "";
  const char* sign = seconds < 0 ? "-" : "";
  seconds = std::fabs(seconds);
  if (seconds < 10) return fmt::format("{}{:.1f} s", sign, seconds);
  // Rounded before the unit is chosen, so 59.6 becomes 60 and prints as "1 min 0 s", not as "60
  // s".
  const auto s = static_cast<uint64_t>(std::llround(seconds));
  if (s < 60) return fmt::format("{}{} s", sign, s);
  if (s < 3600) return fmt::format("{}{} min {} s", sign, s / 60, s % 60);
  if (s < 86400) return fmt::format("{}{} h {} min", sign, s / 3600, s % 3600 / 60);
  return fmt::format("{}{} d {} h", sign, s / 86400, s % 86400 / 3600);
}

std::string bytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // Stops at the last unit, so larger values stay in TiB. For 5242880 bytes v starts at 5120 KiB,
  // is divided once, and prints as "5.0 MiB".
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Returns markup with the names already escaped, such as "a: 3, b: 1"; append it as it is, since
// escaping it again would show the entities to the reader.
std::string pairs(const std::vector<std::pair<std::string, uint64_t>>& list) {
  std::string out;
  for (const auto& [name, n] : list) {
    if (!out.empty()) out += ", ";
    appendHtml(out, name);
    fmt::format_to(std::back_inserter(out), ": {}", n);
  }
  return out;
}

// Seconds rounded to the millisecond: what the page's JSON readers need, in short numbers.
double millisecondsRounded(double seconds) { return std::round(seconds * 1000) / 1000; }

void jsonDouble(common::JsonWriter& w, double v) {
  // A key has been written by now and needs a value, so null keeps the document well formed.
  if (w.Double(v)) w.Null();  // not finite: the writer wrote nothing
}

// The names become the object's keys, and an empty list becomes an empty object rather than null.
void jsonPairs(common::JsonWriter& w, const std::vector<std::pair<std::string, uint64_t>>& list) {
  w.BeginObject();
  for (const auto& [name, n] : list) w.Field(name, n);
  w.EndObject();
}

// Often enough to watch a node come back, seldom enough that a page of thousands of rows costs
// little.
constexpr int kRefreshSeconds = 30;

// Goes into the style element unescaped. The up and down classes must match the state words that
// renderNodes and the summary write as class names.
constexpr std::string_view kStyle =
    "body{font:14px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif;margin:1em 2em;"
    "color:#1d1d1f;background:#fff}"
    "h1{font-size:1.4em;margin:.2em 0}h2{font-size:1.15em;margin:1.2em 0 .3em}"
    "table{border-collapse:collapse}"
    "th,td{padding:.25em .7em;border-bottom:1px solid #e3e3e3;text-align:left;"
    "white-space:nowrap;vertical-align:top}"
    "th{background:#f4f4f6;position:sticky;top:0}th a{color:inherit}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "td.wrap{white-space:normal;max-width:40em;overflow-wrap:anywhere}"
    "tr.down td{background:#fdecec}"
    "td.up,span.up{color:#146c2e;font-weight:600}"
    "td.down,span.down{color:#b3261e;font-weight:600}"
    ".muted{color:#6b6b70}form{margin:.4em 0}form input,form select{margin-right:.8em}"
    "nav a{margin-right:1em}";

// Figures a store does not report leave their part of the cell blank, so unknown is not mistaken
// for zero.
void renderStores(std::string& out, const StatusSnapshot& s) {
  out += "<h2>Stores</h2>\n";
  if (s.stores.empty()) {
    out +=
        "<p class=\"muted\" id=\"no-stores\">No store: the fleet is served at /metrics only.</p>\n";
    return;
  }
  out +=
      "<table id=\"stores\"><thead><tr><th>Store</th><th>Queue</th><th>Lag</th>"
      "<th>Last error</th><th>Requests by status</th><th>Dropped samples</th></tr></thead>"
      "<tbody>\n";
  for (const StoreStatus& st : s.stores) {
    out += "<tr><td>";
    appendIsolated(out, st.name);
    out += "</td><td class=\"n\">";
    if (st.queueBytes) {
      out += bytes(*st.queueBytes);
      if (st.queueLimitBytes) out += " of " + bytes(*st.queueLimitBytes);
    }
    if (st.queueSamples) fmt::format_to(std::back_inserter(out), ", {} samples", *st.queueSamples);
    out += "</td><td class=\"n\">";
    if (st.lagSeconds) out += duration(*st.lagSeconds);
    out += "</td><td class=\"wrap\">";
    // Zero means no time is recorded for an error, so no date is printed in front of the text.
    if (st.lastErrorMs != 0) {
      fmt::format_to(std::back_inserter(out),
                     "<time datetime=\"{}\">{}</time>: ", isoTime(st.lastErrorMs),
                     utcTime(st.lastErrorMs));
    }
    appendIsolated(out, st.lastError);
    if (!st.queueErrors.empty()) out += "<br>Queue file errors: " + pairs(st.queueErrors);
    out += "</td><td>";
    out += pairs(st.requests);
    out += "</td><td>";
    out += pairs(st.dropped);
    out += "</td></tr>\n";
  }
  out += "</tbody></table>\n";
}

// States the limits in words even when no user is listed; the table of users follows only if there
// are some.
void renderBounds(std::string& out, const StatusSnapshot& s) {
  const NodeBoundsStatus& b = s.bounds;
  fmt::format_to(std::back_inserter(out),
                 "<h2>Bounds</h2>\n<p id=\"bounds\">{} of at most {} nodes (--max-nodes). A user "
                 "allowed several or any node ids brings in at most {} (--max-nodes-per-user), of "
                 "at most {} series together (--max-series-per-user). Past them an upload is "
                 "refused (429).</p>\n",
                 b.nodes, b.maxNodes, b.maxNodesPerUser, b.maxSeriesPerUser);
  if (b.users.empty()) return;
  out +=
      "<table id=\"users\"><thead><tr><th>User</th><th>Nodes</th><th>Series</th>"
      "<th>Held to the bounds</th><th>Uploads refused</th></tr></thead><tbody>\n";
  for (const UserNodes& u : b.users) {
    out += "<tr><td>";
    // An empty user name is the row for uploads made without credentials, and is labelled so
    // rather than left blank.
    if (u.user.empty()) {
      out += "<span class=\"muted\">without credentials</span>";
    } else {
      appendIsolated(out, u.user);
    }
    fmt::format_to(std::back_inserter(out),
                   "</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td>{}</td>"
                   "<td class=\"n\">{}</td></tr>\n",
                   u.nodes, u.series, u.bounded ? "yes" : "no: one node id", u.refused);
  }
  out += "</tbody></table>\n";
}

// Expects a snapshot that went through SelectPage: the limit shown in the form, the row range and
// the page links all use the settled limit and offset. The form has no offset field, so a new
// filter starts again at the first row.
void renderNodes(std::string& out, const StatusSnapshot& s) {
  const StatusQuery& q = s.query;
  out +=
      "<h2>Nodes</h2>\n<form method=\"get\" action=\"/\"><label>Name contains <input "
      "name=\"node\" type=\"search\" value=\"";
  appendHtml(out, q.node);
  out += "\"></label><label>Show <select name=\"state\">";
  for (const auto& [state, name] : kStates) {
    fmt::format_to(std::back_inserter(out), "<option value=\"{}\"{}>{}</option>", name,
                   state == q.state ? " selected" : "", name.empty() ? "all" : name);
  }
  fmt::format_to(
      std::back_inserter(out),
      "</select></label><label>Rows <input name=\"limit\" type=\"number\" min=\"1\" max=\"{}\" "
      "value=\"{}\"></label>",
      StatusQuery::kMaxLimit, q.limit);
  // Submitting a GET form replaces the URL's arguments with the form's own fields, so without this
  // hidden one filtering would lose the chosen order.
  if (q.sort != StatusQuery::Sort::kName) {
    fmt::format_to(std::back_inserter(out), "<input type=\"hidden\" name=\"sort\" value=\"{}\">",
                   sortName(q.sort));
  }
  out += "<button type=\"submit\">Filter</button></form>\n";

  // Rows are numbered from 1 for the reader: offset 200 with 100 rows out of 350 reads "Showing
  // 201–300 of 350".
  const size_t first = s.nodes.empty() ? 0 : q.offset + 1;
  fmt::format_to(std::back_inserter(out), "<p id=\"shown\">Showing {}–{} of {} node{}", first,
                 q.offset + s.nodes.size(), s.nodesMatched, s.nodesMatched == 1 ? "" : "s");
  if (!q.node.empty() || q.state != StatusQuery::State::kAll) {
    // A default query has no arguments to write, so this link clears the order and the row limit
    // along with the filters.
    fmt::format_to(std::back_inserter(out), " matching (<a href=\"{}\">all nodes</a>)",
                   link("/", StatusQuery{}));
  }
  out += ".</p>\n<nav>";
  if (q.offset > 0) {
    StatusQuery prev = q;
    // The offsets are unsigned: with offset 50 and limit 100 a plain subtraction would wrap to a
    // huge number, so the step back stops at 0.
    prev.offset = q.offset > q.limit ? q.offset - q.limit : 0;
    fmt::format_to(std::back_inserter(out), "<a href=\"{}\" rel=\"prev\">‹ Previous</a>",
                   link("/", prev));
  }
  // Counts the rows really shown: 200 + 100 is below 350, so the next page starts at 300, and
  // there the 50 remaining rows end the links.
  if (q.offset + s.nodes.size() < s.nodesMatched) {
    StatusQuery next = q;
    next.offset = q.offset + s.nodes.size();
    fmt::format_to(std::back_inserter(out), "<a href=\"{}\" rel=\"next\">Next ›</a>",
                   link("/", next));
  }
  out += "</nav>\n";

  // Sorting is a link, so the page sorts without script and a sorted view can be bookmarked.
  auto header = [&](std::string_view title, StatusQuery::Sort sort) {
    // Keeps the filters and the limit but returns to the first row, since a position in the old
    // order means nothing in the new one.
    StatusQuery sorted = q;
    sorted.sort = sort;
    sorted.offset = 0;
    return fmt::format("<th><a href=\"{}\">{}{}</a></th>", link("/", sorted), title,
                       q.sort == sort ? " ▾" : "");
  };
  out += "<table id=\"nodes\"><thead><tr>";
  out += header("Node", StatusQuery::Sort::kName);
  out += header("State", StatusQuery::Sort::kDown);
  out += "<th>Last upload (UTC)</th>";
  out += header("Age", StatusQuery::Sort::kAge);
  out += "<th>Interval</th><th>Clock skew</th><th>Missed</th>";
  out += header("Uploads", StatusQuery::Sort::kUploads);
  out += "<th>Refusals</th>";
  out += header("Series", StatusQuery::Sort::kSeries);
  out += "<th>User</th></tr></thead><tbody>\n";
  for (const NodeStatus& n : s.nodes) {
    const char* state = n.up ? "up" : "down";
    fmt::format_to(std::back_inserter(out), "<tr class=\"{}\" data-node=\"", state);
    // Inside an attribute, so the plain escaped name is used; the visible cell below gets the
    // isolated one.
    appendHtml(out, n.node);
    fmt::format_to(std::back_inserter(out), "\" data-up=\"{}\"><td>", n.up ? 1 : 0);
    appendIsolated(out, n.node);
    fmt::format_to(std::back_inserter(out),
                   "</td><td class=\"{0}\">{0}</td><td><time datetime=\"{1}\">{2}</time></td>",
                   state, isoTime(n.lastUploadMs), utcTime(n.lastUploadMs));
    fmt::format_to(std::back_inserter(out),
                   "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">",
                   duration(n.ageSeconds), duration(n.intervalSeconds));
    if (n.clockSkewSeconds) {
      // duration writes a minus sign by itself but no plus, so the plus is added here to show the
      // direction of the skew.
      out += (*n.clockSkewSeconds > 0 ? "+" : "") + duration(*n.clockSkewSeconds);
    }
    out += "</td><td class=\"n\">";
    // Blank when the number is not known, which differs from a known 0.
    if (n.samplesMissed) out += std::to_string(*n.samplesMissed);
    fmt::format_to(std::back_inserter(out),
                   "</td><td class=\"n\">{}</td><td>{}</td><td class=\"n\">{}</td><td>", n.uploads,
                   pairs(n.refusals), n.series);
    appendIsolated(out, n.user);
    out += "</td></tr>\n";
  }
  out += "</tbody></table>\n";
}

}  // namespace

// Does not fail: unknown arguments are ignored, and an unknown state or sort or a malformed number
// leaves the field as it was. When an argument is repeated, the last usable value wins. Numbers
// are checked for form alone; SelectPage brings them into range.
StatusQuery ParseStatusQuery(const QueryArgs& args) {
  StatusQuery q;
  for (const auto& [name, value] : args) {
    if (name == "node") {
      q.node = std::string(value);
    } else if (name == "state") {
      for (const auto& [state, text] : kStates) {
        if (value == text) q.state = state;
      }
    } else if (name == "sort") {
      for (const auto& [sort, text] : kSorts) {
        if (value == text) q.sort = sort;
      }
    } else if (name == "limit") {
      if (auto v = count(value)) q.limit = *v;
    } else if (name == "offset") {
      if (auto v = count(value)) q.offset = *v;
    } else if (name == "format") {
      // Anything but "json" turns JSON off again, even after an earlier format argument turned it
      // on.
      q.json = value == "json";
    }
  }
  return q;
}

// Finds the filter anywhere in the name, ignoring ASCII case, by trying each start position: "DB"
// matches "edb-1" at position 1. An empty filter matches every name.
bool NodeNameMatches(std::string_view node, std::string_view filter) {
  if (filter.empty()) return true;
  if (filter.size() > node.size()) return false;
  for (size_t at = 0; at + filter.size() <= node.size(); ++at) {
    size_t i = 0;
    while (i < filter.size() && lower(node[at + i]) == lower(filter[i])) ++i;
    if (i == filter.size()) return true;
  }
  return false;
}

// Takes the rows by value because it erases some and moves the chosen ones out. The name filter is
// not applied here: the rows must already match query.node. The order of steps matters: the state
// filter comes before the count, and the count before the offset is clamped and the page cut.
void SelectPage(std::vector<NodeStatus> nodes, const StatusQuery& query, StatusSnapshot& into) {
  StatusQuery q = query;
  if (q.limit == 0) {
    // Without a limit, JSON gets all rows and HTML the default page. The minimum of 1 keeps the
    // settled limit from being 0, the mark for not given, when there are no nodes.
    q.limit = q.json ? std::max<size_t>(nodes.size(), 1) : StatusQuery::kDefaultLimit;
  }
  // Bounds the size of an HTML page whatever the URL asks for; a JSON limit is not capped.
  if (!q.json) q.limit = std::min(q.limit, StatusQuery::kMaxLimit);
  if (q.state != StatusQuery::State::kAll) {
    const bool wantUp = q.state == StatusQuery::State::kUp;
    std::erase_if(nodes, [&](const NodeStatus& n) { return n.up != wantUp; });
  }
  // Counted after the filters and before paging, so it is the total the pages run through.
  into.nodesMatched = nodes.size();
  // An offset past the end becomes the end and gives an empty page. This also keeps end - q.offset
  // below from wrapping.
  q.offset = std::min(q.offset, nodes.size());
  // Ties fall back on the name, so pages do not overlap. Rows are ordered by index: a row is
  // large to move, and only a page of them is kept.
  auto byName = [](const NodeStatus& a, const NodeStatus& b) { return a.node < b.node; };
  // Puts down nodes first for kDown, and the largest value first for age, uploads and series. A
  // case that finds the two rows equal leaves the switch and is decided by name.
  auto before = [&](const NodeStatus& a, const NodeStatus& b) {
    switch (q.sort) {
      case StatusQuery::Sort::kName:
        break;
      case StatusQuery::Sort::kDown:
        if (a.up != b.up) return !a.up;
        break;
      case StatusQuery::Sort::kAge:
        if (a.ageSeconds != b.ageSeconds) return a.ageSeconds > b.ageSeconds;
        break;
      case StatusQuery::Sort::kUploads:
        if (a.uploads != b.uploads) return a.uploads > b.uploads;
        break;
      case StatusQuery::Sort::kSeries:
        if (a.series != b.series) return a.series > b.series;
        break;
    }
    return byName(a, b);
  };
  std::vector<uint32_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  // The limit is cut to the row count before the addition, since a huge JSON limit plus an offset
  // could overflow. With 350 rows, offset 300 and limit 100, end is 350 and the page holds 50
  // rows.
  const size_t end = std::min(nodes.size(), q.offset + std::min(q.limit, nodes.size()));
  // Puts just the first end positions in order, which covers this page and those before it; the
  // order of the rest is unspecified and must not be used.
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(end), order.end(),
                    [&](uint32_t a, uint32_t b) { return before(nodes[a], nodes[b]); });
  std::vector<NodeStatus> page;
  page.reserve(end - q.offset);
  // Each index occurs once in order, so no row is moved from twice. The comparison must not run
  // after this point, as it would read rows already moved from.
  for (size_t i = q.offset; i < end; ++i) page.push_back(std::move(nodes[order[i]]));
  into.nodes = std::move(page);
  into.query = std::move(q);
}

// The steady time judges ages and up or down, the wall time gives the timestamp shown. Does not
// set the snapshot's bounds, so a caller that wants them shown fills them in before rendering.
StatusSnapshot TakeStatusSnapshot(const Liveness& liveness, const StoreStatusSource& stores,
                                  const StatusQuery& query, std::string_view gateway,
                                  Liveness::SteadyTime now, Liveness::WallTime wall) {
  StatusSnapshot s;
  s.gateway = std::string(gateway);
  s.version = SORVANE_VERSION;
  s.nowMs = WallMs(wall);
  // Taken without the query, so the summary counts the whole fleet while nodesMatched counts what
  // the filters leave. The same now goes to Nodes below, so both judge the nodes at one instant.
  std::tie(s.nodesTracked, s.nodesUp) = liveness.Counts(now);
  std::vector<NodeStatus> nodes;
  if (query.node.empty()) {
    nodes = liveness.Nodes({}, now);
  } else {
    nodes = liveness.Nodes([&](std::string_view name) { return NodeNameMatches(name, query.node); },
                           now);
  }
  SelectPage(std::move(nodes), query, s);
  // Calling an empty std::function throws, so no source simply leaves the list empty, which the
  // page shows as having no store.
  if (stores) s.stores = stores();
  return s;
}

std::string RenderStatusHtml(const StatusSnapshot& s) {
  std::string out;
  // An estimate to spare reallocations, not a limit: the string grows past it if needed.
  out.reserve(4096 + s.nodes.size() * 420);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  // The page may run no script, so the browser reloads it, with the view's arguments.
  fmt::format_to(std::back_inserter(out), "<meta http-equiv=\"refresh\" content=\"{}; url={}\">",
                 kRefreshSeconds, link("/", s.query));
  out += "<title>sorvane-gateway ";
  // A title holds text alone, so the isolating element would show up as literal characters here;
  // the heading below can use it.
  appendHtml(out, s.gateway);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head>\n<body>\n<h1>sorvane-gateway <span class=\"muted\">";
  appendIsolated(out, s.gateway);
  out += "</span></h1>\n";
  fmt::format_to(
      std::back_inserter(out),
      "<p id=\"summary\"><strong>{}</strong> node{} tracked: <span class=\"up\">{} up</span>, "
      "<span class=\"down\">{} down</span>. At {} UTC, version ",
      s.nodesTracked, s.nodesTracked == 1 ? "" : "s", s.nodesUp, s.nodesTracked - s.nodesUp,
      utcTime(s.nowMs));
  appendHtml(out, s.version);
  // The JSON link keeps the name filter, the state and the order but drops the paging. With json
  // set, a limit of 0 is left out of the link, and SelectPage then returns every matching row.
  StatusQuery json = s.query;
  json.json = true;
  json.limit = 0;
  json.offset = 0;
  fmt::format_to(std::back_inserter(out),
                 ". <a href=\"{}\">JSON</a> · <a href=\"/metrics\">/metrics</a></p>\n",
                 link("/status.json", json));
  renderStores(out, s);
  renderBounds(out, s);
  renderNodes(out, s);
  out += "</body></html>\n";
  return out;
}

// Writes the same keys for every node and store, with null for what is not known, so a reader need
// not test whether a key exists. Times are in seconds, and the text is plain, without the HTML
// escaping of the page.
std::string RenderStatusJson(const StatusSnapshot& s) {
  std::string out;
  out.reserve(1024 + s.nodes.size() * 300);
  common::JsonWriter w(out);
  w.BeginObject();
  w.Field("gateway", s.gateway);
  w.Field("version", s.version);
  w.Key("now_seconds");
  // Divided as a double to keep the milliseconds: 1500 ms becomes 1.5.
  jsonDouble(w, static_cast<double>(s.nowMs) / 1000);
  w.Field("nodes_tracked", s.nodesTracked);
  w.Field("nodes_up", s.nodesUp);
  w.Field("nodes_matched", s.nodesMatched);
  // The clamped offset, which may be smaller than the one asked for. If it plus the number of rows
  // in nodes is below nodes_matched, more rows follow.
  w.Field("offset", s.query.offset);
  w.Key("nodes");
  w.BeginArray();
  for (const NodeStatus& n : s.nodes) {
    w.BeginObject();
    w.Field("node", n.node);
    w.FieldBool("up", n.up);
    w.Key("last_upload_seconds");
    jsonDouble(w, static_cast<double>(n.lastUploadMs) / 1000);
    w.Key("age_seconds");
    jsonDouble(w, millisecondsRounded(n.ageSeconds));
    w.Key("interval_seconds");
    jsonDouble(w, millisecondsRounded(n.intervalSeconds));
    w.Key("clock_skew_seconds");
    if (n.clockSkewSeconds) {
      jsonDouble(w, millisecondsRounded(*n.clockSkewSeconds));
    } else {
      w.Null();
    }
    w.Key("samples_missed");
    n.samplesMissed ? w.Uint(*n.samplesMissed) : w.Null();
    w.Field("uploads", n.uploads);
    w.Key("refusals");
    jsonPairs(w, n.refusals);
    w.Field("series", n.series);
    w.Field("user", n.user);
    w.EndObject();
  }
  w.EndArray();
  w.Key("stores");
  w.BeginArray();
  for (const StoreStatus& st : s.stores) {
    w.BeginObject();
    w.Field("name", st.name);
    w.Key("queue_bytes");
    st.queueBytes ? w.Uint(*st.queueBytes) : w.Null();
    w.Key("queue_limit_bytes");
    st.queueLimitBytes ? w.Uint(*st.queueLimitBytes) : w.Null();
    w.Key("queue_samples");
    st.queueSamples ? w.Uint(*st.queueSamples) : w.Null();
    w.Key("lag_seconds");
    if (st.lagSeconds) {
      jsonDouble(w, millisecondsRounded(*st.lagSeconds));
    } else {
      w.Null();
    }
    w.Field("last_error", st.lastError);
    w.Key("last_error_seconds");
    // Zero stands for no recorded time and becomes null, so a reader does not take it for a date
    // in 1970.
    if (st.lastErrorMs != 0) {
      jsonDouble(w, static_cast<double>(st.lastErrorMs) / 1000);
    } else {
      w.Null();
    }
    w.Key("requests");
    jsonPairs(w, st.requests);
    w.Key("dropped_samples");
    jsonPairs(w, st.dropped);
    w.Key("queue_errors");
    jsonPairs(w, st.queueErrors);
    w.EndObject();
  }
  w.EndArray();
  w.Field("max_nodes", s.bounds.maxNodes);
  w.Field("max_nodes_per_user", s.bounds.maxNodesPerUser);
  w.Field("max_series_per_user", s.bounds.maxSeriesPerUser);
  w.Key("users");
  w.BeginArray();
  for (const UserNodes& u : s.bounds.users) {
    w.BeginObject();
    // Stays an empty string for uploads without credentials, where the page prints a label
    // instead.
    w.Field("user", u.user);
    w.Field("nodes", u.nodes);
    w.Field("series", u.series);
    w.FieldBool("bounded", u.bounded);
    w.Field("refused", u.refused);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Added straight to the string, so it has to come after the outermost object is closed.
  out += '\n';
  return out;
}

}  // namespace gateway
