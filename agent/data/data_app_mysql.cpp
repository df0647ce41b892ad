#include "agent/data/collectors.h"

namespace data {

common::Error GetDataAppMysql(agent::HttpClient& /*client*/, const common::Config& /*config*/,
                  common::Data& /*data*/) {
  return {};
}

}  // namespace data
