#pragma once

// The process table (one group per program name and user) and the ports section (listening
// sockets and active connection counts per group), built from /proc.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/utils/util_procfs.h"
#include "common/data.h"
#include "common/error.h"

namespace data {

// The bytes before the first zero byte, or all of them when there is none.
std::string getNullTerminatedString(std::string_view bytes);

// Fills Name, PPID, UID (the effective id) and RSS (in bytes) from the text of /proc/PID/status.
// Missing or malformed values leave 0 or empty.
void parseProcessStatus(std::string_view text, common::DataProcess& p);

// Fills CPUCumulative (user + system ticks) and Age (whole seconds since start, from the sample's
// uptime in seconds and tick rate) from the text of /proc/PID/stat. The command name sits in
// parentheses and may hold blanks and ")", so fields are counted after the last ")". A line too
// short to hold the start time leaves both 0, as does an uptime or tick rate of 0.
void parseProcessStat(std::string_view text, uint64_t uptimeSeconds, uint64_t ticksPerSecond,
                      common::DataProcess& p);

// Fills the four I/O running totals from the text of /proc/PID/io.
void parseProcessIo(std::string_view text, common::DataProcess& p);

// User names by uid, looked up once per distinct uid. Meant to live for one scan, so that a
// renamed or removed user is seen in the next cycle.
class UserNames {
 public:
  // The user name of `uid`, empty when the user database has no entry for it.
  const std::string& Lookup(uint64_t uid);
  size_t lookups() const { return lookups_; }

 private:
  std::unordered_map<uint64_t, std::string> names_;
  size_t lookups_ = 0;
};

// Groups process entries by (Name, User) in order of first appearance; later members add their
// count, memory, CPU and I/O into the first member's entry and are discarded.
class ProcessGroups {
 public:
  explicit ProcessGroups(std::vector<std::unique_ptr<common::DataProcess>>& list) : list_(list) {}
  void Add(std::unique_ptr<common::DataProcess> p);
  // True when a group of this program name and user exists already.
  bool Has(std::string_view name, std::string_view user) const;

 private:
  // The views point into the group's first entry, which the list owns and never moves.
  using Key = std::pair<std::string_view, std::string_view>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  std::vector<std::unique_ptr<common::DataProcess>>& list_;
  std::unordered_map<Key, common::DataProcess*, KeyHash> byKey_;
};

// Reads one process (status, stat and cmdline required, io optional) under fs.proc/`pid`.
// Returns null when it cannot be read (it exited, or access was denied).
std::unique_ptr<common::DataProcess> getProcessItem(const common::Data& data, uint64_t pid,
                                                    const utils::HostFs& fs, UserNames& users);

// Appends one entry per process group to data.Processes, scanning the all-digit entries of
// fs.proc in ascending byte order of their names. A process that joins a group found earlier
// adds only sums, so its cmdline is not read. Fails only when fs.proc cannot be listed.
common::Error loadProcessList(common::Data& data, const utils::HostFs& fs = utils::HostFs::Real());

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

// Builds the ports section from the descriptors of each group's first process, skipping pid 2,
// kernel threads (parent 2) and `ownPid`.
std::unique_ptr<common::DataPorts> collectPorts(const common::Data& data,
                                                const DataNetworkList& sockets, uint64_t ownPid,
                                                const utils::HostFs& fs);

}  // namespace data
