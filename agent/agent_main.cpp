#include "agent/agent_main.h"

namespace agent {

int AgentMain(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace agent
