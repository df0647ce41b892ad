// sorvane-receiver: a small collection endpoint on a loopback address, for people trying the agent
// and for tests. It accepts only POST /sr/agent/v1/add with gzip JSON, keeps each envelope as one
// line of a JSON Lines file, prints a short summary of each sample, and answers with a reply that
// can be scripted.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base64.h"

namespace {

using Json = nlohmann::json;

// Besides routing, this constant is quoted in the 404 text and in the address line that main()
// prints, so a change here reaches clients and tests.
constexpr std::string_view kUploadPath = "/sr/agent/v1/add";
// 16 MiB. httplib enforces it on the incoming body, and handle() compares it with Content-Length
// to tell an oversized upload from broken gzip, since both end with the reader returning false.
constexpr size_t kMaxCompressed = 16u << 20;
constexpr size_t kMaxBody = 64u << 20;  // after decompression

// The defaults are what a script line gets for keys it leaves out, so the line {} means status
// 200, an empty body and no delay. loadReplies() repeats them; keep the two in step.
struct ScriptedReply {
  int status = 200;
  std::string body;
  int64_t delayMs = 0;
  size_t pad = 0;  // spaces appended to the body, to make large replies without large files
};

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string cert;
  std::string key;
  std::string authFile;
  std::string store;
  std::string requests;
  // Optional, because 0 is a real value: --sleep 0 replies {"sleep":0}, while leaving the option
  // out replies {}.
  std::optional<int64_t> sleep;
  // 0 means off; the command line takes only values from 1 up.
  int64_t dieAfter = 0;
  std::string repliesFile;
  bool exitAfterDie = false;
  int64_t lifetime = 600;
  bool quiet = false;
};

// The defaults quoted here are typed by hand and must follow those in Options.
const char* kUsage =
    "Usage: sorvane-receiver [options]\n"
    "  --listen ADDR       loopback address to listen on (default 127.0.0.1; ::1 for IPv6)\n"
    "  --port N            port; 0 picks a free one (default 0). The address is printed.\n"
    "  --cert FILE         serve HTTPS with this certificate (PEM) ...\n"
    "  --key FILE          ... and this private key (PEM)\n"
    "  --auth-file FILE    require basic authentication; FILE holds one line user:password\n"
    "  --store FILE        append each envelope as one line of this JSON Lines file\n"
    "  --requests FILE     append one JSON line per request (method, path, headers that matter,\n"
    "                      client port)\n"
    "  --sleep N           reply {\"sleep\":N}\n"
    "  --die-after N       reply {\"die\":\"please\"} from the N-th upload on\n"
    "  --replies FILE      scripted replies, one JSON object per line and per upload:\n"
    "                      {\"status\":200,\"body\":\"...\",\"delay_ms\":0,\"pad\":0}; later\n"
    "                      uploads get the --sleep/--die-after reply\n"
    "  --exit-after-die    stop once a die reply has been sent\n"
    "  --lifetime SECONDS  stop after this long (default 600)\n"
    "  --quiet             no sample summaries\n";

