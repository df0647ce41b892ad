/*
 * Turns one sample of a node's state into a flat list of keyed 64-bit values, and describes the
 * metric families those keys refer to. MapSample walks the sample section by section and hands
 * readings to Emitter::Add; process entries first pass through mapProcesses, which merges
 * duplicates and folds the excess into one "_other" group. Add writes a compact binary key, a
 * family byte followed by length-prefixed labels, and stores the value beside the key's place in a
 * shared buffer. KeyFamily recovers that byte, which is an index into Families(). Labels passed to
 * Add must match, in number and order, those listed for the family, since nothing here checks
 * them.
 */
#include "gateway/mapping.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <tuple>

#include "common/json_writer.h"

namespace gateway {
namespace {

// Every family the gateway writes, in the order /metrics lists them: its position in
// Families(), name, kind, unit, help text, and labels other than node and gateway. One list, so
// that a family's position and its description cannot drift apart.
#define SORVANE_FAMILIES(X)                                                                        \
  X(kLastSample, "sorvane_last_sample_timestamp_seconds", Gauge, Signed,                           \
    "Time the node took its latest sample, by the node's clock.")                                  \
  X(kUptime, "sorvane_uptime_seconds", Gauge, Count, "Seconds since the node booted.")             \
  X(kNodeInfo, "sorvane_node_info", Gauge, Count,                                                  \
    "The node's kernel, distribution, processor and hardware address; always 1.", "kernel", "os",  \
    "os_version", "cpu_model", "mac")                                                              \
  X(kCpuSeconds, "sorvane_cpu_seconds_total", Counter, Ticks,                                      \
    "Processor time spent in each mode.", "cpu", "mode")                                           \
  X(kLoad1, "sorvane_load1", Gauge, Double, "One-minute load average.")                            \
  X(kMemUsed, "sorvane_memory_used_bytes", Gauge, Count,                                           \
    "Memory not free: total minus free, page cache and buffers included.")                         \
  X(kMemFree, "sorvane_memory_free_bytes", Gauge, Count, "Memory unused.")                         \
  X(kMemBuffers, "sorvane_memory_buffers_bytes", Gauge, Count, "Memory in block buffers.")         \
  X(kMemCache, "sorvane_memory_cache_bytes", Gauge, Count, "Memory in the page cache.")            \
  X(kMemSize, "sorvane_memory_size_bytes", Gauge, Count, "Memory installed.")                      \
  X(kSwapUsed, "sorvane_swap_used_bytes", Gauge, Count, "Swap in use.")                            \
  X(kSwapFree, "sorvane_swap_free_bytes", Gauge, Count, "Swap unused.")                            \
  X(kSwapSize, "sorvane_swap_size_bytes", Gauge, Count, "Swap configured.")                        \
  X(kNetRx, "sorvane_network_receive_bytes_total", Counter, Count,                                 \
    "Bytes received on the interface.", "interface")                                               \
  X(kNetTx, "sorvane_network_transmit_bytes_total", Counter, Count,                                \
    "Bytes sent on the interface.", "interface")                                                   \
  X(kIpRx, "sorvane_network_ip_receive_bytes_total", Counter, Count,                               \
    "IP octets received, by IP version.", "ip_version")                                            \
  X(kIpTx, "sorvane_network_ip_transmit_bytes_total", Counter, Count,                              \
    "IP octets sent, by IP version.", "ip_version")                                                \
  X(kFsSize, "sorvane_filesystem_size_bytes", Gauge, Count, "Size of the file system.", "device",  \
    "mountpoint")                                                                                  \
  X(kFsFree, "sorvane_filesystem_free_bytes", Gauge, Count,                                        \
    "Free space of the file system, the blocks reserved for root included.", "device",             \
    "mountpoint")                                                                                  \
  X(kFsFiles, "sorvane_filesystem_files", Gauge, Count, "Inodes of the file system.", "device",    \
    "mountpoint")                                                                                  \
  X(kFsFilesFree, "sorvane_filesystem_files_free", Gauge, Count,                                   \
    "Free inodes of the file system.", "device", "mountpoint")                                     \
  X(kSwapDevSize, "sorvane_swap_device_size_bytes", Gauge, Count, "Size of the swap device.",      \
    "device")                                                                                      \
  X(kSwapDevFree, "sorvane_swap_device_free_bytes", Gauge, Count,                                  \
    "Unused space of the swap device.", "device")                                                  \
  X(kDiskRead, "sorvane_disk_read_bytes_total", Counter, Count, "Bytes read from the device.",     \
    "device")                                                                                      \
  X(kDiskWritten, "sorvane_disk_written_bytes_total", Counter, Count,                              \
    "Bytes written to the device.", "device")                                                      \
  X(kDiskReads, "sorvane_disk_reads_completed_total", Counter, Count,                              \
    "Reads completed by the device.", "device")                                                    \
  X(kDiskWrites, "sorvane_disk_writes_completed_total", Counter, Count,                            \
    "Writes completed by the device.", "device")                                                   \
  X(kGroupProcesses, "sorvane_process_group_processes", Gauge, Count,                              \
    "Processes of the program and user; _other sums the groups left out.", "name", "user")         \
  X(kGroupResident, "sorvane_process_group_resident_bytes", Gauge, Count,                          \
    "Resident memory of the group's processes.", "name", "user")                                   \
  X(kGroupCpu, "sorvane_process_group_cpu_seconds_total", Counter, Ticks,                          \
    "Processor time of the group's processes.", "name", "user")                                    \
  X(kGroupRead, "sorvane_process_group_read_bytes_total", Counter, Count,                          \
    "Bytes the group's processes read from storage.", "name", "user")                              \
  X(kGroupWritten, "sorvane_process_group_written_bytes_total", Counter, Count,                    \
    "Bytes the group's processes wrote to storage.", "name", "user")                               \
  X(kListen, "sorvane_listening_socket_info", Gauge, Count,                                        \
    "A listening socket and the program holding it; always 1.", "name", "user", "type", "address", \
    "port")                                                                                        \
  X(kConnections, "sorvane_connections", Gauge, Count,                                             \
    "Sockets other than listening ones, by program and user.", "name", "user")                     \
  X(kApacheInfo, "sorvane_apache_info", Gauge, Count, "Apache's version; always 1.", "version")    \
  X(kApacheRequests, "sorvane_apache_requests_total", Counter, Count, "Requests Apache served.")   \
  X(kApacheSent, "sorvane_apache_sent_bytes_total", Counter, Count, "Bytes Apache sent.")          \
  X(kApacheWorkers, "sorvane_apache_workers", Gauge, Count, "Apache's workers, by state.",         \
    "state")                                                                                       \
  X(kNginxInfo, "sorvane_nginx_info", Gauge, Count, "Nginx's version; always 1.", "version")       \
  X(kNginxRequests, "sorvane_nginx_requests_total", Counter, Count, "Requests Nginx served.")      \
  X(kNginxAccepted, "sorvane_nginx_connections_accepted_total", Counter, Count,                    \
    "Connections Nginx accepted.")                                                                 \
  X(kNginxHandled, "sorvane_nginx_connections_handled_total", Counter, Count,                      \
    "Connections Nginx handled.")                                                                  \
  X(kNginxActive, "sorvane_nginx_connections_active", Gauge, Count,                                \
    "Nginx's open client connections.")                                                            \
  X(kNginxConnections, "sorvane_nginx_connections", Gauge, Count,                                  \
    "Nginx's client connections, by state.", "state")                                              \
  X(kMysqlInfo, "sorvane_mysql_info", Gauge, Count, "MySQL's version; always 1.", "version")       \
  X(kMysqlCounter, "sorvane_mysql_status_total", Counter, Count,                                   \
    "MySQL's global status counters, by variable name.", "variable")                               \
  X(kMysqlGauge, "sorvane_mysql_status", Gauge, Count,                                             \
    "MySQL's global status values sent as read (Max_used_connections).", "variable")               \
  X(kMysqlSlowQueries, "sorvane_mysql_slow_queries_total", SourceCounter, Count,                   \
    "Queries MySQL logged as slow since it started.")                                              \
  X(kMysqlAbortedConnects, "sorvane_mysql_aborted_connects_total", SourceCounter, Count,           \
    "Failed connection attempts to MySQL since it started, as the agent reads "                    \
    "them under the name Aborted_Connects.")                                                       \
  X(kMysqlAbortedClients, "sorvane_mysql_aborted_clients_total", SourceCounter, Count,             \
    "Connections MySQL aborted since it started, as the agent reads them under "                   \
    "the name Aborted_Clients.")                                                                   \
  X(kPgsqlInfo, "sorvane_postgresql_info", Gauge, Count, "PostgreSQL's version; always 1.",        \
    "version")                                                                                     \
  X(kPgsqlSeqScans, "sorvane_postgresql_seq_scans_total", Counter, Count,                          \
    "Sequential scans of PostgreSQL's tables.")                                                    \
  X(kPgsqlIdxScans, "sorvane_postgresql_index_scans_total", Counter, Count,                        \
    "Index scans of PostgreSQL's tables.")                                                         \
  X(kPgsqlSeqRows, "sorvane_postgresql_seq_scan_rows_total", Counter, Count,                       \
    "Rows PostgreSQL's sequential scans fetched.")                                                 \
  X(kPgsqlIdxRows, "sorvane_postgresql_index_scan_rows_total", Counter, Count,                     \
    "Rows PostgreSQL's index scans fetched.")                                                      \
  X(kPgsqlSelected, "sorvane_postgresql_rows_selected_total", Counter, Count,                      \
    "Rows PostgreSQL returned.")                                                                   \
  X(kPgsqlInserted, "sorvane_postgresql_rows_inserted_total", Counter, Count,                      \
    "Rows PostgreSQL inserted.")                                                                   \
  X(kPgsqlUpdated, "sorvane_postgresql_rows_updated_total", Counter, Count,                        \
    "Rows PostgreSQL updated.")                                                                    \
  X(kPgsqlDeleted, "sorvane_postgresql_rows_deleted_total", Counter, Count,                        \
    "Rows PostgreSQL deleted.")

// Positions in Families().
#define SORVANE_FAMILY_POSITION(id, ...) id,
// A position has to fit in the single byte that Add puts at the front of a key, hence uint8_t;
// with kFamilyCount included, the list can grow to 255 entries. Inserting or moving an entry
// renumbers those after it, so a key built under one order of the list means another family under
// a different order.
enum F : uint8_t { SORVANE_FAMILIES(SORVANE_FAMILY_POSITION) kFamilyCount };
#undef SORVANE_FAMILY_POSITION

// How the gateway keeps a family's value.
enum class Kind {
  kGauge,          // the latest value wins
  kCounter,        // a running total the gateway keeps from each sample's growth
  kSourceCounter,  // a running total its source keeps, sent as read
};

// The two flags are exclusive: kCounter sets the one in the initializer, kSourceCounter sets
// sourceCounter, and a gauge leaves both false. Code that asks whether a family is a running total
// therefore has to look at both.
Family makeFamily(std::string_view name, Kind kind, Unit unit, std::string_view help,
                  std::initializer_list<std::string_view> labels) {
  Family f{name, kind == Kind::kCounter, unit, {}, labels.size(), help};
  f.sourceCounter = kind == Kind::kSourceCounter;
  // std::copy does not grow its target, so f.labels must have room for the whole list. The longest
  // lists, those of kNodeInfo and kListen, hold five labels.
  std::copy(labels.begin(), labels.end(), f.labels.begin());
  return f;
}

// Pastes the bare words of the list into enumerators, so Counter and Ticks become Kind::kCounter
// and Unit::kTicks. An entry with no labels of its own leaves the last braces empty, which gives a
// label count of zero.
#define SORVANE_FAMILY(id, name, kind, unit, help, ...) \
  makeFamily(name, Kind::k##kind, Unit::k##unit, help, {__VA_ARGS__}),
// Expands the same list as enum F, in the same order, which is what makes makeFamilies()[kUptime]
// the entry for kUptime.
std::vector<Family> makeFamilies() { return {SORVANE_FAMILIES(SORVANE_FAMILY)}; }
#undef SORVANE_FAMILY

// A decimal number as a label value, without allocating.
class Decimal {
 public:
  // The conversion cannot run out of room: the largest uint64_t has 20 digits and the buffer holds
  // 24. No terminator is written, so end_ is the sole record of the length; 443 fills three
  // characters and puts end_ at buf_ + 3.
  explicit Decimal(uint64_t v) : end_(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr) {}
  Decimal(const Decimal&) = delete;  // end_ points into this object's own buffer
  Decimal& operator=(const Decimal&) = delete;
  // The view borrows buf_, so the Decimal must outlive every use of it. Add copies the characters
  // into its key before it returns, so a local that lives through the call is enough.
  operator std::string_view() const { return {buf_, static_cast<size_t>(end_ - buf_)}; }

 private:
  char buf_[24];
  char* end_;
};

// A process group after duplicates of one sample are merged.
struct Group {
  // Borrowed from the sample being mapped, not owned; a Group is of use only while that sample is
  // alive.
  std::string_view name, user;
  uint64_t count, rss, cpu, read, written;
};

// Where a MySQL row goes: the agent sends four names as read, the others as growth. Three of
// the four are counters of the server's own, written as they come.
uint8_t mysqlFamily(std::string_view name) {
  // Names are compared exactly, case included, and any name not listed falls through to
  // kMysqlCounter. A name added here with a family that has no "variable" label also needs the
  // matching treatment in MapSample, which picks the labels by family.
  if (name == "Max_used_connections") return kMysqlGauge;
  if (name == "Slow_queries") return kMysqlSlowQueries;
  if (name == "Aborted_Connects") return kMysqlAbortedConnects;
  if (name == "Aborted_Clients") return kMysqlAbortedClients;
  return kMysqlCounter;
}

// Works in three passes over one vector: merge entries with equal name and user, choose at most
// maxGroups to keep, then write the kept ones and sum the rest into "_other". Merging has to come
// first, or a group split over two entries would be ranked by its parts and could take two of the
// places. A sample with no processes writes nothing.
void mapProcesses(const common::Data& d, size_t maxGroups, Emitter& out) {
  // Kept per thread so that its capacity is reused from one sample to the next. The entries left
  // behind hold views into the previous sample, so the vector must be cleared before anything
  // reads it.
  thread_local std::vector<Group> groups;
  groups.clear();
  for (const auto& p : d.Processes) {
    groups.push_back(Group{p->Name, p->User, p->Count, p->RSS, p->CPUInstant, p->IOReadBytesInstant,
                           p->IOWriteBytesInstant});
  }
  // Entries of one group (a duplicate in a hostile upload) become one: growth summed, the last
  // gauge kept. A stable sort keeps "last" meaning last in the sample.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return std::tie(a.name, a.user) < std::tie(b.name, b.user);
  });
  // Compacts in place: n counts the merged groups and never exceeds i, so writing groups[n] cannot
  // overwrite an entry still to be read. Comparing with groups[n - 1] alone suffices because the
  // sort has put equal groups next to each other.
  size_t n = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (n > 0 && groups[n - 1].name == groups[i].name && groups[n - 1].user == groups[i].user) {
      Group& g = groups[n - 1];
      // Gauges are replaced and growth is added. Two entries of one group with count 3 and cpu 5,
      // then count 2 and cpu 7, end as count 2 and cpu 12.
      g.count = groups[i].count;
      g.rss = groups[i].rss;
      g.cpu = SaturatingAdd(g.cpu, groups[i].cpu);
      g.read = SaturatingAdd(g.read, groups[i].read);
      g.written = SaturatingAdd(g.written, groups[i].written);
    } else {
      groups[n++] = groups[i];
    }
  }
  groups.resize(n);

