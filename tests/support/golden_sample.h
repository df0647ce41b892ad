#pragma once

#include "common/data.h"

namespace testsupport {

// The sample of tests/fixtures/json/full_sample.json, every section present, read back through the
// decoder.
common::Data GoldenSample();

}  // namespace testsupport