// Takes the whole text or nothing: "12" gives 12, "12x" fails because stoll stops after two of
// three characters. *out is written only on success, and range checks are left to the caller.
bool parseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  try {
    size_t used = 0;
    long long v = std::stoll(std::string(s), &used, 10);
    if (used != s.size()) return false;
    *out = v;
    // stoll throws both for text without digits and for a number too large for long long; either
    // way the caller just sees false.
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Only numeric addresses parse here, so a name such as "localhost" is refused.
bool isLoopback(const std::string& addr) {
  in_addr a4{};
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// All or nothing: the first bad line ends the load, and *why names the file and line. The order of
// the lines is kept, because replyFor() picks a reply by its position.
std::optional<std::vector<ScriptedReply>> loadReplies(const std::string& path, std::string* why) {
  std::optional<std::string> text = readFile(path);
  if (!text) {
    *why = "cannot read " + path;
    return std::nullopt;
  }
  std::vector<ScriptedReply> replies;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    // The last line may lack its newline. It then ends at the end of the text, and pos moves past
    // the end, which stops the loop.
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(pos, nl - pos);
    pos = nl + 1;
    // Counted before blank and comment lines are skipped, so the number in a message matches what
    // an editor shows.
    ++lineNo;
    // The blank test comes first, so line[0] is read only when there is a character. A skipped
    // line does not use up an upload; "#" counts as a comment mark only in the first column.
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
    // With false as the third argument, bad JSON gives a discarded value instead of an exception.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      *why = fmt::format("{}:{}: not a JSON object", path, lineNo);
      return std::nullopt;
    }
    ScriptedReply r;
    // value() throws when a key is present with the wrong type, such as "status":"200". The pad
    // range error is thrown into the same handler to share its message.
    try {
      r.status = j.value("status", 200);
      r.body = j.value("body", std::string());
      r.delayMs = j.value("delay_ms", int64_t{0});
      int64_t pad = j.value("pad", int64_t{0});
      // The shift binds tighter than the comparison, so the limit is 67108864. The check must
      // precede the cast to size_t, which would turn a negative pad into a huge one.
      if (pad < 0 || pad > int64_t{64} << 20) throw std::out_of_range("pad");
      r.pad = static_cast<size_t>(pad);
    } catch (const std::exception&) {
      *why = fmt::format(
          "{}:{}: status, delay_ms and pad are numbers (pad up to 64 MiB), body is a "
          "string",
          path, lineNo);
      return std::nullopt;
    }
    // The longest delay is 600000 ms, ten minutes.
    if (r.status < 100 || r.status > 999 || r.delayMs < 0 || r.delayMs > 600000) {
      *why = fmt::format("{}:{}: bad status or delay", path, lineNo);
      return std::nullopt;
    }
    replies.push_back(std::move(r));
  }
  return replies;
}

// Compares without an early exit, so a wrong password takes as long as a nearly right one.
bool sameSecret(std::string_view a, std::string_view b) {
  // Seeding with the length difference keeps "ab" and "abc" unequal although the loop over the
  // shorter one finds no differing byte.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    // OR only ever sets bits, so one mismatch survives to the end. The loop length follows a,
    // which is the client's text, and positions past the end of b compare with 0.
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// Text from the network made safe for a terminal: control bytes become "?".
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would test as below 0x20; the cast
    // keeps UTF-8 text intact.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// Statuses without their own case still get a phrase: 503 gives "Server Error", 418 gives "Error".
std::string_view reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return status >= 500 ? "Server Error" : "Error";
  }
}

