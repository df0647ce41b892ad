#include "agent/agent_main.h"

#include <fmt/format.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/data/collectors.h"
#include "agent/utils/util_data.h"
#include "agent/utils/util_procfs.h"
#include "common/message.h"

namespace agent {
namespace {

enum class Kind { kText, kInt, kBool };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view usage;
};

constexpr OptionSpec kOptions[] = {
    {"s", Kind::kText, "Server address"},
    {"p", Kind::kInt, "Server port"},
    {"d", Kind::kInt, "Duration of sleep between data points"},
    {"i", Kind::kBool, "Do not use tls (https) for connecting to server"},
    {"f", Kind::kText, "The config file to use"},
};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Decimal with an optional sign. Leading zeros stay decimal: "0443" is 443, not an octal number.
bool parseInt64(std::string_view s, int64_t* out, std::string* why) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    *why = "not an integer";
    return false;
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    *why = "out of the signed 64-bit range";
    return false;
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    *why = "not an integer";
    return false;
  }
  *out = v;
  return true;
}

bool parseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

ParsedFlags fail(std::string diagnosis) {
  ParsedFlags r;
  r.outcome = ParsedFlags::Outcome::kError;
  r.diagnosis = std::move(diagnosis);
  return r;
}

bool allowedInHost(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Unreserved marks and sub-delimiters of a registered name, plus ":" for the port and the
  // brackets of an IPv6 literal.
  return std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string escapeHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (allowedInHost(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool carriesPort(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view tail = host.substr(colon + 1);
  return !tail.empty() && tail.find_first_not_of("0123456789") == std::string_view::npos;
}

// Compares a reply key with a lower-case ASCII field name under simple Unicode case folding: the
// long s (U+017F) folds to "s" and the Kelvin sign (U+212A) to "k", as letter case demands.
bool keyMatches(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      if (want != 's') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      if (want != 'k') return false;
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

using Json = nlohmann::json;

// Sees the reply's members in document order; any value of the wrong type for "die" or "sleep"
// stops the parse, which rejects the whole reply.
class ReplySax : public nlohmann::json_sax<Json> {
 public:
  Response response;

  bool null() override { return scalar(Type::kNull); }
  bool boolean(bool) override { return scalar(Type::kOther); }
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && pending_ == Field::kSleep) {
      response.Sleep = v;
      pending_ = Field::kNone;
      return true;
    }
    return scalar(Type::kOther);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && pending_ == Field::kSleep) {
      if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) return false;
      response.Sleep = static_cast<int64_t>(v);
      pending_ = Field::kNone;
      return true;
    }
    return scalar(Type::kOther);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Type::kOther); }
  bool string(string_t& s) override {
    if (depth_ == 1 && pending_ == Field::kDie) {
      response.Die = s;
      pending_ = Field::kNone;
      return true;
    }
    return scalar(Type::kOther);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      pending_ = keyMatches(k, "die")     ? Field::kDie
                 : keyMatches(k, "sleep") ? Field::kSleep
                                          : Field::kNone;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { kNone, kDie, kSleep };
  enum class Type { kNull, kOther };

  // A scalar at the top level (the reply must be an object) or of the wrong type for its field.
  bool scalar(Type type) {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      bool ok = pending_ == Field::kNone || type == Type::kNull;
      pending_ = Field::kNone;
      return ok;
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1 && pending_ != Field::kNone) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Field pending_ = Field::kNone;
};

uint64_t clockTicks() {
  errno = 0;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks < 1) {
    std::string why = ticks == -1 && errno != 0 ? std::strerror(errno) : "<nil>";
    common::Printf("Cannot get ticks value: {}, assuming 100Hz\n", why);
    return 100;
  }
  return static_cast<uint64_t>(ticks);
}

uint64_t readUptime(const utils::HostFs& fs) {
  common::Result<utils::ProcFSFile> f = utils::ReadProcFSFile("uptime", fs);
  if (f.error) return 0;
  return ParseUptime(f.value.GetAsString());
}

void sleepSeconds(int64_t seconds) {
  if (seconds <= 0) return;
  timespec left{static_cast<time_t>(seconds), 0};
  while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

void collect(HttpClient& client, const common::Config& config, common::Data& data) {
  // Errors are ignored: a section that cannot be read is left as its collector left it.
  data::GetDataMemory(data);
  data::GetDataCPU(data);
  data::GetDataNetwork(data);
  data::GetDataDisks(data);
  data::GetDataProcessesPorts(data);
  data::GetDataSysInfo(data);
  data::GetDataAppNginx(client, config, data);
  data::GetDataAppApache(client, config, data);
  data::GetDataAppMysql(client, config, data);
  data::GetDataAppPgsql(client, config, data);
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags result;
  Flags& flags = result.flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad option syntax: {}", arg));
    }
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = ParsedFlags::Outcome::kHelp;
        return result;
      }
      return fail(fmt::format("unknown option: -{}", name));
    }
    if (option->kind == Kind::kBool) {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        return fail(fmt::format("invalid value \"{}\" for option -{}: not a boolean", value, name));
      }
      flags.insecure = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("option needs a value: -{}", name));
      value = args[++i];
    }
    if (option->kind == Kind::kText) {
      (name == "s" ? flags.server : flags.configFileName) = std::string(value);
      continue;
    }
    int64_t n = 0;
    std::string why;
    if (!parseInt64(value, &n, &why)) {
      return fail(fmt::format("invalid value \"{}\" for option -{}: {}", value, name, why));
    }
    (name == "p" ? flags.port : flags.sleep) = n;
  }
  return result;
}

