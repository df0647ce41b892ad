// The JSON encoder: a sample built from the input bytes must encode to text that a strict JSON
// parser accepts, holding the same values. Text that is not valid UTF-8 comes back with U+FFFD in
// place of each byte that is not part of a valid sequence.

#include <arpa/inet.h>

#include <cmath>

#include "tests/fuzz/fuzz_support.h"

namespace {

using nlohmann::json;

// The length of the valid UTF-8 sequence at the front of `s`, or 0 when there is none
// (Unicode's table of well-formed byte sequences: no overlong forms, no surrogates, nothing
// above U+10FFFF).
size_t validSequence(std::string_view s) {
  // Going through unsigned char keeps bytes from 0x80 up as 128 to 255; where char is signed they
  // would compare as negative.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes first, so a sequence cut off at the end of `s` fails instead of reading
  // past it. `lo` and `hi` narrow the second byte for the lead bytes that need it.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // This read has no bounds test: `s` must not be empty, which the loop in sanitized ensures.
  unsigned c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // E0 A0 80 is U+0800, the first code point that needs three bytes; a lower second byte would be
  // overlong.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED A0 80 would be U+D800, the first surrogate, so the second byte stops at 9F.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // F0 90 80 80 is U+10000, the first code point that needs four bytes.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Builds the text a parser should see for the raw bytes `s`. For example, E2 82 41 is a broken
// three-byte sequence: E2 and 82 each become U+FFFD, and 41 stays "A".
std::string sanitized(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t n = validSequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip just the bad byte, so the next one gets its own chance to start a sequence. A step of
      // zero would loop forever.
      n = 1;
    } else {
      out += s.substr(0, n);
    }
    s.remove_prefix(n);
  }
  return out;
}

// `want` is the sample's raw field; it is sanitized here, so callers must not do it first. The
// contains test guards the lookup, since indexing a const json by a missing key is undefined.
void checkString(const json& j, const std::string& key, const std::string& want) {
  FUZZ_CHECK(j.contains(key) && j[key].is_string());
  FUZZ_CHECK(j[key].get<std::string>() == sanitized(want));
}

// The parser keeps a non-negative integer as unsigned only if it fits in 64 bits; a larger one
// turns into a double. The type test therefore also shows that values up to 2^64-1 arrive without
// rounding.
void checkUint(const json& j, const std::string& key, uint64_t want) {
  FUZZ_CHECK(j.contains(key) && j[key].is_number_unsigned());
  FUZZ_CHECK(j[key].get<uint64_t>() == want);
}

void checkBool(const json& j, const std::string& key, bool want) {
  FUZZ_CHECK(j.contains(key) && j[key].is_boolean() && j[key].get<bool>() == want);
}

// Of the 16 kinds, 0 to 4 give four bytes, 5 to 11 give sixteen, 12 to 14 give none, and 15 reads
// one more byte for a length of 0 to 19, which is mostly a length the encoder must refuse.
std::string address(fuzz::ByteReader& in) {
  uint8_t kind = in.Byte() % 16;
  size_t n = kind < 5 ? 4 : kind < 12 ? 16 : kind < 15 ? 0 : in.Byte() % 20;
  std::string a;
  for (size_t i = 0; i < n; ++i) a += static_cast<char>(in.Byte());
  // Often an IPv4-mapped or zero-run address, the forms with special text.
  if (n == 16 && kind % 3 == 0) a.replace(0, 12, std::string(10, '\0') + "\xFF\xFF");
  // Zeroes bytes 2 to 9, four whole 16-bit groups, for kinds such as 7 and 10. Kinds 5, 8 and 11
  // keep their bytes as read.
  if (n == 16 && kind % 3 == 1) a.replace(2, 8, std::string(8, '\0'));
  return a;
}