  // Starts from zero and takes in both the groups beyond the limit and a reported group of the
  // same name and empty user, so one set of "_other" values is written rather than two with equal
  // keys.
  Group other{"_other", "", 0, 0, 0, 0, 0};
  bool anyOther = false;
  // A group that calls itself "_other" joins the rest rather than shadowing it.
  auto isOther = [](const Group& g) { return g.name == "_other" && g.user.empty(); };
  // True when a should be kept in preference to b: more processor growth first, then more resident
  // memory, then name and user. After merging no two groups share both name and user, so there are
  // no ties and the same sample always keeps the same groups. An "_other" group ranks last
  // whatever its figures, so it does not take a place from a named group.
  auto rank = [&](const Group& a, const Group& b) {
    if (isOther(a) != isOther(b)) return isOther(b);
    if (a.cpu != b.cpu) return a.cpu > b.cpu;
    if (a.rss != b.rss) return a.rss > b.rss;
    return std::tie(a.name, a.user) < std::tie(b.name, b.user);
  };
  size_t keep = std::min(maxGroups, groups.size());
  // A full sort is not needed, just the split: nth_element puts the best keep groups in front, in
  // no particular order. With maxGroups 2 and cpu values 9, 4, 7 and 1, the groups with 9 and 7
  // stay and "_other" gets 5. The test also guarantees that the middle iterator points at a real
  // element; when everything fits, the groups stay in name order.
  if (keep < groups.size()) {
    std::nth_element(groups.begin(), groups.begin() + static_cast<ptrdiff_t>(keep), groups.end(),
                     rank);
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    // The isOther test matters when everything fits within the limit, since a reported "_other"
    // then lies before keep and would otherwise be written as a group of its own.
    if (i >= keep || isOther(g)) {
      // Tracked apart from the sums, because folded groups may all have zero values and "_other"
      // should still be written for them.
      anyOther = true;
      other.count = SaturatingAdd(other.count, g.count);
      other.rss = SaturatingAdd(other.rss, g.rss);
      other.cpu = SaturatingAdd(other.cpu, g.cpu);
      other.read = SaturatingAdd(other.read, g.read);
      other.written = SaturatingAdd(other.written, g.written);
      continue;
    }
    out.Add(kGroupProcesses, {g.name, g.user}, g.count);
    out.Add(kGroupResident, {g.name, g.user}, g.rss);
    out.Add(kGroupCpu, {g.name, g.user}, g.cpu);
    out.Add(kGroupRead, {g.name, g.user}, g.read);
    out.Add(kGroupWritten, {g.name, g.user}, g.written);
  }
  if (anyOther) {
    out.Add(kGroupProcesses, {other.name, other.user}, other.count);
    out.Add(kGroupResident, {other.name, other.user}, other.rss);
    out.Add(kGroupCpu, {other.name, other.user}, other.cpu);
    out.Add(kGroupRead, {other.name, other.user}, other.read);
    out.Add(kGroupWritten, {other.name, other.user}, other.written);
  }
}

}  // namespace