std::string Usage(std::string_view program) {
  const Flags defaults;
  std::string out = fmt::format("Usage: {} [options]\n", program);
  for (const OptionSpec& o : kOptions) {
    std::string form = fmt::format("-{}", o.name);
    std::string def;
    switch (o.kind) {
      case Kind::kText:
        form += " text";
        if (o.name == "f") def = fmt::format(" (default \"{}\")", defaults.configFileName);
        break;
      case Kind::kInt:
        form += " integer";
        def = fmt::format(" (default {})", o.name == "p" ? defaults.port : defaults.sleep);
        break;
      case Kind::kBool:
        form += "[=true|false]";
        break;
    }
    out += fmt::format("  {:<18} {}{}\n", form, o.usage, def);
  }
  out += "Options take one or two dashes; a value follows as the next argument or after \"=\".\n";
  return out;
}

std::string Flags::makeServerUrl(std::string_view confServerAddr) const {
  std::string host(server.empty() ? confServerAddr : std::string_view(server));
  if (!carriesPort(host) && (insecure || port != DEFAULT_PORT)) {
    host += ':';
    host += std::to_string(port);
  }
  return fmt::format("{}://{}", insecure ? "http" : "https", escapeHost(host));
}

std::optional<Response> DecodeResponse(std::string_view body) {
  // The parser skips a leading byte-order mark, which is not JSON: such a reply is refused like
  // any other text that is not JSON, or a BOM'd end request would stop the agent.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ReplySax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(sax.response);
}

GzipWriter::GzipWriter() {
  ready_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  header_.text = 0;
  header_.time = 0;
  header_.xflags = 0;
  header_.os = 255;
  header_.extra = Z_NULL;
  header_.name = Z_NULL;
  header_.comment = Z_NULL;
  header_.hcrc = 0;
}

GzipWriter::~GzipWriter() {
  if (ready_) deflateEnd(&zs_);
}

std::string GzipWriter::Compress(std::string_view text) {
  std::string out;
  if (!ready_) return out;
  if (used_) deflateReset(&zs_);
  used_ = true;
  // zlib keeps a pointer to the header and forgets it on reset, so it is set again every time.
  deflateSetHeader(&zs_, &header_);

  constexpr size_t kChunk = 16 * 1024;
  constexpr size_t kMaxIn = 1u << 30;  // avail_in is 32 bits wide
  auto pump = [&](int flush) {
    for (;;) {
      size_t had = out.size();
      out.resize(had + kChunk);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      zs_.avail_out = static_cast<uInt>(kChunk);
      int rc = deflate(&zs_, flush);
      out.resize(had + kChunk - zs_.avail_out);
      if (flush == Z_FINISH) {
        if (rc != Z_OK) return;  // Z_STREAM_END, or an error that more room will not cure
      } else if (rc != Z_OK || zs_.avail_out != 0) {
        return;
      }
    }
  };
  do {
    size_t n = std::min(text.size(), kMaxIn);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs_.avail_in = static_cast<uInt>(n);
    text.remove_prefix(n);
    pump(text.empty() ? Z_SYNC_FLUSH : Z_NO_FLUSH);
  } while (!text.empty());
  zs_.next_in = Z_NULL;
  zs_.avail_in = 0;
  pump(Z_FINISH);
  return out;
}

GzipWriterPool::Lease::~Lease() {
  if (pool_ != nullptr && writer_ != nullptr) pool_->put(std::move(writer_));
}

GzipWriterPool::Lease GzipWriterPool::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!idle_.empty()) {
    std::unique_ptr<GzipWriter> w = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(w));
  }
  ++built_;
  return Lease(this, std::make_unique<GzipWriter>());
}

void GzipWriterPool::put(std::unique_ptr<GzipWriter> writer) {
  constexpr size_t kMaxIdle = 4;
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(writer));
}

size_t GzipWriterPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

size_t GzipWriterPool::Built() const {
  std::lock_guard<std::mutex> lock(mu_);
  return built_;
}

GzipWriterPool& gzipWriterPool() {
  static GzipWriterPool pool;
  return pool;
}

