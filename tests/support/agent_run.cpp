/*
 * Runs a receiver and an agent as child processes, joined by a loopback port the receiver picks
 * itself, then reads the samples from the receiver's store file. An early return leaves the status
 * at -1 and no payloads.
 */
#include "tests/support/agent_run.h"

#include <chrono>
#include <sstream>

#include "tests/support/test_support.h"

namespace testsupport {

using namespace std::chrono_literals;

AgentRun RunAgentAgainstReceiver(const std::string& config, int uploads) {
  AgentRun run;
  TempDir dir;
  std::string conf = dir.Write("sorvane.conf", config);
  Process receiver({{BinaryPath("sorvane-receiver"), "--listen", "127.0.0.1", "--port", "0",
                     "--store", dir.path() + "/store.jsonl", "--die-after",
                     std::to_string(uploads), "--sleep", "1", "--lifetime", "60", "--quiet"},
                    {},
                    "",
                    "/dev/null"});
  if (!receiver.WaitForOutput("listening on", 10s)) return run;
  std::string said = receiver.Stdout();
  size_t colon = said.find(':', said.find("127.0.0.1"));
  if (colon == std::string::npos) return run;
  const std::string port = std::to_string(std::stoi(said.substr(colon + 1)));
  Process agent({{BinaryPath("sorvane-agent"), "-i", "-s", "127.0.0.1:" + port, "-d", "1", "-f",
                  conf},
                 {},
                 "",
                 "/dev/null"});
  run.status = agent.Wait(60s);
  if (run.status == -1) agent.Stop(2s);
  // Stopped before its store is read, so that nothing is appended meanwhile.
  receiver.Stop(2s);
  run.out = agent.Stdout();
  std::istringstream in(ReadFile(dir.path() + "/store.jsonl"));
  for (std::string line; std::getline(in, line);) {
    run.payloads.push_back(nlohmann::json::parse(line, nullptr, false)["payload"]);
  }
  return run;
}

}  // namespace testsupport
