// The server's reply to an upload.

#include "agent/reply.h"

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::AsText(data, size);
  std::optional<agent::Response> r = agent::DecodeResponse(body);
  if (!r) return 0;
  // What the agent accepts as a reply is one JSON object to a strict parser too.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!j.is_discarded());
  FUZZ_CHECK(j.is_object());
  // A value it took from the reply appears in it.
  if (r->Sleep != 0) FUZZ_CHECK(!j.empty());
  if (!r->Die.empty()) FUZZ_CHECK(!j.empty());
  if (r->Backlog != 0) FUZZ_CHECK(!j.empty());
  return 0;
}
