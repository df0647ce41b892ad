// /proc/diskstats text, applied to a disk section with one entry per parsed line name.

#include "agent/data/data_std_disk.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::vector<data::diskStatsLine> lines = data::parseDiskStats(text);
  for (const data::diskStatsLine& l : lines) FUZZ_CHECK(!l.Name.empty());

  common::Data d;
  d.Disk = std::make_unique<common::DataDisk>();
  d.Disk->DiskList.emplace();
  std::map<std::string, common::DataDiskItem*, std::less<>> entries;
  // Every other line's device has an entry; the rest only add to the combined row.
  for (size_t i = 0; i < lines.size(); i += 2) {
    auto item = std::make_unique<common::DataDiskItem>();
    item->Name = lines[i].Name;
    item->Path = "/" + lines[i].Name;
    entries.insert_or_assign(item->Name, item.get());
    d.Disk->DiskList->push_back(std::move(item));
  }
  data::SwapDeviceMap swaps;
  if (!lines.empty()) swaps[lines.back().Name] = data::swapDevice{lines.back().Name, 0, 0};
  data::applyDiskStats(text, entries, swaps, *d.Disk);
  fuzz::EncodeAndParse(d);
  return 0;
}
