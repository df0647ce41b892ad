// /proc/net/dev, /proc/net/netstat and /proc/net/snmp6 text: the same bytes go to all three.

#include "agent/data/data_std_network.h"
#include "tests/fuzz/fuzz_support.h"

// Checks what the network parsers leave in one shared DataNetwork, then encodes it and compares
// the interface count, so an entry that parses but gets lost in encoding fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  common::Data d;
  d.Network = std::make_unique<common::DataNetwork>();
  std::string candidate = data::parseNetDev(text, *d.Network);
  FUZZ_CHECK(candidate.empty() || text.find(candidate) != std::string_view::npos);
  for (const auto& item : d.Network->Interface) {
    FUZZ_CHECK(!item->Name.empty());
    // An interface with both counters at zero must not be listed.
    FUZZ_CHECK(item->RxCumulative != 0 || item->TxCumulative != 0);
  }
  data::parseNetstat(text, d.Network->Ip46);
  data::parseSnmp6(text, d.Network->Ip46);
  nlohmann::json j = fuzz::EncodeAndParse(d);
  FUZZ_CHECK(j["network"]["interface_list"].size() == d.Network->Interface.size());
  return 0;
}
