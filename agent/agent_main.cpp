#include "agent/agent_main.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cycle.h"
#include "agent/flags.h"
#include "agent/http_client.h"
#include "common/message.h"
#include "common/util_config.h"

namespace agent {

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

  return RunCycle(flags, config, serverUrl, client);
}

}  // namespace agent
