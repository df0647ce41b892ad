#include "agent/data/data_std_disk.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "agent/data/collectors.h"
#include "agent/utils/util_data.h"
#include "agent/utils/util_statfs.h"

namespace data {
namespace {

// The kernel counts the sectors of /proc/diskstats in 512-byte units whatever the device's own
// sector size, so a 4 KiB-sector device must not be scaled by its hw_sector_size.
constexpr uint64_t kStatSectorSize = 512;

// The target of a symbolic link, or nothing when it cannot be read.
std::optional<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// Resolves the device of one mount line into the entry's name: the real root device for
// /dev/root, the linked device for UUID=..., and "/dev/" removed. `cmdline` caches the kernel
// command line for the call (nothing inside when it could not be read).
std::string deviceName(std::string devName, const utils::HostFs& fs,
                       std::optional<std::optional<std::string>>& cmdline) {
  if (devName == "/dev/root") {
    if (!cmdline) {
      common::Result<utils::ProcFSFile> f = utils::ReadProcFSFile("cmdline", fs);
      cmdline.emplace();
      if (!f.error) *cmdline = f.value.GetAsString();
    }
    if (cmdline->has_value()) {
      if (std::optional<std::string> root = parseRootParameter(**cmdline)) devName = *root;
    }
  }
  constexpr std::string_view kUuid = "UUID=";
  if (devName.starts_with(kUuid)) {
    std::string uuid = devName.substr(kUuid.size());
    // The link is read under the host's /dev root, but its target is relative to the logical
    // directory, which gives a name under "/dev/".
    if (std::optional<std::string> target = readLink(fs.Dev("disk/by-uuid/" + uuid))) {
      devName = utils::CleanPath("/dev/disk/by-uuid/" + *target);
    }
  }
  constexpr std::string_view kDev = "/dev/";
  if (devName.starts_with(kDev)) devName.erase(0, kDev.size());
  return devName;
}

void fillSpace(common::DataDiskItem& item, const std::string& mountPoint,
               utils::StatfsWithDeadline& statfsCalls) {
  struct statfs st {};
  // A mount that does not answer in time is reported with zero space rather than stopping the
  // cycle.
  if (!statfsCalls.Query(mountPoint, &st)) return;
  const uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  // All free blocks, the superuser's reserve included.
  item.BytesFree = static_cast<uint64_t>(st.f_bfree) * bsize;
  item.BytesTotal = static_cast<uint64_t>(st.f_blocks) * bsize;
  item.INodeFree = static_cast<uint64_t>(st.f_ffree);
  item.INodeTotal = static_cast<uint64_t>(st.f_files);
}

}  // namespace

SwapDeviceMap parseSwapDevices(std::string_view text) {
  SwapDeviceMap swaps;
  utils::ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("/")) return;  // the heading line
    std::vector<std::string_view> fields = utils::SplitFields(line);
    if (fields.size() < 4 || fields[1] != "partition") return;
    swapDevice dev;
    std::string_view name = fields[0];
    if (name.starts_with("/dev/")) name.remove_prefix(5);
    dev.DevName = std::string(name);
    dev.Size = utils::ParseUintField(fields[2]) * 1024;
    dev.Used = utils::ParseUintField(fields[3]) * 1024;
    swaps.insert_or_assign(dev.DevName, std::move(dev));
  });
  return swaps;
}

SwapDeviceMap getSwapDevicesAsMap(const utils::HostFs& fs) {
  common::Result<utils::ProcFSFile> f = utils::ReadProcFSFile("swaps", fs);
  if (f.error) return {};
  return parseSwapDevices(f.value.GetAsString());
}

std::optional<std::string> parseRootParameter(std::string_view cmdline) {
  constexpr std::string_view kRoot = "root=";
  size_t at = cmdline.find(kRoot);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = cmdline.substr(at + kRoot.size());
  // The text ends with a line feed; a last parameter must not keep it.
  size_t end = value.find_first_of(" \n");
  if (end != std::string_view::npos) value = value.substr(0, end);
  return std::string(value);
}