// The vector is built on the first call, which C++ makes safe when several threads arrive at once.
// It is never changed afterwards, so the reference stays valid and can be read without a lock.
const std::vector<Family>& Families() {
  static const std::vector<Family> families = makeFamilies();
  return families;
}

// Appends one key to the shared buffer and an Item that locates it. Equal keys are not merged; a
// second Add with the same family and labels yields a second Item. The value is stored as raw
// bits, to be read according to the family's unit.
void Emitter::Add(uint8_t family, std::initializer_list<std::string_view> labels, uint64_t value) {
  // Both totals are updated before the limit is tested, so they also cover entries that are then
  // dropped. labelBytes_ counts the labels as passed in, before AppendValidUtf8 has handled them,
  // and leaves out the family byte and length prefixes.
  ++added_;
  for (std::string_view v : labels) labelBytes_ += v.size();
  // The test looks at the size before this key is added, so the buffer may pass limit_ by up to
  // one key but no key is ever cut short. With a limit of 100 and 99 bytes in use, a 9-byte key is
  // still written, giving 108, and the next Add stores nothing.
  if (keys_.size() >= limit_) return;
  // Positions are kept as offsets, not pointers, because appending can move the buffer.
  const size_t start = keys_.size();
  keys_ += static_cast<char>(family);
  for (std::string_view v : labels) {
    const size_t at = keys_.size();
    // Room for the length is reserved first and filled in below, since the length must be that of
    // the text actually appended, not of v. The prefix keeps label boundaries distinct: without
    // it, "ab", "c" and "a", "bc" would give the same key.
    keys_.append(4, '\0');
    common::AppendValidUtf8(keys_, v);
    const size_t n = keys_.size() - at - 4;
    // Lowest byte first, whatever the machine's byte order. A label "eth0" gets the bytes 4, 0, 0,
    // 0 and then its four characters, so with the family byte the whole key is 9 bytes long.
    for (size_t b = 0; b < 4; ++b) keys_[at + b] = static_cast<char>(n >> (8 * b));
  }
  // Offset and length are narrowed to 32 bits, so the buffer must stay below 4 GiB for Items to
  // locate their keys; limit_ has to be chosen with that in mind.
  items_.push_back(
      Item{static_cast<uint32_t>(start), static_cast<uint32_t>(keys_.size() - start), value});
}

