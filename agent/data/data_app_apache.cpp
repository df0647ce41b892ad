#include "agent/data/collectors.h"

namespace data {

common::Error GetDataAppApache(agent::HttpClient& /*client*/, const common::Config& /*config*/,
                  common::Data& /*data*/) {
  return {};
}

}  // namespace data