std::string decodeMountPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 3 < path.size()) {
      std::string_view code = path.substr(i + 1, 3);
      char c = 0;
      if (code == "040") {
        c = ' ';
      } else if (code == "011") {
        c = '\t';
      } else if (code == "012") {
        c = '\n';
      } else if (code == "134") {
        c = '\\';
      }
      if (c != 0) {
        out += c;
        i += 3;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

std::vector<mountLine> parseMountTable(std::string_view text) {
  std::vector<mountLine> mounts;
  utils::ForEachLine(text, [&](std::string_view line) {
    // Only devices named by a path: proc, tmpfs and host:path shares begin otherwise.
    if (!line.starts_with("/")) return;
    std::vector<std::string_view> fields = utils::SplitFields(line);
    if (fields.size() < 2) return;
    mounts.push_back({std::string(fields[0]), std::string(fields[1])});
  });
  return mounts;
}

std::vector<diskStatsLine> parseDiskStats(std::string_view text) {
  std::vector<diskStatsLine> lines;
  utils::ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> fields = utils::SplitFields(line);
    if (fields.size() < 10) return;
    diskStatsLine d;
    d.Name = std::string(fields[2]);
    d.Reads = utils::ParseUintField(fields[3]);
    d.SectorsRead = utils::ParseUintField(fields[5]);
    d.Writes = utils::ParseUintField(fields[7]);
    d.SectorsWritten = utils::ParseUintField(fields[9]);
    lines.push_back(std::move(d));
  });
  return lines;
}

void applyDiskStats(std::string_view text,
                    const std::map<std::string, common::DataDiskItem*, std::less<>>& entries,
                    const SwapDeviceMap& swaps, common::DataDisk& disk) {
  for (const diskStatsLine& d : parseDiskStats(text)) {
    if (d.Reads == 0 && d.Writes == 0) continue;
    common::DataDiskItem scratch;
    auto it = entries.find(d.Name);
    common::DataDiskItem& target = it != entries.end() ? *it->second : scratch;
    if (swaps.count(d.Name) != 0) target.IsSwap = true;
    target.ReadCountCumulative = d.Reads;
    target.WriteCountCumulative = d.Writes;
    target.ReadBytesCumulative = d.SectorsRead * kStatSectorSize;
    target.WriteBytesCumulative = d.SectorsWritten * kStatSectorSize;
    disk.Combined.ReadCountCumulative += d.Reads;
    disk.Combined.WriteCountCumulative += d.Writes;
    disk.Combined.ReadBytesCumulative += d.SectorsRead * kStatSectorSize;
    disk.Combined.WriteBytesCumulative += d.SectorsWritten * kStatSectorSize;
  }
}

common::Error GetDataDisks(common::Data& data, const utils::HostFs& fs) {
  data.Disk = std::make_unique<common::DataDisk>();
  common::DataDisk& disk = *data.Disk;
  SwapDeviceMap swaps = getSwapDevicesAsMap(fs);

  common::Result<std::string> mtab = common::ReadWholeFile(fs.Etc("mtab"));
  if (mtab.error) return mtab.error;

  std::map<std::string, common::DataDiskItem*, std::less<>> entries;
  auto add = [&](std::unique_ptr<common::DataDiskItem> item) {
    if (!disk.DiskList) disk.DiskList.emplace();
    entries.insert_or_assign(item->Name, item.get());
    disk.DiskList->push_back(std::move(item));
  };

  std::optional<std::optional<std::string>> cmdline;
  utils::StatfsWithDeadline statfsCalls;
  for (mountLine& m : parseMountTable(mtab.value)) {
    auto item = std::make_unique<common::DataDiskItem>();
    item->Name = deviceName(std::move(m.Device), fs, cmdline);
    item->IsMounted = true;
    // Path stays as the table writes it; statfs needs the real directory name.
    fillSpace(*item, decodeMountPath(m.Path), statfsCalls);
    item->Path = std::move(m.Path);
    add(std::move(item));
  }

  for (const auto& [name, swap] : swaps) {
    if (entries.count(name) != 0) continue;
    auto item = std::make_unique<common::DataDiskItem>();
    item->Name = swap.DevName;
    item->Path = "swap-" + swap.DevName;
    item->IsMounted = true;
    item->IsSwap = true;
    item->BytesTotal = swap.Size;
    item->BytesFree = swap.Size - swap.Used;
    add(std::move(item));
  }

  common::Result<utils::ProcFSFile> stats = utils::ReadProcFSFile("diskstats", fs);
  if (stats.error) return stats.error;
  applyDiskStats(stats.value.GetAsString(), entries, swaps, disk);
  return {};
}

}  // namespace data
