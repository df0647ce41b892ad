#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// What one run of the agent program against sorvane-receiver left: the payloads stored, in order,
// the agent's standard output, and its exit status (-1 when it had to be stopped).
struct AgentRun {
  std::vector<nlohmann::json> payloads;
  std::string out;
  int status = -1;
};

// Runs sorvane-agent with the configuration text `config` against a receiver on a free loopback
// port, one sample a second, until the receiver asks it to quit after `uploads` samples (at most
// 60 s).
AgentRun RunAgentAgainstReceiver(const std::string& config, int uploads);

}  // namespace testsupport
