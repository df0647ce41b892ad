#include "agent/data/collectors.h"

namespace data {

common::Error GetDataNetwork(common::Data& /*data*/, const utils::HostFs& /*fs*/) { return {}; }

}  // namespace data