SendResult sendDataToServer(HttpClient& client, std::string serverUrl, const common::Config& config,
                            const common::Data& data) {
  SendResult result;
  std::string node = config.Get("node_id");
  if (node.empty()) {
    result.error = common::Error("need node_id in config file");
    return result;
  }
  common::PostData post;
  post.Node = node;
  post.Payload = &data;
  common::Result<std::string> json = common::EncodePostData(post);
  if (json.error) {
    result.error = json.error;
    return result;
  }

  // Declared before the reply so that the compressor goes back only after the reply is gone.
  GzipWriterPool::Lease gzip = gzipWriterPool().Take();
  HttpRequest request;
  request.method = "POST";
  request.url = serverUrl + std::string(kUploadPath);
  request.body = gzip->Compress(json.value);
  request.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  request.bodyOnlyOn200 = true;
  if (common::Error e = ValidateUrl(request.url)) {
    result.error = e;
    return result;
  }
  std::string user = config.Get("auth_username");
  std::string password = config.Get("auth_password");
  if (!user.empty() && !password.empty()) {
    request.username = std::move(user);
    request.password = std::move(password);
  }

  HttpResult reply = client.Do(request);
  // A status line whose header block never completed (a reset, the time limit) is no reply.
  if (reply.response.status == 0 || !reply.response.headersComplete) {
    common::Error e = reply.error ? reply.error : common::Error("no reply from server");
    common::Printf("Cannot get http response data: {}\n", e.text());
    result.error = e;
    return result;
  }
  if (reply.response.status != 200) {
    common::Printf("Status code: {}, {}\n", reply.response.status, reply.response.statusText);
    result.error = common::Error(fmt::format("status code: {}", reply.response.status));
    return result;
  }
  if (reply.error) {
    common::Printf("Cannot get http response data: {}\n", reply.error.text());
    result.error = reply.error;
    return result;
  }
  if (reply.response.body.empty()) return result;
  if (std::optional<Response> r = DecodeResponse(reply.response.body)) {
    result.die = r->Die == "please";
    result.sleep = r->Sleep;
  }
  return result;
}

uint64_t ParseUptime(std::string_view text) {
  std::vector<std::string_view> fields = utils::SplitFields(text);
  if (fields.empty()) return 0;
  // strtod works in the "C" locale here: the agent never changes its locale.
  std::string field(fields[0]);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size() || std::isnan(v) || v < 1) return 0;
  // Beyond 64 bits (overflow gives infinity) saturates like any too-large number.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t MillisBetween(const common::TimeStamp& prev, const common::TimeStamp& curr) {
  if (curr.mono <= prev.mono) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(curr.mono - prev.mono).count();
  return (static_cast<uint64_t>(ns) + 500000) / 1000000;
}

int AgentMain(int argc, char** argv) {
  std::string program = "sorvane-agent";
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != 0) {
    std::string_view a0 = argv[0];
    size_t slash = a0.rfind('/');
    program = std::string(slash == std::string_view::npos ? a0 : a0.substr(slash + 1));
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParsedFlags parsed = ParseFlags(args);
  if (parsed.outcome == ParsedFlags::Outcome::kHelp) {
    common::PrintError(Usage(program));
    return 2;
  }
  if (parsed.outcome == ParsedFlags::Outcome::kError) {
    common::PrintError(parsed.diagnosis + "\n" + Usage(program));
    return 2;
  }
  const Flags& flags = parsed.flags;
  // libcurl leaves SIGPIPE alone when told not to use signals, and a TLS write to a connection the
  // server has closed would then end the agent; the write's error is reported instead.
  ::signal(SIGPIPE, SIG_IGN);

  common::Printf("Reading config from {}\n", flags.configFileName);
  common::Config config = common::ReadDefaultConfigFile(flags.configFileName);
  if (config.GetError()) {
    common::Printf("Cannot read config file {}: {}\n", flags.configFileName,
                   config.GetError().text());
    return 1;
  }
  const std::string serverUrl = flags.makeServerUrl(config.GetOrDefault("server_addr", ""));
  common::Printf("Server url: {}\n", serverUrl);
  HttpClient client(std::chrono::seconds(5));

  int64_t sleep = flags.sleep;
  std::unique_ptr<common::Data> dataPrev;
  for (;;) {
    auto dataCurr = std::make_unique<common::Data>();
    dataCurr->TicksPerSecond = clockTicks();
    dataCurr->UptimeTicks = readUptime(utils::HostFs::Real());
    common::TimeStamp now{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    dataCurr->WhenTime = now;
    dataCurr->WhenSeconds =
        std::chrono::floor<std::chrono::seconds>(now.wall.time_since_epoch()).count();

    collect(client, config, *dataCurr);

    if (dataPrev) {
      dataCurr->CalculateInstant(*dataPrev);
      dataCurr->FilterProcessList();
      dataCurr->DurationMillis = MillisBetween(dataPrev->WhenTime, dataCurr->WhenTime);
    }

    SendResult sent = sendDataToServer(client, serverUrl, config, *dataCurr);
    if (sent.error) {
      common::Printf("Error sending data: {}\n", sent.error.text());
      sleep = flags.sleep;
    } else {
      common::Printf("Sent data to {}\n", serverUrl);
      if (sent.sleep >= 1) sleep = sent.sleep;
    }
    if (sent.die) {
      common::Printf("Server told us to quit\n");
      return 0;
    }
    common::Printf("Sleeping for {} seconds\n", sleep);
    sleepSeconds(sleep);
    dataPrev = std::move(dataCurr);
  }
}

}  // namespace agent
