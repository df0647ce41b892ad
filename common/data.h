#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

// Field names follow the wire format's record tables. Fields ending in Cumulative hold running
// totals as read and are never sent; their Instant partners hold the growth since the previous
// sample.

struct DataCpuItem {
  uint64_t N = 0;
  uint64_t UserCumulative = 0;
  uint64_t SystemCumulative = 0;
  uint64_t WaitCumulative = 0;
  uint64_t UserInstant = 0;
  uint64_t SystemInstant = 0;
  uint64_t WaitInstant = 0;
};

struct DataCpu {
  uint64_t CpuCount = 0;
  std::vector<std::unique_ptr<DataCpuItem>> CpuList;
  DataCpuItem Combined;
  double LoadAvg = 0;
};

struct DataMemory {
  uint64_t RealUsed = 0;
  uint64_t RealFree = 0;
  uint64_t RealBuffers = 0;
  uint64_t RealCache = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
};

struct DataNetworkItem {
  std::string Name;
  uint64_t RxCumulative = 0;
  uint64_t TxCumulative = 0;
  uint64_t RxInstant = 0;
  uint64_t TxInstant = 0;
};

struct DataNetworkIp46 {
  uint64_t RxIP4Cumulative = 0;
  uint64_t TxIP4Cumulative = 0;
  uint64_t RxIP4Instant = 0;
  uint64_t TxIP4Instant = 0;
  uint64_t RxIP6Cumulative = 0;
  uint64_t TxIP6Cumulative = 0;
  uint64_t RxIP6Instant = 0;
  uint64_t TxIP6Instant = 0;
};

// The network traffic section (not the socket-table entry of the port collector).
struct DataNetwork {
  std::string MacAddr;
  DataNetworkItem Combined;
  std::vector<std::unique_ptr<DataNetworkItem>> Interface;
  DataNetworkIp46 Ip46;
};

struct DataDiskBasics {
  uint64_t ReadCountCumulative = 0;
  uint64_t WriteCountCumulative = 0;
  uint64_t ReadCountInstant = 0;
  uint64_t WriteCountInstant = 0;
  uint64_t ReadBytesCumulative = 0;
  uint64_t WriteBytesCumulative = 0;
  uint64_t ReadBytesInstant = 0;
  uint64_t WriteBytesInstant = 0;
};

// Embeds DataDiskBasics: its keys stand directly in the item's JSON object, first.
struct DataDiskItem : DataDiskBasics {
  uint64_t BytesFree = 0;
  uint64_t BytesTotal = 0;
  uint64_t INodeFree = 0;
  uint64_t INodeTotal = 0;
  std::string Name;
  std::string Path;
  bool IsMounted = false;
  bool IsSwap = false;
};

struct DataDisk {
  // Absent (sent as null) when no entry was found, which differs from an empty list.
  std::optional<std::vector<std::unique_ptr<DataDiskItem>>> DiskList;
  DataDiskBasics Combined;
};

struct DataPortsListenItem {
  std::string User;
  std::string Name;
  std::string Type;
  std::string SrcAddr;  // raw address bytes: empty, 4 (IPv4) or 16 (IPv6)
  uint16_t SrcPort = 0;
};

struct DataPortsActiveItem {
  std::string User;
  std::string Name;
  uint64_t Count = 0;
};

struct DataPorts {
  std::vector<std::unique_ptr<DataPortsListenItem>> Listen;
  std::vector<std::unique_ptr<DataPortsActiveItem>> Active;
};

struct DataProcess {
  uint64_t PID = 0;
  uint64_t PPID = 0;
  uint64_t UID = 0;
  std::string Command;
  std::string Name;
  std::string User;
  uint64_t Count = 0;
  uint64_t RSS = 0;
  uint64_t Age = 0;
  uint64_t CPUCumulative = 0;
  uint64_t CPUInstant = 0;
  uint64_t IOReadCharsCumulative = 0;
  uint64_t IOReadCharsInstant = 0;
  uint64_t IOWriteCharsCumulative = 0;
  uint64_t IOWriteCharsInstant = 0;
  uint64_t IOReadBytesCumulative = 0;
  uint64_t IOReadBytesInstant = 0;
  uint64_t IOWriteBytesCumulative = 0;
  uint64_t IOWriteBytesInstant = 0;
};

struct DataSystemText {
  std::string CpuLabel;
  std::string KernelLabel;
  std::string OsDistLabel;
  std::string OsVersionLabel;
  std::string AppApacheVersion;
  std::string AppNginxVersion;
  std::string AppMysqlVersion;
  std::string AppPgsqlVersion;
};

struct DataSystemMemory {
  uint64_t RealMemorySize = 0;
  uint64_t RealMemoryUsed = 0;
  uint64_t SwapMemorySize = 0;
  uint64_t SwapMemoryUsed = 0;
  uint64_t DiskTotalSize = 0;
  uint64_t DiskTotalUsed = 0;
};

// Embeds both parts; their keys stand directly in the "sysinfo" object, text first.
struct DataSystemInfo : DataSystemText, DataSystemMemory {};

struct DataAppApache {
  uint64_t TotalAccessCountCumulative = 0;
  uint64_t TotalAccessCountInstant = 0;
  uint64_t TotalByteCountCumulative = 0;
  uint64_t TotalByteCountInstant = 0;
  std::string Version;
  uint64_t WorkersWaiting = 0;
  uint64_t WorkersReading = 0;
  uint64_t WorkersWriting = 0;
};

