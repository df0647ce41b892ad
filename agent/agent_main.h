#pragma once

namespace agent {

// The agent program: parses the command line, starts up and runs the collection cycle.
// Returns the exit status.
int AgentMain(int argc, char** argv);

}  // namespace agent
