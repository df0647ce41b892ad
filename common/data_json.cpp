#include "common/data.h"
#include "common/json_writer.h"

namespace common {
namespace {

// Writes the sample in the wire's member order; the first error ends the encoding.
class Encoder {
 public:
  explicit Encoder(std::string& out) : w_(out) {}

  Error Sample(const Data& d) {
    w_.BeginObject();
    w_.Field("ticks", d.TicksPerSecond);
    w_.Field("uptime", d.UptimeTicks);
    w_.Key("network");
    if (d.Network) Network(*d.Network); else w_.Null();
    w_.Key("memory");
    if (d.Memory) Memory(*d.Memory); else w_.Null();
    w_.Key("cpu");
    if (d.Cpu) {
      if (Error e = Cpu(*d.Cpu)) return e;
    } else {
      w_.Null();
    }
    w_.Key("disk");
    if (d.Disk) Disk(*d.Disk); else w_.Null();
    w_.Key("processes");
    w_.BeginArray();
    for (const auto& p : d.Processes) Process(*p);
    w_.EndArray();
    w_.Key("ports");
    if (d.Ports) {
      if (Error e = Ports(*d.Ports)) return e;
    } else {
      w_.Null();
    }
    w_.Key("sysinfo");
    if (d.SysInfo) SysInfo(*d.SysInfo); else w_.Null();
    if (d.AppApache) {
      w_.Key("app_apache");
      Apache(*d.AppApache);
    }
    if (d.AppNginx) {
      w_.Key("app_nginx");
      Nginx(*d.AppNginx);
    }
    if (d.AppMysql) {
      w_.Key("app_mysql");
      Mysql(*d.AppMysql);
    }
    if (d.AppPgsql) {
      w_.Key("app_pgsql");
      Pgsql(*d.AppPgsql);
    }
    w_.Key("when");
    w_.Int(d.WhenSeconds);
    w_.Field("duration", d.DurationMillis);
    w_.EndObject();
    return {};
  }

 private:
  void NetworkItem(const DataNetworkItem& i) {
    w_.BeginObject();
    w_.Field("name", i.Name);
    w_.Field("rx", i.RxInstant);
    w_.Field("tx", i.TxInstant);
    w_.EndObject();
  }

  void Network(const DataNetwork& n) {
    w_.BeginObject();
    w_.Field("mac_addr", n.MacAddr);
    w_.Key("combined");
    NetworkItem(n.Combined);
    w_.Key("interface_list");
    w_.BeginArray();
    for (const auto& i : n.Interface) NetworkItem(*i);
    w_.EndArray();
    w_.Key("ip4_ip6");
    w_.BeginObject();
    w_.Field("ip4_rx", n.Ip46.RxIP4Instant);
    w_.Field("ip4_tx", n.Ip46.TxIP4Instant);
    w_.Field("ip6_rx", n.Ip46.RxIP6Instant);
    w_.Field("ip6_tx", n.Ip46.TxIP6Instant);
    w_.EndObject();
    w_.EndObject();
  }

  void Memory(const DataMemory& m) {
    w_.BeginObject();
    w_.Field("real_used", m.RealUsed);
    w_.Field("real_free", m.RealFree);
    w_.Field("real_buffers", m.RealBuffers);
    w_.Field("real_cache", m.RealCache);
    w_.Field("swap_used", m.SwapUsed);
    w_.Field("swap_free", m.SwapFree);
    w_.EndObject();
  }

  void CpuItem(const DataCpuItem& c) {
    w_.BeginObject();
    w_.Field("n", c.N);
    w_.Field("user", c.UserInstant);
    w_.Field("system", c.SystemInstant);
    w_.Field("wait", c.WaitInstant);
    w_.EndObject();
  }

  Error Cpu(const DataCpu& c) {
    w_.BeginObject();
    w_.Field("cpu_count", c.CpuCount);
    w_.Key("cpu_list");
    w_.BeginArray();
    for (const auto& i : c.CpuList) CpuItem(*i);
    w_.EndArray();
    w_.Key("combined");
    CpuItem(c.Combined);
    w_.Key("load_avg");
    if (Error e = w_.Double(c.LoadAvg)) return e;
    w_.EndObject();
    return {};
  }

  void DiskBasics(const DataDiskBasics& b) {
    w_.Field("read_count", b.ReadCountInstant);
    w_.Field("write_count", b.WriteCountInstant);
    w_.Field("read_bytes", b.ReadBytesInstant);
    w_.Field("write_bytes", b.WriteBytesInstant);
  }

  void Disk(const DataDisk& d) {
    w_.BeginObject();
    w_.Key("disk_list");
    if (d.DiskList) {
      w_.BeginArray();
      for (const auto& i : *d.DiskList) {
        w_.BeginObject();
        DiskBasics(*i);
        w_.Field("bytes_free", i->BytesFree);
        w_.Field("bytes_total", i->BytesTotal);
        w_.Field("inode_free", i->INodeFree);
        w_.Field("inode_total", i->INodeTotal);
        w_.Field("name", i->Name);
        w_.Field("path", i->Path);
        w_.FieldBool("is_mounted", i->IsMounted);
        w_.FieldBool("is_swap", i->IsSwap);
        w_.EndObject();
      }
      w_.EndArray();
    } else {
      w_.Null();
    }
    w_.Key("combined");
    w_.BeginObject();
    DiskBasics(d.Combined);
    w_.EndObject();
    w_.EndObject();
  }

