// The kernel's socket tables. The first byte picks the table and the byte order; the rest is the
// table's text.

#include <array>

#include "agent/data/data_std_socket_tables.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 4> kTables = {"tcp", "tcp6", "udp", "udp6"};
  fuzz::ByteReader in(data, size);
  uint8_t pick = in.Byte();
  std::string_view table = kTables[pick % 4];
  data::DataNetworkList list;
  list.needFlip = (pick & 4) != 0;
  list.parseTable(table, in.Rest());

  common::Data d;
  d.Ports = std::make_unique<common::DataPorts>();
  for (const auto& [inode, n] : list.networkByINode) {
    FUZZ_CHECK(inode != 0);
    FUZZ_CHECK(n.t == table);
    // Only these lengths can be written as addresses; any other would fail the whole upload.
    FUZZ_CHECK(n.srcAddr.size() == 4 || n.srcAddr.size() == 16);
    FUZZ_CHECK(n.dstAddr.size() == 4 || n.dstAddr.size() == 16);
    std::string twice = n.srcAddr;
    data::DataNetworkList::flip(twice);
    data::DataNetworkList::flip(twice);
    FUZZ_CHECK(twice == n.srcAddr);
    if (!n.isListening) continue;
    FUZZ_CHECK(n.dstPort == 0);
    auto item = std::make_unique<common::DataPortsListenItem>();
    item->Type = n.t;
    item->SrcAddr = n.srcAddr;
    item->SrcPort = n.srcPort;
    d.Ports->Listen.push_back(std::move(item));
  }
  nlohmann::json j = fuzz::EncodeAndParse(d);
  FUZZ_CHECK(j["ports"]["listen"].size() == d.Ports->Listen.size());
  return 0;
}
