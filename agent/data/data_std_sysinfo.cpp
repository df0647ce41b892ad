#include "agent/data/collectors.h"

namespace data {

common::Error GetDataSysInfo(common::Data& /*data*/, const utils::HostFs& /*fs*/) { return {}; }

}  // namespace data
