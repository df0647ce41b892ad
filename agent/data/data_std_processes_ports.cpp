#include "agent/data/collectors.h"

namespace data {

common::Error GetDataProcessesPorts(common::Data& /*data*/, const utils::HostFs& /*fs*/) { return {}; }

}  // namespace data
