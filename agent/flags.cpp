/*
 * Turns command-line arguments into a Flags value, prints the matching usage text and builds the
 * server URL. One table of options drives both parsing and usage: each entry points at a Flags
 * member, and that member's type decides how a value is read and how it is listed. Parsing works
 * on a result holding the defaults and overwrites fields as options come, so a repeated option
 * keeps its last value. The URL is built later from the finished flags and the address in the
 * configuration.
 */
#include "agent/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>
#include <variant>

namespace agent {
namespace {

// Each option names the field its value goes to; the field's type gives the option its kind.
using Field = std::variant<std::string Flags::*, int64_t Flags::*, bool Flags::*>;

struct OptionSpec {
  std::string_view name;
  Field field;
  std::string_view usage;
};

// A new option needs a Flags member and a row here; a member of another type also needs a branch
// in ParseFlags and in Usage.
const OptionSpec kOptions[] = {
    {"s", &Flags::server, "Server address"},
    {"p", &Flags::port, "Server port"},
    {"d", &Flags::sleep, "Duration of sleep between data points"},
    {"i", &Flags::insecure, "Do not use tls (https) for connecting to server"},
    {"f", &Flags::configFileName, "The config file to use"},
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
  // Checking the digits first rejects "", "-", "+-5" and "12x", so what reaches from_chars can
  // fail just by its size.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    *why = "not an integer";
    return false;
  }
  // from_chars accepts a minus sign but no plus sign, so "+443" must lose its sign first.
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

// Percent-encodes each byte outside the allowed set: a space becomes %20 and "/" becomes %2F. "%"
// is not in the set either, so text that is already escaped gets escaped again, "%20" turning into
// "%2520".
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

// Looks at what follows the last colon: "example.org:8443" has a port, while "[::1]" leaves "1]",
// which is not all digits, and so has none.
bool carriesPort(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view tail = host.substr(colon + 1);
  return !tail.empty() && tail.find_first_not_of("0123456789") == std::string_view::npos;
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
    // Catches "---x" and "-=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad option syntax: {}", arg));
    }
    bool hasValue = false;
    std::string_view value;
    // The split is at the first "=", so "-s=a=b" gives option s the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      // Help is tried after the table, so it is no option of its own; it returns at once and later
      // arguments go unchecked.
      if (name == "h" || name == "help") {
        result.outcome = ParsedFlags::Outcome::kHelp;
        return result;
      }
      return fail(fmt::format("unknown option: -{}", name));
    }
    if (auto* field = std::get_if<bool Flags::*>(&option->field)) {
      bool b = true;
      // A boolean takes a value just through "=". In "-i false" the flag becomes true, and "false"
      // then ends the parsing as the first non-option.
      if (hasValue && !parseBool(value, &b)) {
        return fail(fmt::format("invalid value \"{}\" for option -{}: not a boolean", value, name));
      }
      flags.*(*field) = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("option needs a value: -{}", name));
      // The next argument is taken as it stands, even with a leading dash, so "-d -5" sets -5.
      // Advancing i keeps it from being parsed as an option.
      value = args[++i];
    }
    if (auto* field = std::get_if<std::string Flags::*>(&option->field)) {
      flags.*(*field) = std::string(value);
      continue;
    }
    int64_t n = 0;
    std::string why;
    if (!parseInt64(value, &n, &why)) {
      return fail(fmt::format("invalid value \"{}\" for option -{}: {}", value, name, why));
    }
    // The string and boolean kinds have already continued the loop, so the integer member is what
    // remains and std::get cannot throw.
    flags.*std::get<int64_t Flags::*>(option->field) = n;
  }
  return result;
}

std::string Usage(std::string_view program) {
  // Defaults come from a fresh Flags, so the listing follows the header's initializers.
  const Flags defaults;
  std::string out = fmt::format("Usage: {} [options]\n", program);
  for (const OptionSpec& o : kOptions) {
    std::string form = fmt::format("-{}", o.name);
    std::string def;
    if (auto* field = std::get_if<std::string Flags::*>(&o.field)) {
      form += " text";
      if (!(defaults.*(*field)).empty()) def = fmt::format(" (default \"{}\")", defaults.*(*field));
    } else if (auto* field = std::get_if<int64_t Flags::*>(&o.field)) {
      form += " integer";
      def = fmt::format(" (default {})", defaults.*(*field));
    } else {
      form += "[=true|false]";
      if (defaults.*std::get<bool Flags::*>(o.field)) def = " (default true)";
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

}  // namespace agent