// The address text must read back as the same bytes.
void checkAddress(const std::string& text, const std::string& bytes) {
  // No address is sent as empty text, which keeps it distinct from 0.0.0.0.
  if (bytes.empty()) {
    FUZZ_CHECK(text.empty());
    return;
  }
  // Sixteen bytes hold either result of inet_pton; the IPv4 form fills four.
  unsigned char buf[16];
  const bool mapped =
      bytes.size() == 16 && bytes.compare(0, 12, std::string(10, '\0') + "\xFF\xFF") == 0;
  if (bytes.size() == 4 || mapped) {
    FUZZ_CHECK(inet_pton(AF_INET, text.c_str(), buf) == 1);
    FUZZ_CHECK(std::memcmp(buf, bytes.data() + bytes.size() - 4, 4) == 0);
    return;
  }
  // `bytes` must hold sixteen bytes here. Other lengths clear `encodable` in build, so the run
  // ends before this check.
  FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), buf) == 1);
  FUZZ_CHECK(std::memcmp(buf, bytes.data(), 16) == 0);
  // inet_pton takes hex digits in either case, so lower case needs its own check.
  for (char c : text) FUZZ_CHECK(!(c >= 'A' && c <= 'F'));
}

// A sample with the verdict expected of the encoder. `encodable` starts true and build can only
// clear it, so one bad value anywhere decides for the whole sample.
struct Built {
  std::unique_ptr<common::Data> data;
  bool encodable = true;  // false when a value the wire cannot carry was put in
};

// Fields are drawn in a fixed order, so changing that order changes what a saved input means. Once
// the reader is dry, the remaining sections stay absent and the list counts are zero. A field set
// here is tested only if checkSample compares it too, so extend both together.
Built build(fuzz::ByteReader& in) {
  Built b;
  b.data = std::make_unique<common::Data>();
  common::Data& d = *b.data;
  d.TicksPerSecond = in.Number();
  d.UptimeTicks = in.Number();
  if (in.Bool()) {
    d.Network = std::make_unique<common::DataNetwork>();
    d.Network->MacAddr = in.Text();
    d.Network->Combined.Name = in.Text();
    d.Network->Combined.RxInstant = in.Number();
    // The count is read once, in the initializer, and gives zero to three entries.
    for (int n = in.Byte() % 4; n > 0; --n) {
      auto i = std::make_unique<common::DataNetworkItem>();
      i->Name = in.Text();
      i->RxInstant = in.Number();
      i->TxInstant = in.Number();
      d.Network->Interface.push_back(std::move(i));
    }
    d.Network->Ip46.RxIP6Instant = in.Number();
  }
  if (in.Bool()) {
    d.Memory = std::make_unique<common::DataMemory>();
    d.Memory->RealUsed = in.Number();
    d.Memory->SwapFree = in.Number();
  }
  if (in.Bool()) {
    d.Cpu = std::make_unique<common::DataCpu>();
    d.Cpu->CpuCount = in.Number();
    for (int n = in.Byte() % 4; n > 0; --n) {
      auto i = std::make_unique<common::DataCpuItem>();
      i->N = in.Number();
      i->UserInstant = in.Number();
      i->WaitInstant = in.Number();
      d.Cpu->CpuList.push_back(std::move(i));
    }
    d.Cpu->Combined.SystemInstant = in.Number();
    uint8_t kind = in.Byte() % 4;
    // Kind 0 takes raw bits, so NaN, infinities and tiny values occur; kind 1 gives hundredths, as
    // 137 becomes 1.37; the other two give whole numbers from 0 to 255.
    d.Cpu->LoadAvg = kind == 0   ? in.Double()
                     : kind == 1 ? static_cast<double>(in.Number()) / 100
                                 : static_cast<double>(in.Byte());
    // JSON has no form for NaN or infinity, so the encoder must report an error.
    if (!std::isfinite(d.Cpu->LoadAvg)) b.encodable = false;
  }
  if (in.Bool()) {
    d.Disk = std::make_unique<common::DataDisk>();
    // The list is optional within the section, so there are three cases: no disk section, a
    // section without a list, and a section with a list that may be empty.
    if (in.Bool()) {
      d.Disk->DiskList.emplace();
      for (int n = in.Byte() % 4; n > 0; --n) {
        auto i = std::make_unique<common::DataDiskItem>();
        i->ReadBytesInstant = in.Number();
        i->BytesTotal = in.Number();
        i->Name = in.Text();
        i->Path = in.Text();
        i->IsMounted = in.Bool();
        i->IsSwap = in.Bool();
        d.Disk->DiskList->push_back(std::move(i));
      }
    }
    d.Disk->Combined.WriteCountInstant = in.Number();
  }
  for (int n = in.Byte() % 4; n > 0; --n) {
    auto p = std::make_unique<common::DataProcess>();
    p->Command = in.Text(40);
    p->Name = in.Text();
    p->User = in.Text();
    p->Count = in.Number();
    p->IOWriteBytesInstant = in.Number();
    d.Processes.push_back(std::move(p));
  }
  if (in.Bool()) {
    d.Ports = std::make_unique<common::DataPorts>();
    for (int n = in.Byte() % 3; n > 0; --n) {
      auto l = std::make_unique<common::DataPortsListenItem>();
      l->Name = in.Text();
      l->Type = in.Text(5);
      l->SrcAddr = address(in);
      // The cast keeps the low 16 bits: 65616 becomes port 80.
      l->SrcPort = static_cast<uint16_t>(in.Number());
      // Lengths other than these come only from kind 15 in address().
      if (l->SrcAddr.size() != 0 && l->SrcAddr.size() != 4 && l->SrcAddr.size() != 16) {
        b.encodable = false;
      }
      d.Ports->Listen.push_back(std::move(l));
    }
    for (int n = in.Byte() % 3; n > 0; --n) {
      auto a = std::make_unique<common::DataPortsActiveItem>();
      a->User = in.Text();
      a->Count = in.Number();
      d.Ports->Active.push_back(std::move(a));
    }
  }
  if (in.Bool()) {
    d.SysInfo = std::make_unique<common::DataSystemInfo>();
    d.SysInfo->CpuLabel = in.Text(40);
    d.SysInfo->OsDistLabel = in.Text();
    d.SysInfo->AppPgsqlVersion = in.Text();
    d.SysInfo->DiskTotalUsed = in.Number();
  }
  if (in.Bool()) {
    d.AppApache = std::make_unique<common::DataAppApache>();
    d.AppApache->Version = in.Text();
    d.AppApache->TotalByteCountInstant = in.Number();
  }
  if (in.Bool()) {
    d.AppNginx = std::make_unique<common::DataAppNginx>();
    d.AppNginx->Version = in.Text();
    d.AppNginx->ConnActiveInstant = in.Number();
  }
  if (in.Bool()) {
    d.AppMysql = std::make_unique<common::DataAppMysql>();
    d.AppMysql->Version = in.Text();
    // The right side of an assignment is evaluated first, so the number is read before the key. A
    // repeated key overwrites its entry, leaving fewer entries than `n`.
    for (int n = in.Byte() % 4; n > 0; --n) d.AppMysql->Instant[in.Text()] = in.Number();
  }
  if (in.Bool()) {
    d.AppPgsql = std::make_unique<common::DataAppPgsql>();
    d.AppPgsql->Version = in.Text();
    d.AppPgsql->RowsDeleteInstant = in.Number();
  }
  // Any bit pattern is allowed, so times before 1970 occur: eight FF bytes give -1.
  d.WhenSeconds = static_cast<int64_t>(in.U64());
  d.DurationMillis = in.Number();
  return b;
}

