/*
 * Checks the gateway's status page from query arguments through node selection to the HTML and
 * JSON output. Nodes built by Node go through Snapshot, which fixes the clock and lets SelectPage
 * filter, sort and cut them; the renderers turn the resulting StatusSnapshot into text that is
 * searched or parsed. Stores, bounds and other gateway names are set on the snapshot after
 * selection and before rendering. HTML expectations are literal fragments, so a change of markup,
 * spacing or number format has to be matched here. The tests share only the helpers and keep no
 * state between them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/status_page.h"
#include "tests/support/test_support.h"

namespace gateway {
namespace {

using testsupport::Count;

// Keeps the two ages of a node consistent: lastUploadMs lies age seconds before the same fixed now
// that Snapshot uses, so an age of 95 gives 1699999905000, shown as 22:11:45. The cast drops
// fractions of a millisecond. User, refusals and clock skew stay at their defaults until a test
// sets them.
NodeStatus Node(std::string name, bool up, double age, uint64_t uploads = 1, size_t series = 1) {
  NodeStatus n;
  n.node = std::move(name);
  n.up = up;
  n.ageSeconds = age;
  n.intervalSeconds = 10;
  n.lastUploadMs = 1700000000000 - static_cast<int64_t>(age * 1000);
  n.uploads = uploads;
  n.series = series;
  return n;
}

// Reduces a page to its node names in the order selected, so one vector comparison covers filter,
// order and paging together.
std::vector<std::string> Names(const StatusSnapshot& s) {
  std::vector<std::string> out;
  for (const NodeStatus& n : s.nodes) out.push_back(n.node);
  return out;
}

// Uses a constant now, 2023-11-14 22:13:20 UTC, so that rendered times can be compared as literal
// text.
StatusSnapshot Snapshot(std::vector<NodeStatus> nodes, const StatusQuery& q = {}) {
  StatusSnapshot s;
  s.gateway = "gw-1";
  s.version = "1.2.3";
  s.nowMs = 1700000000000;
  // Both totals must be taken before nodes is moved into SelectPage. They count the whole fleet,
  // whatever the filter; nodesMatched is left to SelectPage.
  s.nodesTracked = nodes.size();
  for (const NodeStatus& n : nodes) s.nodesUp += n.up;
  // Fills in the page of nodes, the number matched and the query as applied, whose offset can be
  // smaller than the one asked for.
  SelectPage(std::move(nodes), q, s);
  return s;
}

TEST(StatusPage, QueryArgumentsAreReadLeniently) {
  struct Case {
    QueryArgs args;
    std::string node;
    StatusQuery::State state;
    StatusQuery::Sort sort;
    // Zero stands for a limit that was absent or unreadable. Parsing applies no default page size;
    // that happens during selection. A number too large for the type also gives 0 instead of the
    // largest value.
    size_t limit, offset;
    bool json;
  } cases[] = {
      {{}, "", StatusQuery::State::kAll, StatusQuery::Sort::kName, 0, 0, false},
      {{{"node", "web"}, {"state", "down"}, {"sort", "age"}, {"limit", "50"}, {"offset", "100"}},
       "web",
       StatusQuery::State::kDown,
       StatusQuery::Sort::kAge,
       50,
       100,
       false},
      {{{"state", "up"}, {"sort", "series"}, {"format", "json"}},
       "",
       StatusQuery::State::kUp,
       StatusQuery::Sort::kSeries,
       0,
       0,
       true},
      {{{"state", "sideways"}, {"sort", "'; drop"}, {"limit", "-1"}, {"offset", "1e3"}},
       "",
       StatusQuery::State::kAll,
       StatusQuery::Sort::kName,
       0,
       0,
       false},
      {{{"limit", "99999999999999999999999"}, {"format", "xml"}, {"node", ""}},
       "",
       StatusQuery::State::kAll,
       StatusQuery::Sort::kName,
       0,
       0,
       false},
  };
  for (const Case& c : cases) {
    StatusQuery q = ParseStatusQuery(c.args);
    // Labels a failure with the value of the first argument; the case without arguments has no
    // element to read, hence the check.
    SCOPED_TRACE(c.args.empty() ? "" : std::string(c.args[0].second));
    EXPECT_EQ(q.node, c.node);
    EXPECT_EQ(q.state, c.state);
    EXPECT_EQ(q.sort, c.sort);
    EXPECT_EQ(q.limit, c.limit);
    EXPECT_EQ(q.offset, c.offset);
    EXPECT_EQ(q.json, c.json);
  }
}

TEST(StatusPage, NodeNameFilterIgnoresAsciiCase) {
  struct Case {
    std::string node, filter;
    bool match;
  } cases[] = {
      {"web-01.example", "", true},      {"web-01.example", "WEB", true},
      {"web-01.example", "01.ex", true}, {"web-01.example", "example!", false},
      {"db", "db-long", false},          {"Ünïcode", "ünï", false},
      {"Ünïcode", "Ünï", true},          {"aab", "ab", true},
  };
  for (const Case& c : cases) {
    // The filter is a substring search that folds only ASCII letters: "WEB" finds
    // "web-01.example", but "ünï" does not find "Ünïcode" because Ü and ü differ in their bytes.
    // "ab" in "aab" needs the search to start again one character later after a partial match, and
    // a filter longer than the name must simply fail.
    EXPECT_EQ(NodeNameMatches(c.node, c.filter), c.match) << c.node << " / " << c.filter;
  }
}

TEST(StatusPage, SelectsSortsAndPages) {
  // The arguments after up are age, uploads and series. Each numeric order has a tie that the name
  // must settle: c and e share age 1, b and c share 5 uploads, a and d share 10 series. The nodes
  // are listed out of name order so that sorting by name has work to do.
  std::vector<NodeStatus> fleet = {
      Node("c", true, 1, 5, 30), Node("a", false, 90, 2, 10), Node("d", false, 300, 9, 10),
      Node("b", true, 2, 5, 20), Node("e", true, 1, 1, 40),
  };
  struct Case {
    const char* what;
    StatusQuery q;
    std::vector<std::string> want;
    // Counts the nodes that pass the filter before the page is cut, so a page of two still reports
    // 5.
    size_t matched;
  } cases[] = {
      {"by name", {}, {"a", "b", "c", "d", "e"}, 5},
      {"down first, then by name",
       {.sort = StatusQuery::Sort::kDown},
       {"a", "d", "b", "c", "e"},
       5},
      {"silent longest first", {.sort = StatusQuery::Sort::kAge}, {"d", "a", "b", "c", "e"}, 5},
      {"most uploads first", {.sort = StatusQuery::Sort::kUploads}, {"d", "b", "c", "a", "e"}, 5},
      {"most series first", {.sort = StatusQuery::Sort::kSeries}, {"e", "c", "b", "a", "d"}, 5},
      {"down only", {.state = StatusQuery::State::kDown}, {"a", "d"}, 2},
      {"up only, by age",
       {.state = StatusQuery::State::kUp, .sort = StatusQuery::Sort::kAge},
       {"b", "c", "e"},
       3},
      {"a page", {.limit = 2, .offset = 1}, {"b", "c"}, 5},
      {"the last page", {.limit = 2, .offset = 4}, {"e"}, 5},
      {"past the end", {.limit = 2, .offset = 9}, {}, 5},
      {"json: every node", {.json = true}, {"a", "b", "c", "d", "e"}, 5},
  };
  for (const Case& c : cases) {
    StatusSnapshot s = Snapshot(fleet, c.q);
    EXPECT_EQ(Names(s), c.want) << c.what;
    EXPECT_EQ(s.nodesMatched, c.matched) << c.what;
    // An offset past the end is pulled back to at most the match count: 9 over 5 nodes gives an
    // empty page, yet the stored offset may not exceed 5. Links and the refresh address are built
    // from this stored value.
    EXPECT_LE(s.query.offset, c.matched) << c.what;
  }
  // The HTML page has a default and a largest page size.
  std::vector<NodeStatus> large;
  // Starting at 100000 gives every name six digits, so order by name equals numeric order; with
  // plain numbers "n10" would sort before "n2".
  for (int i = 0; i < 12000; ++i) large.push_back(Node("n" + std::to_string(100000 + i), true, 1));
  EXPECT_EQ(Snapshot(large).nodes.size(), StatusQuery::kDefaultLimit);
  EXPECT_EQ(Snapshot(large, {.limit = 100000}).nodes.size(), StatusQuery::kMaxLimit);
  // The page sizes bind the HTML view only; JSON without a limit returns the whole fleet.
  EXPECT_EQ(Snapshot(large, {.json = true}).nodes.size(), 12000u);
  // Leaves 12000 - 11900 = 100 nodes, fewer than a default page, beginning with number 100000 +
  // 11900.
  StatusSnapshot last = Snapshot(large, {.offset = 11900});
  EXPECT_EQ(last.nodes.size(), 100u);
  EXPECT_EQ(last.nodes.front().node, "n111900");
}

// Node and user names come from clients; nothing of theirs may become markup.
TEST(StatusPage, EveryValueIsEscaped) {
  NodeStatus hostile = Node("<script>alert(1)</script>\"'&x", true, 1);
  hostile.user = "<img src=x onerror=alert(2)>";
  hostile.refusals = {{"<b>why</b>", 1}};
  // The literal is split before "end" because a hex escape takes in every hex digit that follows,
  // and "e" is one. The three bytes are a control character, DEL and a byte that is not valid
  // UTF-8.
  NodeStatus control = Node(std::string("ctl\x01\x7f\xff") + "end", true, 2);
  StatusQuery q;
  q.node = "\"><svg onload=alert(3)>&";
  StatusSnapshot s = Snapshot({hostile, control});
  // Set after selection on purpose: as a real filter this text would match neither node and leave
  // the table empty.
  s.query.node = q.node;  // as echoed in the form and the links
  s.gateway = "<gw>";
  StoreStatus store;
  store.name = "http://store/<x>";
  store.lastError = "HTTP 400: <html>bad</html>";
  store.requests = {{"400", 3}};
  s.stores = {store};
  const std::string page = RenderStatusHtml(s);

  // These fragments may not occur anywhere in the page, the template's own markup included. Adding
  // a b, img, svg or script element to the page would therefore fail here even with correct
  // escaping.
  for (const char* bad :
       {"<script", "<img", "<svg", "<b>", "<html>", "<x>", "<gw>", "\x01", "\x7f", "\xff"}) {
    EXPECT_EQ(page.find(bad), std::string::npos) << bad << "\n" << page;
  }
  // Each of the three bad bytes becomes one U+FFFD replacement character, written here as EF BF
  // BD, so their number stays visible.
  for (const char* good : {
           "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;x",
           "&lt;img src=x onerror=alert(2)&gt;",
           "&lt;b&gt;why&lt;/b&gt;: 1",
           "ctl\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
           "end",
           "value=\"&quot;&gt;&lt;svg onload=alert(3)&gt;&amp;\"",
           // In links, percent-encoded and then escaped.
           "node=%22%3E%3Csvg%20onload%3Dalert%283%29%3E%26",
           "HTTP 400: &lt;html&gt;bad&lt;/html&gt;",
       }) {
    EXPECT_NE(page.find(good), std::string::npos) << good << "\n" << page;
  }
  // The JSON twin keeps the text as it is, as JSON strings.
  nlohmann::json j = nlohmann::json::parse(RenderStatusJson(s));
  // Indexes rely on the default order by name, in which "<" sorts before "c". JSON keeps the
  // control character and DEL, but the invalid byte must still be replaced, since JSON text has to
  // be valid UTF-8.
  EXPECT_EQ(j["nodes"][0]["node"], "<script>alert(1)</script>\"'&x");
  EXPECT_EQ(j["nodes"][0]["user"], "<img src=x onerror=alert(2)>");
  EXPECT_EQ(j["nodes"][1]["node"],
            "ctl\x01\x7f\xEF\xBF\xBD"
            "end");
}

// Right-to-left letters, or a direction override should one get this far, in a client's or a
// store's text are isolated: they cannot reorder the cells and words that follow them.
TEST(StatusPage, ClientTextCannotReorderWhatFollows) {
  // U+202E in UTF-8, the right-to-left override, which reverses the display of the characters
  // after it until it is ended or isolated.
  const std::string rlo = "\xe2\x80\xae";
  const std::string hebrew = "\xd7\xa9\xd7\xa8\xd7\xaa-1";          // "server-1"
  const std::string arabic = "\xd8\xae\xd8\xa7\xd8\xaf\xd9\x85 2";  // "server 2"
  NodeStatus overridden = Node(rlo + "evil", false, 30);
  overridden.user = rlo + "ops";
  StatusSnapshot s =
      Snapshot({Node("alpha", true, 1), Node(hebrew, true, 1), Node(arabic, true, 1), overridden});
  s.gateway = "gw " + hebrew;
  StoreStatus store;
  store.name = "http://store/" + arabic;
  store.lastError = "HTTP 400: " + rlo + "tuo";
  store.lastErrorMs = 1699999990250;
  s.stores = {store};
  const std::string page = RenderStatusHtml(s);
  // The left-to-right name "alpha" is in the list too: isolation applies to all such text, not
  // only to text found to be right-to-left.
  for (const std::string& text : {std::string("alpha"), hebrew, arabic, rlo + "evil", rlo + "ops",
                                  "gw " + hebrew, store.name, store.lastError}) {
    EXPECT_NE(page.find("<bdi>" + text + "</bdi>"), std::string::npos) << text << "\n" << page;
  }
  // Every right-to-left text drawn on the page is the whole content of a <bdi>.
  size_t drawn = 0;
  // Searching for the first letter of each word, two bytes in UTF-8, counts every occurrence once,
  // because that letter does not recur within the word.
  for (const std::string& text : {rlo, hebrew.substr(0, 2), arabic.substr(0, 2)}) {
    for (size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) {
      // Finds the nearest tag opening before the text. If that tag closes only after the text, the
      // text sits inside the tag as an attribute value. This works because "<" and ">" in values
      // are escaped and cannot pass for tags.
      const size_t tag = page.rfind('<', at);
      if (page.find('>', tag) > at) continue;              // an attribute's value
      if (page.compare(tag, 7, "<title>") == 0) continue;  // not drawn
      ++drawn;
      EXPECT_EQ(page.compare(tag, 5, "<bdi>"), 0) << page.substr(tag, 80);
    }
  }
  // Three overrides (node, user, error), the Hebrew node and gateway, the Arabic node and store.
  EXPECT_EQ(drawn, 7u);
}

// Down first, then by name, orders the fleet web-2, db-0, db-1, db-2, web-1. The first snapshot
// shows the first two, the second snapshot the last two.
TEST(StatusPage, HtmlShowsNodesStoresAndPaging) {
  NodeStatus down = Node("web-2", false, 95, 7, 120);
  down.user = "ops";
  down.refusals = {{"queues_full", 2}};
  NodeStatus up = Node("web-1", true, 4, 8, 130);
  // Only this node has a clock skew, so the cell for web-2 must stay blank while web-1 shows a
  // signed "+1.5 s".
  up.clockSkewSeconds = 1.5;
  std::vector<NodeStatus> fleet = {down, up};
  for (int i = 0; i < 3; ++i) fleet.push_back(Node("db-" + std::to_string(i), true, 1));
  StatusSnapshot s = Snapshot(fleet, {.node = "", .sort = StatusQuery::Sort::kDown, .limit = 2});
  StoreStatus store;
  store.name = "http://127.0.0.1:8428/api/v1/write";
  store.queueBytes = 3u << 20;
  store.queueLimitBytes = 256u << 20;
  store.lagSeconds = 2.4;
  store.requests = {{"204", 41}, {"error", 1}};
  store.dropped = {{"queue_full", 0}};
  s.stores = {store};
  const std::string page = RenderStatusHtml(s);

  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("<strong>5</strong> nodes tracked: <span class=\"up\">4 up</span>, "
                      "<span class=\"down\">1 down</span>"),
            std::string::npos)
      << page;
  // Matches a whole row, which pins the column order as well as the formats: 95 seconds becomes "1
  // min 35 s", and values that are not set give empty cells instead of zeros.
  EXPECT_NE(
      page.find("<tr class=\"down\" data-node=\"web-2\" data-up=\"0\"><td><bdi>web-2</bdi></td>"
                "<td class=\"down\">down</td><td><time datetime=\"2023-11-14T22:11:45Z\">"
                "2023-11-14 22:11:45</time></td><td class=\"n\">1 min 35 s</td>"
                "<td class=\"n\">10 s</td><td class=\"n\"></td><td class=\"n\"></td>"
                      "<td class=\"n\">7</td>"
                "<td>queues_full: 2</td><td class=\"n\">120</td><td><bdi>ops</bdi></td></tr>"),
      std::string::npos)
      << page;
  EXPECT_NE(page.find("data-node=\"db-0\" data-up=\"1\""), std::string::npos);  // sorted after
  EXPECT_EQ(page.find("web-1"), std::string::npos);                             // the next page
  // Only node rows carry a class on the tr, so the store's row is not counted.
  EXPECT_EQ(Count(page, "<tr class="), 2);
  EXPECT_NE(page.find("Showing 1–2 of 5 nodes"), std::string::npos);
  // The next offset is the current one plus the limit, 0 + 2. Ampersands appear as &amp; because
  // the address is an attribute value.
  EXPECT_NE(page.find("<a href=\"/?sort=down&amp;limit=2&amp;offset=2\" rel=\"next\">"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("rel=\"prev\""), std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\">3.0 MiB of 256.0 MiB</td><td class=\"n\">2.4 s</td>"
                      "<td class=\"wrap\"></td><td>204: 41, error: 1</td><td>queue_full: 0</td>"),
            std::string::npos)
      << page;
  // The JSON link keeps the order but drops limit and offset, so it leads to all matching nodes
  // and not just the page on view.
  EXPECT_NE(page.find("<a href=\"/status.json?sort=down\">JSON</a>"), std::string::npos);
  // Failed operations on the queue's files show beside the store's last error.
  s.stores[0].queueErrors = {{"flush", 2}};
  EXPECT_NE(RenderStatusHtml(s).find("<td class=\"wrap\"><br>Queue file errors: flush: 2</td>"),
            std::string::npos);

  // Offset 3 is not a multiple of the limit 2: the page holds nodes 4 and 5, and the previous link
  // goes to 3 - 2 = 1. Reaching the end removes the next link.
  StatusSnapshot second =
      Snapshot(fleet, {.node = "", .sort = StatusQuery::Sort::kDown, .limit = 2, .offset = 3});
  const std::string last = RenderStatusHtml(second);
  EXPECT_NE(last.find("<td class=\"n\">+1.5 s</td>"), std::string::npos) << last;
  EXPECT_NE(last.find("<a href=\"/?sort=down&amp;limit=2&amp;offset=1\" rel=\"prev\">"),
            std::string::npos)
      << last;
  EXPECT_EQ(last.find("rel=\"next\""), std::string::npos);
  EXPECT_NE(last.find("Showing 4–5 of 5 nodes"), std::string::npos);

  // With no nodes the range must read 0–0, not 1–0, and a missing store list gets its own notice.
  StatusSnapshot none = Snapshot({});
  const std::string empty = RenderStatusHtml(none);
  EXPECT_NE(empty.find("id=\"no-stores\""), std::string::npos);
  EXPECT_NE(empty.find("Showing 0–0 of 0 nodes"), std::string::npos);
}

// Scripts may not run on the page, so a meta refresh reloads it, at the view it shows: filter,
// state, order and page kept (the offset as applied), the default limit left out.
TEST(StatusPage, HtmlRefreshesItselfAtTheSameView) {
  const std::vector<NodeStatus> fleet = {Node("web-1", false, 95), Node("web 2", false, 30),
                                         Node("db-1", true, 1)};
  using State = StatusQuery::State;
  using Sort = StatusQuery::Sort;
  struct Case {
    StatusQuery query;
    std::string url;
  } cases[] = {
      {{}, "/"},
      {{.limit = StatusQuery::kDefaultLimit}, "/"},
      {{.node = "web 2&x", .state = State::kDown, .sort = Sort::kAge, .limit = 1, .offset = 1},
       "/?node=web%202%26x&amp;state=down&amp;sort=age&amp;limit=1&amp;offset=1"},
      {{.state = State::kUp, .offset = 7}, "/?state=up&amp;offset=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string page = RenderStatusHtml(Snapshot(fleet, c.query));
    EXPECT_EQ(Count(page, "http-equiv"), 1) << page;
    // A limit equal to the default adds nothing to the address, while an offset of 7 with a single
    // node up comes back as 1, the value after selection.
    const size_t at = page.find("<meta http-equiv=\"refresh\" content=\"30; url=" + c.url + "\">");
    EXPECT_NE(at, std::string::npos) << page.substr(0, page.find("<style>"));
    // The tag has to stand inside the head; a failed search returns npos, which fails this
    // comparison too.
    EXPECT_LT(at, page.find("</head>"));
  }
}

TEST(StatusPage, BoundsAndTheUsersHeldToThem) {
  StatusSnapshot s = Snapshot({Node("web-1", true, 1)});
  s.bounds.maxNodes = 20000;
  s.bounds.maxNodesPerUser = 1000;
  s.bounds.maxSeriesPerUser = 1000000;
  // Differs from the one node in the snapshot and from the users' sum of 1003, so the text can
  // only have come from this field.
  s.bounds.nodes = 1234;
  s.bounds.users = {{"", 3, 60, false, 2}, {"ops", 1000, 700000, true, 17}};
  const std::string page = RenderStatusHtml(s);
  EXPECT_NE(page.find("<p id=\"bounds\">1234 of at most 20000 nodes (--max-nodes). A user allowed "
                      "several or any node ids brings in at most 1000 (--max-nodes-per-user), of "
                      "at most 1000000 series together (--max-series-per-user)."),
            std::string::npos)
      << page;
  // The empty user name stands for clients without credentials and gets a phrase in the HTML,
  // while the JSON below keeps the empty string. An unbounded user is shown as limited to one node
  // id.
  EXPECT_NE(page.find("<tr><td><span class=\"muted\">without credentials</span></td>"
                      "<td class=\"n\">3</td><td class=\"n\">60</td><td>no: one node id</td>"
                      "<td class=\"n\">2</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td><bdi>ops</bdi></td><td class=\"n\">1000</td>"
                      "<td class=\"n\">700000</td><td>yes</td><td class=\"n\">17</td></tr>"),
            std::string::npos)
      << page;
  nlohmann::json j = nlohmann::json::parse(RenderStatusJson(s));
  EXPECT_EQ(j["max_nodes"], 20000);
  EXPECT_EQ(j["max_nodes_per_user"], 1000);
  EXPECT_EQ(j["max_series_per_user"], 1000000);
  EXPECT_EQ(j["users"], nlohmann::json::parse(R"([
      {"user":"","nodes":3,"series":60,"bounded":false,"refused":2},
      {"user":"ops","nodes":1000,"series":700000,"bounded":true,"refused":17}])"));
  // No user held to the bounds: the bounds alone.
  s.bounds.users.clear();
  EXPECT_EQ(RenderStatusHtml(s).find("id=\"users\""), std::string::npos);
}

TEST(StatusPage, JsonTwinHoldsTheSameFacts) {
  // The extra digits test rounding to milliseconds: the age becomes 95.123 and the last upload
  // 1700000000 - 95.123 = 1699999904.877.
  NodeStatus n = Node("web-1", false, 95.1234, 7, 120);
  n.user = "ops";
  n.refusals = {{"forbidden", 1}};
  NodeStatus skewed = Node("web-2", true, 1);
  skewed.clockSkewSeconds = -0.5;
  StatusSnapshot s = Snapshot({n, skewed}, {.json = true});
  StoreStatus store;
  store.name = "vm";
  store.queueBytes = 10;
  store.requests = {{"204", 3}};
  s.stores = {store};
  nlohmann::json j = nlohmann::json::parse(RenderStatusJson(s));
  EXPECT_EQ(j["gateway"], "gw-1");
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_EQ(j["now_seconds"], 1700000000);
  EXPECT_EQ(j["nodes_tracked"], 2);
  EXPECT_EQ(j["nodes_up"], 1);
  EXPECT_EQ(j["nodes_matched"], 2);
  EXPECT_EQ(j["offset"], 0);
  // Compares the entire object, so a key added to or dropped from the output fails here. Unset
  // values must appear as null instead of being left out; key order does not matter.
  EXPECT_EQ(j["nodes"][0], nlohmann::json::parse(R"({"node":"web-1","up":false,
      "last_upload_seconds":1699999904.877,"age_seconds":95.123,"interval_seconds":10,
      "clock_skew_seconds":null,"samples_missed":null,"uploads":7,"refusals":{"forbidden":1},"series":120,
      "user":"ops"})"));
  EXPECT_EQ(j["nodes"][1]["clock_skew_seconds"], -0.5);
  EXPECT_EQ(j["stores"][0], nlohmann::json::parse(R"({"name":"vm","queue_bytes":10,
      "queue_limit_bytes":null,"queue_samples":null,"lag_seconds":null,"last_error":"",
      "last_error_seconds":null,"requests":{"204":3},"dropped_samples":{},
      "queue_errors":{}})"));
  store.queueSamples = 42;
  store.lastError = "HTTP 503: busy";
  store.lastErrorMs = 1699999990250;
  // The list holds a copy of store, so the changes above reach the snapshot only through this
  // assignment.
  s.stores = {store};
  j = nlohmann::json::parse(RenderStatusJson(s));
  EXPECT_EQ(j["stores"][0]["queue_samples"], 42);
  EXPECT_EQ(j["stores"][0]["last_error"], "HTTP 503: busy");
  // Milliseconds become fractional seconds here, whereas the HTML time below is cut to the whole
  // second, 22:13:10.
  EXPECT_EQ(j["stores"][0]["last_error_seconds"], 1699999990.25);
  const std::string page = RenderStatusHtml(s);
  // Without a queue limit the cell gives the size alone, with no "of" part, followed by the sample
  // count; the unknown lag stays blank.
  EXPECT_NE(page.find("<td class=\"n\">10 B, 42 samples</td><td class=\"n\"></td>"
                      "<td class=\"wrap\"><time datetime=\"2023-11-14T22:13:10Z\">"
                      "2023-11-14 22:13:10</time>: <bdi>HTTP 503: busy</bdi></td>"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace gateway
