#pragma once

// The host's TCP and UDP socket tables, read into a map by socket inode: over sock_diag netlink on
// the real host, from the /proc/net files elsewhere or when netlink fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/utils/util_procfs.h"
#include "common/error.h"

namespace data {

// A socket as the kernel's socket tables describe it.
struct DataNetwork {
  std::string t;        // "tcp", "tcp6", "udp" or "udp6"
  std::string srcAddr;  // 4 or 16 bytes in network order
  std::string dstAddr;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  bool isListening = false;  // no remote address and no remote port
};

// The error of a malformed address field of a socket table.
extern const common::Error errInvalidAddress;

struct ParsedAddress {
  std::string ip;  // 4 or 16 bytes
  uint16_t port = 0;
};

// Every socket of the host's TCP and UDP tables, by inode.
struct DataNetworkList {
  // The tables print each 32-bit address word in host byte order.
  bool needFlip = false;
  std::unordered_map<uint64_t, DataNetwork> networkByINode;

  // Loads every socket of the four tables tcp, tcp6, udp, udp6. On the real host they come over
  // sock_diag netlink, which is far cheaper than the files; the files under fs.proc/net are read
  // instead when netlink fails, and always for any other tree. A table whose file is missing or
  // unreadable is an error either way (a host without IPv6 has no tcp6), so both sources agree.
  common::Error loadNetworkCache(const utils::HostFs& fs = utils::HostFs::Real());
  // Reads the four tables under fs.proc/net. Stops at the first table that cannot be read and
  // returns its error.
  common::Error loadNetworkCacheFiles(const utils::HostFs& fs);
  // Dumps the four tables of the caller's network namespace over NETLINK_SOCK_DIAG, all states:
  // TCP of both families in one dump, UDP per family. Fails when the socket cannot be opened or a
  // dump fails; entries already added then stay.
  common::Error loadNetworkCacheNetlink();
  // Adds the sockets of one received chunk of a sock_diag dump reply, requested for `protocol`
  // (IPPROTO_TCP or IPPROTO_UDP) and `family` (AF_INET, AF_INET6, or AF_UNSPEC for both) with
  // sequence number `seq`; each socket goes to the table its protocol and family name. Messages
  // of another sequence are ignored; inode 0 and entries of another family are skipped. Sets
  // *done at the end of the dump. A malformed chunk, an error message or an error at the end
  // fails.
  common::Error parseDiagChunk(int protocol, int family, uint32_t seq, std::string_view chunk,
                               bool* done);
  // Adds the sockets of one table's text (`t` names the table); malformed lines, rejected
  // addresses and inode 0 are skipped. A later line with a known inode replaces the earlier one.
  void parseTable(std::string_view t, std::string_view text);
  // Decodes an address field such as 0100007F:0050.
  common::Result<ParsedAddress> parse(std::string_view s) const;
  // Reverses the bytes within each group of four, leaving the groups in place.
  static void flip(std::string& ip);
};

// True when the host stores words least significant byte first, as the socket tables then do.
bool hostIsLittleEndian();

}  // namespace data