// The cast to uint8_t undoes the one to char in Add, so the result does not depend on whether char
// is signed. An empty key makes at() throw std::out_of_range.
uint8_t KeyFamily(std::string_view key) { return static_cast<uint8_t>(key.at(0)); }

// A section missing from the sample writes no values at all, rather than zeros, so absence stays
// distinct from a reading of zero. The order of the sections matters once the emitter reaches its
// limit: what comes later is dropped first.
void MapSample(const common::Data& d, size_t maxProcessGroups, Emitter& out) {
  // The family's unit is Signed, so a negative time survives the cast: -1 is stored as
  // 18446744073709551615 and reads back as -1 when taken as signed.
  out.Add(kLastSample, {}, static_cast<uint64_t>(d.WhenSeconds));
  out.Add(kUptime, {}, d.UptimeTicks);
  if (d.SysInfo) {
    const common::DataSystemInfo& s = *d.SysInfo;
    // The address comes from the network section while the other labels come from SysInfo. Without
    // a network section the label is passed empty, so the key still has its five labels.
    std::string_view mac = d.Network ? std::string_view(d.Network->MacAddr) : std::string_view();
    out.Add(kNodeInfo, {s.KernelLabel, s.OsDistLabel, s.OsVersionLabel, s.CpuLabel, mac}, 1);
    // The installed sizes sit in SysInfo, so they depend on that section and not on d.Memory,
    // which supplies the used and free figures.
    out.Add(kMemSize, {}, s.RealMemorySize);
    out.Add(kSwapSize, {}, s.SwapMemorySize);
  }
  if (d.Cpu) {
    for (const auto& c : d.Cpu->CpuList) {
      Decimal cpu(c->N);
      // Growth is passed on in ticks although the family's name speaks of seconds; the Ticks unit
      // in the list is what tells a reader of the value how it is counted.
      out.Add(kCpuSeconds, {cpu, "user"}, c->UserInstant);
      out.Add(kCpuSeconds, {cpu, "system"}, c->SystemInstant);
      out.Add(kCpuSeconds, {cpu, "iowait"}, c->WaitInstant);
    }
    // Carries the bits of the floating-point number, not a rounded integer: 1.5 is stored as
    // 0x3FF8000000000000. A plain cast would lose the fraction, and a reader has to go by the
    // family's Double unit to turn the bits back.
    out.Add(kLoad1, {}, std::bit_cast<uint64_t>(d.Cpu->LoadAvg));
  }
  if (d.Memory) {
    const common::DataMemory& m = *d.Memory;
    out.Add(kMemUsed, {}, m.RealUsed);
    out.Add(kMemFree, {}, m.RealFree);
    out.Add(kMemBuffers, {}, m.RealBuffers);
    out.Add(kMemCache, {}, m.RealCache);
    out.Add(kSwapUsed, {}, m.SwapUsed);
    out.Add(kSwapFree, {}, m.SwapFree);
  }
  if (d.Network) {
    for (const auto& i : d.Network->Interface) {
      out.Add(kNetRx, {i->Name}, i->RxInstant);
      out.Add(kNetTx, {i->Name}, i->TxInstant);
    }
    const common::DataNetworkIp46& ip = d.Network->Ip46;
    out.Add(kIpRx, {"4"}, ip.RxIP4Instant);
    out.Add(kIpTx, {"4"}, ip.TxIP4Instant);
    out.Add(kIpRx, {"6"}, ip.RxIP6Instant);
    out.Add(kIpTx, {"6"}, ip.TxIP6Instant);
  }
  // The list is itself optional inside the disk section, so both pointers are tested before it is
  // walked.
  if (d.Disk && d.Disk->DiskList) {
    for (const auto& i : *d.Disk->DiskList) {
      // A swap device has no mount point or inodes to report, so it goes to families labelled by
      // device alone.
      if (i->IsSwap) {
        out.Add(kSwapDevSize, {i->Name}, i->BytesTotal);
        out.Add(kSwapDevFree, {i->Name}, i->BytesFree);
      } else {
        out.Add(kFsSize, {i->Name, i->Path}, i->BytesTotal);
        out.Add(kFsFree, {i->Name, i->Path}, i->BytesFree);
        out.Add(kFsFiles, {i->Name, i->Path}, i->INodeTotal);
        out.Add(kFsFilesFree, {i->Name, i->Path}, i->INodeFree);
      }
      // Written for swap and file systems alike, and labelled by device without the mount point.
      // Two entries with the same name but different paths therefore give distinct file system
      // keys but equal keys here.
      out.Add(kDiskRead, {i->Name}, i->ReadBytesInstant);
      out.Add(kDiskWritten, {i->Name}, i->WriteBytesInstant);
      out.Add(kDiskReads, {i->Name}, i->ReadCountInstant);
      out.Add(kDiskWrites, {i->Name}, i->WriteCountInstant);
    }
  }
  mapProcesses(d, maxProcessGroups, out);
  if (d.Ports) {
    for (const auto& l : d.Ports->Listen) {
      // The text must stay alive until Add has copied it, so the result is held in a local for the
      // whole iteration. A failure skips this one socket and the loop goes on with the next.
      common::Result<std::string> addr = common::FormatIp(l->SrcAddr);
      if (addr.error) continue;  // no text for it: the entry has nothing to be told by
      Decimal port(l->SrcPort);
      out.Add(kListen, {l->Name, l->User, l->Type, addr.value, port}, 1);
    }
    // These have no address or port label; a->Count is the value, whereas a listening socket is
    // described by its labels and has the constant value 1.
    for (const auto& a : d.Ports->Active) out.Add(kConnections, {a->Name, a->User}, a->Count);
  }
  if (const common::DataAppApache* a = d.AppApache.get()) {
    out.Add(kApacheInfo, {a->Version}, 1);
    out.Add(kApacheRequests, {}, a->TotalAccessCountInstant);
    out.Add(kApacheSent, {}, a->TotalByteCountInstant);
    out.Add(kApacheWorkers, {"waiting"}, a->WorkersWaiting);
    out.Add(kApacheWorkers, {"reading"}, a->WorkersReading);
    out.Add(kApacheWorkers, {"writing"}, a->WorkersWriting);
  }
  if (const common::DataAppNginx* n = d.AppNginx.get()) {
    out.Add(kNginxInfo, {n->Version}, 1);
    out.Add(kNginxRequests, {}, n->TotalAccessCountInstant);
    out.Add(kNginxAccepted, {}, n->ConnAcceptedInstant);
    out.Add(kNginxHandled, {}, n->ConnHandledInstant);
    out.Add(kNginxActive, {}, n->ConnActiveInstant);
    out.Add(kNginxConnections, {"waiting"}, n->WorkersWaiting);
    out.Add(kNginxConnections, {"reading"}, n->WorkersReading);
    out.Add(kNginxConnections, {"writing"}, n->WorkersWriting);
  }
  if (const common::DataAppMysql* m = d.AppMysql.get()) {
    out.Add(kMysqlInfo, {m->Version}, 1);
    for (const auto& [name, v] : m->Instant) {
      const uint8_t family = mysqlFamily(name);
      // The labels have to match the family chosen: these two share one family among many
      // variables and need the name to tell them apart, while the other three stand for a single
      // variable and declare no label. "Slow_queries" thus yields a key of just the family byte,
      // and a name such as "Questions" goes to kMysqlCounter with the name as its label.
      if (family == kMysqlCounter || family == kMysqlGauge) {
        out.Add(family, {name}, v);
      } else {
        out.Add(family, {}, v);
      }
    }
  }
  if (const common::DataAppPgsql* p = d.AppPgsql.get()) {
    out.Add(kPgsqlInfo, {p->Version}, 1);
    out.Add(kPgsqlSeqScans, {}, p->SeqScanInstant);
    out.Add(kPgsqlIdxScans, {}, p->IdxScanInstant);
    out.Add(kPgsqlSeqRows, {}, p->RowsSeqFetchInstant);
    out.Add(kPgsqlIdxRows, {}, p->RowsIdxFetchInstant);
    out.Add(kPgsqlSelected, {}, p->RowsSelectInstant);
    out.Add(kPgsqlInserted, {}, p->RowsInsertInstant);
    out.Add(kPgsqlUpdated, {}, p->RowsUpdateInstant);
    out.Add(kPgsqlDeleted, {}, p->RowsDeleteInstant);
  }
}

}  // namespace gateway