struct DataAppNginx {
  uint64_t TotalAccessCountCumulative = 0;
  uint64_t TotalAccessCountInstant = 0;
  uint64_t ConnAcceptedCumulative = 0;
  uint64_t ConnAcceptedInstant = 0;
  uint64_t ConnHandledCumulative = 0;
  uint64_t ConnHandledInstant = 0;
  uint64_t ConnActiveInstant = 0;
  std::string Version;
  uint64_t WorkersWaiting = 0;
  uint64_t WorkersReading = 0;
  uint64_t WorkersWriting = 0;
};

struct DataAppMysql {
  std::string Version;
  std::map<std::string, uint64_t> Cumulative;  // never sent
  std::map<std::string, uint64_t> Instant;     // std::map keeps the byte order the wire needs
};

struct DataAppPgsql {
  std::string Version;
  uint64_t SeqScanCumulative = 0;
  uint64_t SeqScanInstant = 0;
  uint64_t IdxScanCumulative = 0;
  uint64_t IdxScanInstant = 0;
  uint64_t RowsSeqFetchCumulative = 0;
  uint64_t RowsSeqFetchInstant = 0;
  uint64_t RowsIdxFetchCumulative = 0;
  uint64_t RowsIdxFetchInstant = 0;
  uint64_t RowsSelectCumulative = 0;
  uint64_t RowsSelectInstant = 0;
  uint64_t RowsInsertCumulative = 0;
  uint64_t RowsInsertInstant = 0;
  uint64_t RowsUpdateCumulative = 0;
  uint64_t RowsUpdateInstant = 0;
  uint64_t RowsDeleteCumulative = 0;
  uint64_t RowsDeleteInstant = 0;
};

// When a sample was taken: the wall clock for "when", the monotonic clock for the interval.
struct TimeStamp {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
};

// One sample of the host. Absent sections are null pointers.
struct Data {
  uint64_t TicksPerSecond = 0;
  uint64_t UptimeTicks = 0;  // whole seconds since boot, despite the name
  std::unique_ptr<DataNetwork> Network;
  std::unique_ptr<DataMemory> Memory;
  std::unique_ptr<DataCpu> Cpu;
  std::unique_ptr<DataDisk> Disk;
  std::vector<std::unique_ptr<DataProcess>> Processes;
  std::unique_ptr<DataPorts> Ports;
  std::unique_ptr<DataSystemInfo> SysInfo;
  std::unique_ptr<DataAppApache> AppApache;
  std::unique_ptr<DataAppNginx> AppNginx;
  std::unique_ptr<DataAppMysql> AppMysql;
  std::unique_ptr<DataAppPgsql> AppPgsql;
  TimeStamp WhenTime;
  int64_t WhenSeconds = 0;
  uint64_t DurationMillis = 0;

  // Fills every Instant field from this sample's and `prev`'s running totals.
  void CalculateInstant(const Data& prev);
  // Drops idle kernel-thread groups from Processes, keeping the order of the rest.
  void FilterProcessList();
  // True when a process group named exactly `pname` is in Processes.
  bool HasProcess(std::string_view pname) const;
};

// Growth of a running total: curr - prev when it grew, else 0.
inline uint64_t Calculate(uint64_t curr, uint64_t prev) { return curr > prev ? curr - prev : 0; }
void CalculateDiskBasics(DataDiskBasics& curr, const DataDiskBasics& prev);
// True when the process group stays in the filtered list.
bool needProcessItem(const DataProcess& p);

// The upload envelope.
struct PostData {
  int64_t Version = 1;
  std::string Node;
  const Data* Payload = nullptr;
};

// The exact JSON text of a sample, or an error (non-finite load average, bad address length).
Result<std::string> EncodeData(const Data& data);
// The exact JSON text of the envelope {"version":…,"node":…,"payload":…}.
Result<std::string> EncodePostData(const PostData& post);

// An envelope as received.
struct DecodedPost {
  int64_t Version = 0;
  std::string Node;
  Data Payload;
};

// Bounds of a decoded upload, each at least ten times what a busy host sends (hundreds of process
// groups, sockets, mounts and MySQL variables; label texts under a few hundred bytes). A sender
// never comes near them; past one the whole upload is refused, naming the bound, since keeping a
// part would store a false picture of the host.
struct UploadBounds {
  static constexpr size_t kCpus = 8192;  // the kernel's own limit on CPUs
  static constexpr size_t kInterfaces = 4096;
  static constexpr size_t kDisks = 4096;  // disks, mounts and swap devices together
  static constexpr size_t kProcessGroups = 16384;
  static constexpr size_t kListenSockets = 4096;
  static constexpr size_t kConnectionEntries = 4096;
  static constexpr size_t kMysqlValues = 8192;
  static constexpr size_t kTextBytes = 4096;  // any text: names, paths, users, labels, versions
  static constexpr size_t kCommandBytes = 131072;  // one argument's limit in the kernel
  static constexpr size_t kNodeIdBytes = 1024;
};

// Reads an envelope back, strictly: exactly the encoder's members, each once and of its wire type,
// unknown members refused, "version" 1 and a node id, every list and text within UploadBounds
// (checked as the text is read, so a huge list is refused before it is built). Fills the sent
// fields (the Instant ones, the texts and gauges); running totals and WhenTime stay zero.
Result<DecodedPost> DecodePostData(std::string_view json);

}  // namespace common