// Compares the parsed text with the sample, field by field, for what build fills in. List sizes
// are compared before elements are indexed, because indexing a const json array has no bounds
// check. A missing key reached through at() throws, which also ends the run.
void checkSample(const json& j, const common::Data& d) {
  FUZZ_CHECK(j.is_object());
  checkUint(j, "ticks", d.TicksPerSecond);
  checkUint(j, "uptime", d.UptimeTicks);
  // The time is signed, so checkUint would reject a negative one; is_number_integer accepts both
  // signs.
  FUZZ_CHECK(j.at("when").is_number_integer() && j.at("when").get<int64_t>() == d.WhenSeconds);
  checkUint(j, "duration", d.DurationMillis);

  if (!d.Network) {
    FUZZ_CHECK(j.at("network").is_null());
  } else {
    const json& n = j.at("network");
    checkString(n, "mac_addr", d.Network->MacAddr);
    checkString(n.at("combined"), "name", d.Network->Combined.Name);
    checkUint(n.at("combined"), "rx", d.Network->Combined.RxInstant);
    FUZZ_CHECK(n.at("interface_list").size() == d.Network->Interface.size());
    for (size_t i = 0; i < d.Network->Interface.size(); ++i) {
      checkString(n.at("interface_list")[i], "name", d.Network->Interface[i]->Name);
      checkUint(n.at("interface_list")[i], "tx", d.Network->Interface[i]->TxInstant);
    }
    checkUint(n.at("ip4_ip6"), "ip6_rx", d.Network->Ip46.RxIP6Instant);
  }
  if (!d.Memory) {
    FUZZ_CHECK(j.at("memory").is_null());
  } else {
    checkUint(j.at("memory"), "real_used", d.Memory->RealUsed);
    checkUint(j.at("memory"), "swap_free", d.Memory->SwapFree);
  }
  if (!d.Cpu) {
    FUZZ_CHECK(j.at("cpu").is_null());
  } else {
    const json& c = j.at("cpu");
    checkUint(c, "cpu_count", d.Cpu->CpuCount);
    FUZZ_CHECK(c.at("cpu_list").size() == d.Cpu->CpuList.size());
    for (size_t i = 0; i < d.Cpu->CpuList.size(); ++i) {
      checkUint(c.at("cpu_list")[i], "n", d.Cpu->CpuList[i]->N);
      checkUint(c.at("cpu_list")[i], "user", d.Cpu->CpuList[i]->UserInstant);
      checkUint(c.at("cpu_list")[i], "wait", d.Cpu->CpuList[i]->WaitInstant);
    }
    checkUint(c.at("combined"), "system", d.Cpu->Combined.SystemInstant);
    // Shortest round-trip digits: the number reads back as the very same double.
    FUZZ_CHECK(c.at("load_avg").is_number());
    FUZZ_CHECK(c.at("load_avg").get<double>() == d.Cpu->LoadAvg);
  }
  if (!d.Disk) {
    FUZZ_CHECK(j.at("disk").is_null());
  } else {
    const json& k = j.at("disk");
    // A missing list is null and an empty one is [], and the two must not be mixed up.
    if (!d.Disk->DiskList) {
      FUZZ_CHECK(k.at("disk_list").is_null());
    } else {
      // The size of a JSON null is 0, so without is_array an empty list sent as null would pass.
      FUZZ_CHECK(k.at("disk_list").is_array() &&
                 k.at("disk_list").size() == d.Disk->DiskList->size());
      for (size_t i = 0; i < d.Disk->DiskList->size(); ++i) {
        const common::DataDiskItem& item = *(*d.Disk->DiskList)[i];
        const json& e = k.at("disk_list")[i];
        checkUint(e, "read_bytes", item.ReadBytesInstant);
        checkUint(e, "bytes_total", item.BytesTotal);
        checkString(e, "name", item.Name);
        checkString(e, "path", item.Path);
        checkBool(e, "is_mounted", item.IsMounted);
        checkBool(e, "is_swap", item.IsSwap);
      }
    }
    checkUint(k.at("combined"), "write_count", d.Disk->Combined.WriteCountInstant);
  }
  // Processes have no absent state: with none, the value must still be an array.
  FUZZ_CHECK(j.at("processes").is_array() && j.at("processes").size() == d.Processes.size());
  for (size_t i = 0; i < d.Processes.size(); ++i) {
    const json& p = j.at("processes")[i];
    checkString(p, "command", d.Processes[i]->Command);
    checkString(p, "name", d.Processes[i]->Name);
    checkString(p, "user", d.Processes[i]->User);
    checkUint(p, "count", d.Processes[i]->Count);
    checkUint(p, "io_write_bytes", d.Processes[i]->IOWriteBytesInstant);
  }
  if (!d.Ports) {
    FUZZ_CHECK(j.at("ports").is_null());
  } else {
    const json& p = j.at("ports");
    FUZZ_CHECK(p.at("listen").size() == d.Ports->Listen.size());
    for (size_t i = 0; i < d.Ports->Listen.size(); ++i) {
      const common::DataPortsListenItem& l = *d.Ports->Listen[i];
      checkString(p.at("listen")[i], "name", l.Name);
      checkString(p.at("listen")[i], "type", l.Type);
      checkUint(p.at("listen")[i], "port", l.SrcPort);
      // Testing the type first makes a wrong one a reported check; get would throw instead.
      FUZZ_CHECK(p.at("listen")[i].at("addr").is_string());
      checkAddress(p.at("listen")[i].at("addr").get<std::string>(), l.SrcAddr);
    }
    FUZZ_CHECK(p.at("active").size() == d.Ports->Active.size());
    for (size_t i = 0; i < d.Ports->Active.size(); ++i) {
      checkString(p.at("active")[i], "user", d.Ports->Active[i]->User);
      checkUint(p.at("active")[i], "count", d.Ports->Active[i]->Count);
    }
  }
  if (!d.SysInfo) {
    FUZZ_CHECK(j.at("sysinfo").is_null());
  } else {
    checkString(j.at("sysinfo"), "cpu_label", d.SysInfo->CpuLabel);
    checkString(j.at("sysinfo"), "os_dist_label", d.SysInfo->OsDistLabel);
    checkString(j.at("sysinfo"), "app_pgsql_version", d.SysInfo->AppPgsqlVersion);
    checkUint(j.at("sysinfo"), "disk_total_used", d.SysInfo->DiskTotalUsed);
  }
  // Absent application sections are left out, not sent as null.
  FUZZ_CHECK(j.contains("app_apache") == (d.AppApache != nullptr));
  if (d.AppApache) {
    checkString(j.at("app_apache"), "version", d.AppApache->Version);
    checkUint(j.at("app_apache"), "total_byte_count", d.AppApache->TotalByteCountInstant);
  }
  FUZZ_CHECK(j.contains("app_nginx") == (d.AppNginx != nullptr));
  if (d.AppNginx) {
    checkString(j.at("app_nginx"), "version", d.AppNginx->Version);
    checkUint(j.at("app_nginx"), "conn_active", d.AppNginx->ConnActiveInstant);
  }
  FUZZ_CHECK(j.contains("app_mysql") == (d.AppMysql != nullptr));
  if (d.AppMysql) {
    checkString(j.at("app_mysql"), "version", d.AppMysql->Version);
    // Distinct keys can become one once invalid bytes are replaced; the later one in the map's
    // order is what a parser keeps.
    std::map<std::string, uint64_t> want;
    // Repeats the collapse by overwriting in map order: keys FF and FE both become U+FFFD, and the
    // one visited later supplies the value.
    for (const auto& [k, v] : d.AppMysql->Instant) want[sanitized(k)] = v;
    const json& values = j.at("app_mysql").at("values");
    FUZZ_CHECK(values.size() == want.size());
    for (const auto& [k, v] : want) checkUint(values, k, v);
  }
  FUZZ_CHECK(j.contains("app_pgsql") == (d.AppPgsql != nullptr));
  if (d.AppPgsql) {
    checkString(j.at("app_pgsql"), "version", d.AppPgsql->Version);
    checkUint(j.at("app_pgsql"), "rows_delete", d.AppPgsql->RowsDeleteInstant);
  }
}