  void Process(const DataProcess& p) {
    w_.BeginObject();
    w_.Field("command", p.Command);
    w_.Field("name", p.Name);
    w_.Field("user", p.User);
    w_.Field("count", p.Count);
    w_.Field("rss", p.RSS);
    w_.Field("age", p.Age);
    w_.Field("cpu", p.CPUInstant);
    w_.Field("io_read_chars", p.IOReadCharsInstant);
    w_.Field("io_write_chars", p.IOWriteCharsInstant);
    w_.Field("io_read_bytes", p.IOReadBytesInstant);
    w_.Field("io_write_bytes", p.IOWriteBytesInstant);
    w_.EndObject();
  }

  Error Ports(const DataPorts& p) {
    w_.BeginObject();
    w_.Key("listen");
    w_.BeginArray();
    for (const auto& l : p.Listen) {
      Result<std::string> addr = FormatIp(l->SrcAddr);
      if (addr.error) return addr.error;
      w_.BeginObject();
      w_.Field("user", l->User);
      w_.Field("name", l->Name);
      w_.Field("type", l->Type);
      w_.Field("addr", addr.value);
      w_.Field("port", static_cast<uint64_t>(l->SrcPort));
      w_.EndObject();
    }
    w_.EndArray();
    w_.Key("active");
    w_.BeginArray();
    for (const auto& a : p.Active) {
      w_.BeginObject();
      w_.Field("user", a->User);
      w_.Field("name", a->Name);
      w_.Field("count", a->Count);
      w_.EndObject();
    }
    w_.EndArray();
    w_.EndObject();
    return {};
  }

  void SysInfo(const DataSystemInfo& s) {
    w_.BeginObject();
    w_.Field("cpu_label", s.CpuLabel);
    w_.Field("kernel_label", s.KernelLabel);
    w_.Field("os_dist_label", s.OsDistLabel);
    w_.Field("os_version_label", s.OsVersionLabel);
    w_.Field("app_apache_version", s.AppApacheVersion);
    w_.Field("app_nginx_version", s.AppNginxVersion);
    w_.Field("app_mysql_version", s.AppMysqlVersion);
    w_.Field("app_pgsql_version", s.AppPgsqlVersion);
    w_.Field("mem_real_size", s.RealMemorySize);
    w_.Field("mem_real_used", s.RealMemoryUsed);
    w_.Field("mem_swap_size", s.SwapMemorySize);
    w_.Field("mem_swap_used", s.SwapMemoryUsed);
    w_.Field("disk_total_size", s.DiskTotalSize);
    w_.Field("disk_total_used", s.DiskTotalUsed);
    w_.EndObject();
  }

  void Apache(const DataAppApache& a) {
    w_.BeginObject();
    w_.Field("total_access_count", a.TotalAccessCountInstant);
    w_.Field("total_byte_count", a.TotalByteCountInstant);
    w_.Field("version", a.Version);
    w_.Field("workers_waiting", a.WorkersWaiting);
    w_.Field("workers_reading", a.WorkersReading);
    w_.Field("workers_writing", a.WorkersWriting);
    w_.EndObject();
  }

  void Nginx(const DataAppNginx& n) {
    w_.BeginObject();
    w_.Field("total_access_count", n.TotalAccessCountInstant);
    w_.Field("conn_accepted", n.ConnAcceptedInstant);
    w_.Field("conn_handled", n.ConnHandledInstant);
    w_.Field("conn_active", n.ConnActiveInstant);
    w_.Field("version", n.Version);
    w_.Field("workers_waiting", n.WorkersWaiting);
    w_.Field("workers_reading", n.WorkersReading);
    w_.Field("workers_writing", n.WorkersWriting);
    w_.EndObject();
  }

  void Mysql(const DataAppMysql& m) {
    w_.BeginObject();
    w_.Field("version", m.Version);
    w_.Key("values");
    w_.BeginObject();
    for (const auto& [k, v] : m.Instant) w_.Field(k, v);
    w_.EndObject();
    w_.EndObject();
  }

  void Pgsql(const DataAppPgsql& p) {
    w_.BeginObject();
    w_.Field("version", p.Version);
    w_.Field("seq_scan", p.SeqScanInstant);
    w_.Field("idx_scan", p.IdxScanInstant);
    w_.Field("rows_seq_scan_select", p.RowsSeqFetchInstant);
    w_.Field("rows_idx_scan_select", p.RowsIdxFetchInstant);
    w_.Field("rows_select", p.RowsSelectInstant);
    w_.Field("rows_insert", p.RowsInsertInstant);
    w_.Field("rows_update", p.RowsUpdateInstant);
    w_.Field("rows_delete", p.RowsDeleteInstant);
    w_.EndObject();
  }

  JsonWriter w_;
};

}  // namespace

Result<std::string> EncodeData(const Data& data) {
  Result<std::string> r;
  if (Error e = Encoder(r.value).Sample(data)) {
    r.value.clear();
    r.error = e;
  }
  return r;
}

Result<std::string> EncodePostData(const PostData& post) {
  Result<std::string> r;
  std::string& out = r.value;
  out += "{\"version\":";
  AppendJsonInt(out, post.Version);
  out += ",\"node\":";
  AppendJsonString(out, post.Node);
  out += ",\"payload\":";
  if (post.Payload == nullptr) {
    out += "null";
  } else if (Error e = Encoder(out).Sample(*post.Payload)) {
    out.clear();
    r.error = e;
    return r;
  }
  out += '}';
  return r;
}

}  // namespace common
