#include "agent/data/collectors.h"

namespace data {

common::Error GetDataMemory(common::Data& /*data*/, const utils::HostFs& /*fs*/) { return {}; }

}  // namespace data
