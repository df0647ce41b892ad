// sorvane-sample: builds one sample the way the agent does and prints its payload JSON, so an
// operator can see what would be sent without a server, and tests can run the whole collection
// on a fixture tree.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/cycle.h"
#include "agent/http_client.h"
#include "agent/utils/util_procfs.h"
#include "common/data.h"
#include "common/message.h"
#include "common/util_config.h"

namespace {

struct Options {
  bool once = false;
  bool pretty = false;
  std::string root;  // empty: the host's own files
  std::string configFile = "/etc/sorvane.conf";
};

std::string usage(std::string_view program) {
  std::string u = "Usage: ";
  u += program;
  u += " [--once] [--pretty] [--root DIR] [-f FILE]\n"
       "  --once      one collection instead of two a second apart\n"
       "  --pretty    indent the JSON\n"
       "  --root DIR  read proc, sys, etc and dev under DIR instead of the host's\n"
       "  -f FILE     the configuration the application collectors read (default "
       "\"/etc/sorvane.conf\"; a missing file is an empty configuration)\n";
  return u;
}

// Parses the arguments after the program name. Empty text on success, else the diagnosis; "help"
// alone for -h.
std::string parseArgs(const std::vector<std::string>& args, Options& opt) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view name = a;
    std::string_view inlineValue;
    bool hasInline = false;
    if (size_t eq = a.find('='); eq != std::string_view::npos && a.starts_with("-")) {
      name = a.substr(0, eq);
      inlineValue = a.substr(eq + 1);
      hasInline = true;
    }
    auto value = [&](std::string& out) -> std::string {
      if (hasInline) {
        out = std::string(inlineValue);
      } else if (i + 1 < args.size()) {
        out = args[++i];
      } else {
        return "option needs a value: " + std::string(name);
      }
      if (out.empty()) return "empty value for " + std::string(name);
      return "";
    };
    if (name == "--once" || name == "-once") {
      if (hasInline) return "option takes no value: " + std::string(name);
      opt.once = true;
    } else if (name == "--pretty" || name == "-pretty") {
      if (hasInline) return "option takes no value: " + std::string(name);
      opt.pretty = true;
    } else if (name == "--root" || name == "-root") {
      if (std::string e = value(opt.root); !e.empty()) return e;
    } else if (name == "-f" || name == "--f") {
      if (std::string e = value(opt.configFile); !e.empty()) return e;
    } else if (name == "-h" || name == "-help" || name == "--help") {
      return "help";
    } else if (a.starts_with("-")) {
      return "unknown option: " + std::string(a);
    } else {
      return "unexpected argument: " + std::string(a);
    }
  }
  return "";
}

// The compact JSON re-indented by two blanks per level. Only white space outside strings is
// added, so every value keeps its exact text.
std::string indent(std::string_view json) {
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
          out += json[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// While alive, standard output goes to standard error, so the collectors' own messages do not
// mix with the JSON.
class StdoutToStderr {
 public:
  StdoutToStderr() : saved_(::dup(STDOUT_FILENO)) {
    if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_;
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = "sorvane-sample";
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != 0) {
    std::string_view a0 = argv[0];
    program = std::string(a0.substr(a0.rfind('/') + 1));
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  Options opt;
  if (std::string diag = parseArgs(args, opt); !diag.empty()) {
    common::PrintError((diag == "help" ? "" : diag + "\n") + usage(program));
    return 2;
  }
  // A mistyped root would otherwise give a sample with every section missing.
  if (!opt.root.empty() && !isDirectory(opt.root)) {
    common::PrintError("not a directory: " + opt.root + "\n" + usage(program));
    return 2;
  }

  common::Config config;
  struct stat st {};
  if (::stat(opt.configFile.c_str(), &st) == 0 || errno != ENOENT) {
    config = common::ReadDefaultConfigFile(opt.configFile);
    if (config.GetError()) {
      common::PrintError("Cannot read config file " + opt.configFile + ": " +
                         config.GetError().text() + "\n");
      return 1;
    }
  }

  const utils::HostFs fs =
      opt.root.empty() ? utils::HostFs::Real() : utils::HostFs::Under(opt.root);
  agent::HttpClient client(std::chrono::seconds(5));

  // The collectors' messages go to standard error, so that standard output holds the JSON only.
  auto collect = [&] {
    StdoutToStderr quiet;
    return agent::BuildSample(client, config, fs);
  };
  std::unique_ptr<common::Data> sample = collect();
  if (!opt.once) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::unique_ptr<common::Data> prev = std::move(sample);
    sample = collect();
    agent::ApplyPreviousSample(*sample, *prev);
  }

  common::Result<std::string> json = common::EncodeData(*sample);
  if (json.error) {
    common::PrintError("Cannot encode the sample: " + json.error.text() + "\n");
    return 1;
  }
  common::PrintMessage((opt.pretty ? indent(json.value) : json.value) + "\n");
  return 0;
}
