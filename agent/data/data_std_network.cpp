#include "agent/data/data_std_network.h"

#include <re2/re2.h>

#include <memory>
#include <utility>

#include "agent/data/collectors.h"
#include "agent/utils/util_data.h"

namespace data {
namespace {

// The kernel right-aligns interface names in six columns, so a name of six characters or more
// starts the line with no white space at all: the leading run is optional.
const RE2& interfacePattern() {
  static const RE2 re(R"(^\s*([a-zA-Z0-9]+):\s+\d+)", RE2::Latin1);
  return re;
}

}  // namespace

std::string parseNetDev(std::string_view text, common::DataNetwork& net) {
  std::string candidate;
  bool haveCandidate = false;
  const RE2& re = interfacePattern();
  utils::ForEachLine(text, [&](std::string_view line) {
    re2::StringPiece name;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &name)) return;
    std::vector<std::string_view> fields = utils::SplitFields(line);
    if (fields.size() < 10) return;  // never written by the kernel; skip rather than guess
    uint64_t rx = utils::ParseUintField(fields[1]);
    uint64_t tx = utils::ParseUintField(fields[9]);
    if (rx == 0 && tx == 0) return;
    auto item = std::make_unique<common::DataNetworkItem>();
    item->Name.assign(name.data(), name.size());
    item->RxCumulative = rx;
    item->TxCumulative = tx;
    const bool loopback = item->Name.starts_with("lo");
    if (!loopback) {
      net.Combined.RxCumulative += rx;
      net.Combined.TxCumulative += tx;
      if (!haveCandidate) {
        candidate = item->Name;
        haveCandidate = true;
      }
    }
    net.Interface.push_back(std::move(item));
  });
  return candidate;
}

void parseNetstat(std::string_view text, common::DataNetworkIp46& ip) {
  utils::ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("IpExt:")) return;
    std::vector<std::string_view> fields = utils::SplitFields(line);
    if (fields.size() < 9) return;
    // Taken by position: in the kernel's layout these are InOctets and OutOctets. The heading
    // line reads as zeros and the values line that follows it overwrites them.
    ip.RxIP4Cumulative = utils::ParseUintField(fields[7]);
    ip.TxIP4Cumulative = utils::ParseUintField(fields[8]);
  });
}

void parseSnmp6(std::string_view text, common::DataNetworkIp46& ip) {
  utils::ForEachLine(text, [&](std::string_view line) {
    if (line.find("Octet") == std::string_view::npos) return;
    std::vector<std::string_view> fields = utils::SplitFields(line);
    if (fields.size() < 2) return;
    if (fields[0] == "Ip6InOctets") {
      ip.RxIP6Cumulative = utils::ParseUintField(fields[1]);
    } else if (fields[0] == "Ip6OutOctets") {
      ip.TxIP6Cumulative = utils::ParseUintField(fields[1]);
    }
  });
}

common::Error GetDataNetwork(common::Data& data, const utils::HostFs& fs) {
  common::Result<utils::ProcFSFile> dev = utils::ReadProcFSFile("net/dev", fs);
  if (dev.error) return dev.error;

  auto net = std::make_unique<common::DataNetwork>();
  net->Combined.Name = "combined";
  std::string candidate = parseNetDev(dev.value.GetAsString(), *net);

  // eth0's address wins whether or not eth0 carried traffic.
  common::Result<std::string> mac = common::ReadWholeFile(fs.Sys("class/net/eth0/address"));
  if (mac.error && !candidate.empty()) {
    mac = common::ReadWholeFile(fs.Sys("class/net/" + candidate + "/address"));
  }
  if (!mac.error) net->MacAddr = std::string(utils::TrimSpace(mac.value));

  common::DataNetworkIp46& ip = net->Ip46;
  data.Network = std::move(net);

  common::Result<utils::ProcFSFile> netstat = utils::ReadProcFSFile("net/netstat", fs);
  if (netstat.error) return netstat.error;
  parseNetstat(netstat.value.GetAsString(), ip);

  common::Result<utils::ProcFSFile> snmp6 = utils::ReadProcFSFile("net/snmp6", fs);
  if (snmp6.error) return snmp6.error;
  parseSnmp6(snmp6.value.GetAsString(), ip);
  return {};
}

}  // namespace data
