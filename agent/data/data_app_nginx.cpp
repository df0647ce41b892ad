#include "agent/data/collectors.h"

namespace data {

common::Error GetDataAppNginx(agent::HttpClient& /*client*/, const common::Config& /*config*/,
                  common::Data& /*data*/) {
  return {};
}

}  // namespace data