// Text that is safe inside HTML and JavaScript: no raw < > & and no raw line or paragraph
// separators.
void checkEscaped(std::string_view text) {
  FUZZ_CHECK(text.find_first_of("<>&") == std::string_view::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA9") == std::string_view::npos);
}

}  // namespace

// Encodes one sample twice, alone and inside an envelope. The first text is compared with the
// sample, and the envelope's payload then only has to equal that parsed result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  std::string node = in.Text(16);
  Built b = build(in);
  common::Result<std::string> text = common::EncodeData(*b.data);
  // Works both ways: refusing a sample that can be sent fails, and so does accepting one that
  // cannot.
  FUZZ_CHECK(!text.error == b.encodable);
  if (text.error) {
    // An error must not come with partial text.
    FUZZ_CHECK(text.value.empty());
    return 0;
  }
  checkEscaped(text.value);
  json j = json::parse(text.value, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!j.is_discarded());
  checkSample(j, *b.data);

  common::PostData post;
  post.Node = node;
  // `post` holds a plain pointer, so `b` must outlive the encoding below.
  post.Payload = b.data.get();
  common::Result<std::string> envelope = common::EncodePostData(post);
  FUZZ_CHECK(!envelope.error);
  checkEscaped(envelope.value);
  json e = json::parse(envelope.value, nullptr, /*allow_exceptions=*/false);
  // Exactly three members, so a stray extra key fails too.
  FUZZ_CHECK(!e.is_discarded() && e.is_object() && e.size() == 3);
  checkString(e, "node", node);
  // Compares by value at every depth; the order of object members does not matter.
  FUZZ_CHECK(e.at("payload") == j);
  return 0;
}
