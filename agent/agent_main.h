#pragma once

// The agent driver. Each piece has its header; this one reaches them all.
#include "agent/cycle.h"      // IWYU pragma: export
#include "agent/flags.h"      // IWYU pragma: export
#include "agent/gzip_pool.h"  // IWYU pragma: export
#include "agent/reply.h"      // IWYU pragma: export
#include "agent/upload.h"     // IWYU pragma: export

namespace agent {

// The agent program: parses the command line, starts up and runs the collection cycle.
// Returns the exit status.
int AgentMain(int argc, char** argv);

}  // namespace agent