// Anything but a non-negative integer reads as 0, including a missing key or an obj that is not an
// object. summary() can thus walk a payload whose inner fields nobody has validated, but it cannot
// tell absent from 0.
uint64_t u64(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // This test must come first: is_number_integer() is also true for unsigned values, and those
  // above the int64_t maximum would turn negative in the branch below.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

// The string counterpart of u64(): a missing key or another type gives an empty string.
std::string text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a pointer into payload, valid only as long as payload is. JSON null counts as absent, so
// callers skip such a section.
const Json* section(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return nullptr;
  return &*it;
}

// 1023 prints as "1023 B" and 1536 as "1.5 KiB". Division stops at the last unit, so larger
// amounts show as a big number of PiB.
std::string bytes(uint64_t n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
}

std::string utcTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit in tm; the raw number is shown then. Its
  // caller-owned buffer also matters because requests can be handled on several threads.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// A few lines a person can read at a glance; only the sections that arrived are mentioned.
std::string summary(uint64_t n, const Json& envelope) {
  // On a const Json, operator[] requires the key to exist. handle() has checked "payload" before
  // it calls this.
  const Json& p = envelope["payload"];
  std::string out = fmt::format("upload {} from node \"{}\": sample of {}, uptime {} s, {}\n", n,
                                printable(text(envelope, "node")),
                                utcTime(static_cast<int64_t>(u64(p, "when"))), u64(p, "uptime"),
                                u64(p, "duration") == 0
                                    ? std::string("first sample")
                                    : fmt::format("{} ms after the previous", u64(p, "duration")));
  uint64_t durationMs = u64(p, "duration");
  uint64_t ticks = u64(p, "ticks");
  if (const Json* cpu = section(p, "cpu")) {
    // The reference keeps the temporary alive to the end of the block. Without "combined" it is a
    // null value, for which u64() gives 0.
    const Json& c = cpu->contains("combined") ? (*cpu)["combined"] : Json();
    uint64_t busy = u64(c, "user") + u64(c, "system") + u64(c, "wait");
    uint64_t count = u64(*cpu, "cpu_count");
    double load = cpu->contains("load_avg") && (*cpu)["load_avg"].is_number()
                      ? (*cpu)["load_avg"].get<double>()
                      : 0;
    std::string use = "use n/a";
    // Each of the three is a factor of the divisor below, so a zero in any of them leaves "use
    // n/a".
    if (durationMs > 0 && ticks > 0 && count > 0) {
      // The ticks all processors could have spent in the interval: 100 ticks per second, 4
      // processors and 60000 ms give 24000. With 6000 busy ticks the result is 25.0%.
      double available = static_cast<double>(ticks) * static_cast<double>(count) *
                         static_cast<double>(durationMs) / 1000.0;
      use = fmt::format("{:.1f}% busy", 100.0 * static_cast<double>(busy) / available);
    }
    out += fmt::format("  cpu: {} processors, {}, load {}\n", count, use, load);
  }
  if (const Json* mem = section(p, "memory")) {
    out += fmt::format("  memory: used {}, free {}, cache {}, buffers {}; swap used {}, free {}\n",
                       bytes(u64(*mem, "real_used")), bytes(u64(*mem, "real_free")),
                       bytes(u64(*mem, "real_cache")), bytes(u64(*mem, "real_buffers")),
                       bytes(u64(*mem, "swap_used")), bytes(u64(*mem, "swap_free")));
  }
  if (const Json* procs = section(p, "processes"); procs != nullptr && procs->is_array()) {
    // Pointers are sorted instead of the objects, which leaves the envelope untouched and copies
    // no JSON.
    std::vector<const Json*> groups;
    for (const Json& g : *procs) {
      if (g.is_object()) groups.push_back(&g);
    }
    // Highest cpu first, then highest rss. Groups equal in both keep the order they had in the
    // payload.
    std::stable_sort(groups.begin(), groups.end(), [](const Json* a, const Json* b) {
      if (u64(*a, "cpu") != u64(*b, "cpu")) return u64(*a, "cpu") > u64(*b, "cpu");
      return u64(*a, "rss") > u64(*b, "rss");
    });
    out += fmt::format("  processes: {} groups", groups.size());
    for (size_t i = 0; i < groups.size() && i < 5; ++i) {
      const Json& g = *groups[i];
      out += fmt::format("{} {}/{} x{} cpu {} rss {}", i == 0 ? "; top:" : ",",
                         printable(text(g, "name")), printable(text(g, "user")), u64(g, "count"),
                         u64(g, "cpu"), bytes(u64(g, "rss")));
    }
    out += "\n";
  }
  if (const Json* ports = section(p, "ports"); ports != nullptr && ports->is_object()) {
    auto listen = ports->find("listen");
    // A missing or non-array "listen" gives 0, so the loop below never dereferences the end
    // iterator.
    size_t total = listen != ports->end() && listen->is_array() ? listen->size() : 0;
    out += fmt::format("  listening: {} sockets", total);
    for (size_t i = 0; i < total && i < 8; ++i) {
      const Json& l = (*listen)[i];
      std::string addr = text(l, "addr");
      // Brackets keep an IPv6 address apart from its port: ::1 with port 80 prints as [::1]:80.
      if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
      out += fmt::format("{} {} {}:{} {}/{}", i == 0 ? ";" : ",", printable(text(l, "type")),
                         printable(addr), u64(l, "port"), printable(text(l, "name")),
                         printable(text(l, "user")));
    }
    out += "\n";
  }
  std::string apps;
  // The substr(4) below drops "app_", so app_nginx prints as "nginx". A section without a version
  // is still named.
  for (const char* key : {"app_apache", "app_nginx", "app_mysql", "app_pgsql"}) {
    if (const Json* a = section(p, key)) {
      apps +=
          fmt::format(" {} {}", std::string_view(key).substr(4), printable(text(*a, "version")));
    }
  }
  if (!apps.empty()) out += "  applications:" + apps + "\n";
  return out;
}

// Checks, stores and answers uploads. Call OpenFiles(), then Install(), then start the server and
// block in WaitForEnd(). The installed handlers capture this, so the object must outlive the
// serving thread. Requests may run in parallel: one mutex covers the files and the upload counter,
// another the terminal, a third the end signal.
class Receiver {
 public:
  Receiver(Options options, std::vector<ScriptedReply> replies, std::string credentials)
      : opt_(std::move(options)),
        replies_(std::move(replies)),
        credentials_(std::move(credentials)) {}

  // Append mode keeps the records of earlier runs. A stream whose option is empty stays closed,
  // and the is_open() checks later take that as switched off.
  bool OpenFiles(std::string* why) {
    if (!opt_.store.empty()) {
      store_.open(opt_.store, std::ios::binary | std::ios::app);
      if (!store_) {
        *why = "cannot open " + opt_.store;
        return false;
      }
    }
    if (!opt_.requests.empty()) {
      requests_.open(opt_.requests, std::ios::binary | std::ios::app);
      if (!requests_) {
        *why = "cannot open " + opt_.requests;
        return false;
      }
    }
    return true;
  }

  // Methods that can carry a body use the reader form, which hands control to handle() before the
  // body is read, so headers can be refused first. The catch-all patterns send every path through
  // this class's own replies and request log.
  void Install(httplib::Server& svr) {
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { reject(req, res); };
    auto withReader = [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { handle(req, res, reader); };
    svr.Get(".*", plain);
    svr.Options(".*", plain);
    svr.Post(".*", withReader);
    svr.Put(".*", withReader);
    svr.Patch(".*", withReader);
    svr.Delete(".*", withReader);
    svr.set_payload_max_length(kMaxCompressed);
    // Errors the library answers itself (a body over the limit, an unknown method) get a reason.
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // httplib calls this for statuses from 400 up, scripted ones included: a scripted 503 with
      // an empty body goes out with a text. Bodies set by fail() are left alone.
      if (res.body.empty()) {
        res.set_content(fmt::format("{} {}\n", res.status, reason(res.status)), "text/plain");
      }
    });
    svr.set_logger([this](const httplib::Request&, const httplib::Response& res) {
      // The logger runs after the response has been written, so stopping on this signal does not
      // cut off the die reply. The header carries the mark here from handle().
      if (res.get_header_value("X-Sorvane-Die") == "1") {
        // Setting the flag under the lock closes the gap between the waiter's test and its sleep,
        // in which a notification would be lost.
        std::lock_guard<std::mutex> lock(mu_);
        dieSent_ = true;
        cv_.notify_all();
      }
    });
  }

  // Waits until the lifetime ends or, with --exit-after-die, a die reply has gone out.
  void WaitForEnd() {
    std::unique_lock<std::mutex> lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.lifetime);
    // The predicate absorbs spurious wakeups and sees a die reply sent before the wait began.
    // Without --exit-after-die it stays false, and only the deadline ends the wait.
    cv_.wait_until(lock, deadline, [this] { return opt_.exitAfterDie && dieSent_; });
  }

 private:
  // One lock for the whole text keeps multi-line summaries of parallel requests from mixing.
  void say(const std::string& s) {
    std::lock_guard<std::mutex> lock(outMu_);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  }

  void logRequest(const httplib::Request& req, int status, const std::string& authKind,
                  const std::string& authUser, size_t bodyBytes) {
    if (!requests_.is_open()) return;
    // Never the Authorization value itself: only its kind and the user name.
    Json j = {{"method", req.method},
              {"path", req.path},
              {"status", status},
              {"content_type", req.get_header_value("Content-Type")},
              {"content_encoding", req.get_header_value("Content-Encoding")},
              {"content_length", req.get_header_value("Content-Length")},
              {"transfer_encoding", req.get_header_value("Transfer-Encoding")},
              {"expect", req.get_header_value("Expect")},
              {"user_agent", req.get_header_value("User-Agent")},
              {"authorization", authKind},
              {"auth_user", authUser},
              {"body_bytes", bodyBytes},
              {"remote_port", req.remote_port}};
    std::lock_guard<std::mutex> lock(fileMu_);
    // Headers and user names may hold invalid UTF-8, on which a default dump() throws; replace
    // substitutes those bytes. The -1 indent keeps the record on one line.
    requests_ << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    requests_.flush();
  }

  // Sets the reply and prints the rejection, but writes no request record; callers follow it with
  // logRequest().
  void fail(const httplib::Request& req, httplib::Response& res, int status, const std::string& why,
            bool bodyUnread) {
    res.status = status;
    res.set_content(fmt::format("{} {}: {}\n", status, reason(status), why), "text/plain");
    // An unread request body would be taken for the next request on this connection.
    if (bodyUnread) res.set_header("Connection", "close");
    say(fmt::format("rejected {} {}: {} {}\n", printable(req.method), printable(req.path), status,
                    why));
  }

  // The path is judged before the method: GET on another path is 404, GET on the upload path is
  // 405.
  void reject(const httplib::Request& req, httplib::Response& res) {
    if (req.path != kUploadPath) {
      fail(req, res, 404, fmt::format("only {} is served here", kUploadPath), false);
    } else {
      res.set_header("Allow", "POST");
      fail(req, res, 405, "only POST is accepted here", false);
    }
    logRequest(req, res.status, "", "", 0);
  }

  // Checks run from cheap to costly: path, credentials, headers, body, JSON. Only an upload that
  // passes them all is numbered and stored, so a rejected one does not consume a scripted reply.
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader) {
    if (req.method != "POST" || req.path != kUploadPath) {
      reject(req, res);
      // reject() assumes there is no body, which holds for its direct callers but not here, so the
      // connection has to be closed separately.
      res.set_header("Connection", "close");
      return;
    }
    std::string authKind = "none";
    std::string authUser;
    std::string header = req.get_header_value("Authorization");
    std::optional<std::string> decoded;
    if (!header.empty()) {
      authKind = "other";
      // The scheme name matches in any case, and the size test demands something after the blank.
      // If the rest is not Base64, the kind stays "other" and decoded stays empty.
      if (header.size() > 6 && strncasecmp(header.c_str(), "Basic ", 6) == 0) {
        decoded = common::Base64Decode(std::string_view(header).substr(6));
        if (decoded) {
          authKind = "basic";
          // The cut is at the first colon, so a password may contain colons: "ann:a:b" gives the
          // user "ann".
          authUser = decoded->substr(0, decoded->find(':'));
        }
      }
    }
    // Without configured credentials every request passes, yet the kind and user are still
    // recorded. decoded is tested before it is dereferenced.
    if (!credentials_.empty() && !(decoded && sameSecret(*decoded, credentials_))) {
      res.set_header("WWW-Authenticate", "Basic realm=\"sorvane-receiver\"");
      fail(req, res, 401,
           decoded ? "wrong user name or password" : "basic authentication is required", true);
      logRequest(req, 401, authKind, authUser, 0);
      return;
    }
    std::string type = req.get_header_value("Content-Type");
    // Drops parameters, so "application/json; charset=utf-8" compares as "application/json".
    type = type.substr(0, type.find(';'));
    if (type != "application/json") {
      fail(req, res, 400, "Content-Type must be application/json", true);
      logRequest(req, 400, authKind, authUser, 0);
      return;
    }
    if (req.get_header_value("Content-Encoding") != "gzip") {
      fail(req, res, 400, "the body must be gzip-compressed (Content-Encoding: gzip)", true);
      logRequest(req, 400, authKind, authUser, 0);
      return;
    }
    // The library inflates the body as it arrives; the bound applies to the inflated bytes.
    std::string body;
    bool tooLarge = false;
    // Returning false aborts the transfer and makes reader() return false as well; tooLarge
    // records that the cause was the size.
    bool read = reader([&](const char* data, size_t len) {
      if (body.size() + len > kMaxBody) {
        tooLarge = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    if (!read || tooLarge) {
      // The most certain cause is tested first. Next comes the compressed limit, known from the
      // library's 413 or the declared length; a read that failed for neither reason is reported as
      // bad gzip.
      if (tooLarge) {
        fail(req, res, 413, fmt::format("the inflated body is larger than {} bytes", kMaxBody),
             true);
      } else if (res.status == 413 ||
                 req.get_header_value<uint64_t>("Content-Length") > kMaxCompressed) {
        fail(req, res, 413, fmt::format("the body is larger than {} bytes", kMaxCompressed), true);
      } else {
        fail(req, res, 400, "the body is not valid gzip", true);
      }
      // Takes the status from res because the branches above differ; the size is what had been
      // inflated before the read stopped.
      logRequest(req, res.status, authKind, authUser, body.size());
      return;
    }
    Json envelope = Json::parse(body, nullptr, false);
    std::string problem;
    // The order matters: each test relies on the ones before it, and contains() guards operator[],
    // which would insert a missing key into this non-const object.
    if (envelope.is_discarded()) {
      problem = "the body is not JSON";
    } else if (!envelope.is_object()) {
      problem = "the body is not a JSON object";
    } else if (!envelope.contains("version") || !envelope["version"].is_number_integer()) {
      problem = "\"version\" is missing or not an integer";
    } else if (!envelope.contains("node") || !envelope["node"].is_string()) {
      problem = "\"node\" is missing or not a string";
    } else if (!envelope.contains("payload") || !envelope["payload"].is_object()) {
      problem = "\"payload\" is missing or not an object";
    }
    if (!problem.empty()) {
      // The body has been read in full by now, so the connection can stay open.
      fail(req, res, 400, problem, false);
      logRequest(req, 400, authKind, authUser, body.size());
      return;
    }

    uint64_t n = 0;
    {
      // Numbering and storing share one lock, so lines land in the store in upload order. The
      // block must end before logRequest(), which takes the same non-recursive mutex and would
      // deadlock.
      std::lock_guard<std::mutex> lock(fileMu_);
      n = ++uploads_;
      if (store_.is_open()) {
        // A trailing newline alone does not force re-encoding: it is trimmed first, and only a
        // line break inside the JSON, as in indented text, leads to dump().
        std::string line = body;
        while (!line.empty() && std::strchr(" \t\r\n", line.back()) != nullptr) line.pop_back();
        // Keep the bytes as sent when they already form one line; re-encode only otherwise.
        if (line.find_first_of("\r\n") != std::string::npos) line = envelope.dump();
        store_ << line << '\n';
        store_.flush();
      }
    }
    // 200 here means accepted; a scripted status is applied only further down.
    logRequest(req, 200, authKind, authUser, body.size());

    ScriptedReply reply = replyFor(n);
    std::string replyBody = reply.body;
    // Spaces after a JSON value are ignored by parsers, so a padded {} still reads as {}. The
    // summary shows reply.body, without the padding.
    replyBody.append(reply.pad, ' ');
    if (!opt_.quiet) {
      std::string shown =
          printable(reply.body.size() > 80 ? reply.body.substr(0, 80) + "..." : reply.body);
      say(summary(n, envelope) +
          fmt::format("  reply: {} {}{}{}\n", reply.status, shown.empty() ? "(empty body)" : shown,
                      reply.pad > 0 ? fmt::format(" + {} spaces", reply.pad) : "",
                      reply.delayMs > 0 ? fmt::format(" after {} ms", reply.delayMs) : ""));
    }
    // No lock is held while sleeping, so other requests proceed. The upload is already stored and
    // logged while its client waits.
    if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    res.status = reply.status;
    res.set_content(replyBody, "application/json");
    // Judged by the body actually sent, so a scripted die reply counts just like one from
    // --die-after.
    if (isDie(replyBody)) res.set_header("X-Sorvane-Die", "1");
  }

  static bool isDie(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    // A body that is not JSON parses to a discarded value, for which is_object() is false.
    return j.is_object() && j.contains("die") && j["die"] == "please";
  }

  // Script lines come first, then the options. With two script lines, --die-after 4 and --sleep
  // 60, uploads 1 and 2 follow the script, 3 gets the sleep reply and 4 onward get die. n starts
  // at 1 and counts scripted uploads too.
  ScriptedReply replyFor(uint64_t n) {
    if (n <= replies_.size()) return replies_[n - 1];
    ScriptedReply r;
    if (opt_.dieAfter > 0 && n >= static_cast<uint64_t>(opt_.dieAfter)) {
      r.body = R"({"die":"please"})";
    } else if (opt_.sleep) {
      // Doubled braces are fmt's escape for literal ones: 60 gives {"sleep":60}.
      r.body = fmt::format(R"({{"sleep":{}}})", *opt_.sleep);
    } else {
      r.body = "{}";
    }
    return r;
  }

  // This and the next two members do not change after construction, so handlers read them without
  // a lock.
  Options opt_;
  std::vector<ScriptedReply> replies_;
  std::string credentials_;  // "user:password", empty when none is required
  // Guards dieSent_ and pairs with cv_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool dieSent_ = false;
  std::mutex outMu_;
  // Guards store_, requests_ and uploads_ once the server runs.
  std::mutex fileMu_;
  std::ofstream store_;
  std::ofstream requests_;
  uint64_t uploads_ = 0;
};

// Exit status 2 marks a bad command line or input file; main() returns 1 when setting up the
// server or its output files fails.
int usageError(const std::string& why) {
  std::fprintf(stderr, "sorvane-receiver: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Advances i past the value, so the loop does not read it as an option. Whatever follows is
    // taken, even text that starts with dashes.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    auto number = [&](int64_t* out) {
      std::string v;
      return value(&v) && parseInt(v, out);
    };
    int64_t n = 0;
    bool ok = true;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      ok = value(&opt.listen);
    } else if (a == "--port") {
      ok = number(&n) && n >= 0 && n <= 65535;
      // The cast also runs for a rejected number, but the ok test at the end of the loop body
      // returns before the port is used.
      opt.port = static_cast<int>(n);
    } else if (a == "--cert") {
      ok = value(&opt.cert);
    } else if (a == "--key") {
      ok = value(&opt.key);
    } else if (a == "--auth-file") {
      ok = value(&opt.authFile);
    } else if (a == "--store") {
      ok = value(&opt.store);
    } else if (a == "--requests") {
      ok = value(&opt.requests);
    } else if (a == "--sleep") {
      ok = number(&n);
      opt.sleep = n;
    } else if (a == "--die-after") {
      ok = number(&opt.dieAfter) && opt.dieAfter >= 1;
    } else if (a == "--replies") {
      ok = value(&opt.repliesFile);
    } else if (a == "--exit-after-die") {
      opt.exitAfterDie = true;
    } else if (a == "--lifetime") {
      ok = number(&opt.lifetime) && opt.lifetime >= 1;
    } else if (a == "--quiet") {
      opt.quiet = true;
    } else {
      return usageError("unknown option " + a);
    }
    if (!ok) return usageError("missing or bad value for " + a);
  }
  // Tested after the loop, so the order of the options does not matter.
  if (!isLoopback(opt.listen))
    return usageError("--listen takes a loopback address (127.0.0.1 or ::1)");
  if (opt.cert.empty() != opt.key.empty()) return usageError("--cert and --key go together");

  std::vector<ScriptedReply> replies;
  if (!opt.repliesFile.empty()) {
    std::string why;
    auto loaded = loadReplies(opt.repliesFile, &why);
    if (!loaded) return usageError(why);
    replies = std::move(*loaded);
  }
  std::string credentials;
  if (!opt.authFile.empty()) {
    std::optional<std::string> text = readFile(opt.authFile);
    if (!text) return usageError("cannot read " + opt.authFile);
    // Only the first line counts. A line ending left in place would become part of the password,
    // and no client would match it.
    credentials = text->substr(0, text->find_first_of("\r\n"));
    if (credentials.find(':') == std::string::npos) {
      return usageError("the auth file must hold one line user:password");
    }
  }

  std::unique_ptr<httplib::Server> svr;
  if (!opt.cert.empty()) {
    svr = std::make_unique<httplib::SSLServer>(opt.cert.c_str(), opt.key.c_str());
  } else {
    svr = std::make_unique<httplib::Server>();
  }
  // Checked before anything is bound, because an SSLServer that could not load its certificate or
  // key is only reported here.
  if (!svr->is_valid()) {
    std::fprintf(stderr, "sorvane-receiver: cannot set up TLS with %s and %s\n", opt.cert.c_str(),
                 opt.key.c_str());
    return 1;
  }
  Receiver receiver(opt, std::move(replies), std::move(credentials));
  std::string why;
  if (!receiver.OpenFiles(&why)) {
    std::fprintf(stderr, "sorvane-receiver: %s\n", why.c_str());
    return 1;
  }
  receiver.Install(*svr);
  svr->set_keep_alive_timeout(2);
  int port = opt.port;
  // Binding is separate from serving so that a port chosen by the system is known in time to be
  // printed.
  if (port == 0) {
    port = svr->bind_to_any_port(opt.listen);
    if (port <= 0) {
      std::fprintf(stderr, "sorvane-receiver: cannot listen on %s\n", opt.listen.c_str());
      return 1;
    }
  } else if (!svr->bind_to_port(opt.listen, port)) {
    std::fprintf(stderr, "sorvane-receiver: cannot listen on %s port %d\n", opt.listen.c_str(),
                 port);
    return 1;
  }
  std::string host =
      opt.listen.find(':') != std::string::npos ? "[" + opt.listen + "]" : opt.listen;
  std::printf("sorvane-receiver listening on %s://%s:%d%s\n", opt.cert.empty() ? "http" : "https",
              host.c_str(), port, std::string(kUploadPath).c_str());
  // Output to a pipe is buffered, so without the flush a program waiting for the address would not
  // see it yet.
  std::fflush(stdout);

  // listen_after_bind() blocks until stop(), so it gets its own thread while this one waits for
  // the end.
  std::thread server([&] { svr->listen_after_bind(); });
  receiver.WaitForEnd();
  svr->stop();
  // The handlers use receiver and svr, so the thread must finish before either is destroyed;
  // destroying an unjoined std::thread would also terminate the program.
  server.join();
  return 0;
}
