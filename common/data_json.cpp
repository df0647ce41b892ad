// The sample's JSON form, in both directions. Each record is described once, as a table of its
// members in wire order; the encoder walks the tables to write, the strict decoder walks the
// same tables to read, so the two cannot drift apart.

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>
#include <utility>

#include "common/data.h"
#include "common/json_writer.h"

namespace common {
namespace {

// One scalar token of the text being decoded.
struct Token {
  // Tells which of the fields below is set; the rest keep their defaults. nlohmann's parser
  // reports a whole number without a minus sign as unsigned, a negative one as signed, and one
  // with a fraction or too large for 64 bits as a double.
  enum Type { kNull, kBool, kUint, kInt, kDouble, kString } type = kNull;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string* s = nullptr;  // moved from by the member that takes it
};

// Declared ahead because the two types refer to each other: a member can point to a child record,
// and a record lists its members.
struct Record;

// One member of a record: how it is written, and which tokens it takes when read. A decoding
// method returns an error text, empty when the token was taken.
class Member {
 public:
  // Keeps a view, not a copy, so the key's text must outlive the member. The tables below pass
  // string literals, which last as long as the program.
  explicit constexpr Member(std::string_view key) : key_(key) {}
  virtual ~Member() = default;

  std::string_view key() const { return key_; }
  // Writes the key and the value, or nothing for a section that is left out when absent.
  virtual Error Write(JsonWriter& w, const void* rec) const = 0;
  // A member that may be missing from the text.
  virtual bool Optional() const { return false; }
  virtual std::string Take(void* /*rec*/, Token& /*t*/) const { return "unexpected value"; }
  // The record an object here fills, created on the way; nullptr when no object belongs here.
  virtual void* OpenObject(void* /*rec*/) const { return nullptr; }
  // The table for the object that OpenObject or AppendEntry returns. Both go through void*, so
  // nothing checks that they agree: the table must be the one made for that struct type.
  virtual const Record* Child() const { return nullptr; }
  // A list here: clears it and says yes; AppendEntry then adds one entry and returns it.
  virtual bool OpenArray(void* /*rec*/) const { return false; }
  virtual void* AppendEntry(void* /*rec*/) const { return nullptr; }
  // A map of counters here (an object whose members are all counters).
  virtual std::map<std::string, uint64_t>* OpenMap(void* /*rec*/) const { return nullptr; }
  // How many entries a list or a map here may hold.
  virtual size_t MaxEntries() const { return 0; }

 private:
  std::string_view key_;
};

// Describes one struct type, and may only be walked with a pointer to exactly that struct. It can
// hold at most 64 members, since the decoder marks each one seen by a bit of a uint64_t; the
// largest here, the payload, has 15.
struct Record {
  std::string_view name;  // for error texts
  std::span<const Member* const> members;
};

// Recursive through the members: Nested, Section and List call it again for their child records.
// On an error it returns at once with the object still open, so the text written so far is
// unusable and the outermost caller clears it.
Error WriteRecord(JsonWriter& w, const Record& r, const void* rec) {
  w.BeginObject();
  for (const Member* m : r.members) {
    if (Error e = m->Write(w, rec)) return e;
  }
  w.EndObject();
  return {};
}

// Turns the untyped record pointer back into R and picks the field M. A cast from void* adjusts no
// address, so `rec` must have been made from an R*, not from a pointer to one of R's bases.
template <class R, auto M>
auto& At(void* rec) {
  return static_cast<R*>(rec)->*M;
}
template <class R, auto M>
const auto& At(const void* rec) {
  return static_cast<const R*>(rec)->*M;
}

// Shared by U64 and the decoder's counter maps, so the same fault reads the same in both places.
constexpr char kWantUint[] = "expected an unsigned 64-bit integer";

template <class R, auto M>
class U64 final : public Member {
 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    w.Field(key(), At<R, M>(rec));
    return {};
  }
  std::string Take(void* rec, Token& t) const override {
    // Judges the kind of token, not its value: 5 is taken, while -5, 5.0 and "5" are refused. So
    // is 18446744073709551616, one past the largest value, because it arrives as a double.
    if (t.type != Token::kUint) return kWantUint;
    At<R, M>(rec) = t.u;
    return {};
  }
};

template <class R, auto M>
class I64 final : public Member {
 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    w.Key(key());
    w.Int(At<R, M>(rec));
    return {};
  }
  std::string Take(void* rec, Token& t) const override {
    // Both integer kinds must be taken, since 7 arrives unsigned and -7 signed. An unsigned value
    // above 9223372036854775807 has no int64_t form and is refused, not wrapped.
    if (t.type == Token::kInt) {
      At<R, M>(rec) = t.i;
    } else if (t.type == Token::kUint && t.u <= uint64_t{std::numeric_limits<int64_t>::max()}) {
      At<R, M>(rec) = static_cast<int64_t>(t.u);
    } else {
      return "expected a signed 64-bit integer";
    }
    return {};
  }
};

template <class R, auto M>
class U16 final : public Member {
 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    w.Field(key(), uint64_t{At<R, M>(rec)});
    return {};
  }
  std::string Take(void* rec, Token& t) const override {
    // The range is checked before the cast, which would otherwise turn 65536 into port 0 without
    // notice.
    if (t.type != Token::kUint || t.u > 65535) return "expected an integer from 0 to 65535";
    At<R, M>(rec) = static_cast<uint16_t>(t.u);
    return {};
  }
};

template <class R, auto M>
class Bool final : public Member {
 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    w.FieldBool(key(), At<R, M>(rec));
    return {};
  }
  std::string Take(void* rec, Token& t) const override {
    if (t.type != Token::kBool) return "expected true or false";
    At<R, M>(rec) = t.b;
    return {};
  }
};

// Only the end of a sentence; the decoder puts the record and member, or the words "a key", in
// front.
std::string tooLong(size_t bound) { return fmt::format("longer than {} bytes", bound); }

template <class R, auto M, size_t kMaxBytes = UploadBounds::kTextBytes>
class Text final : public Member {
 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    w.Field(key(), At<R, M>(rec));
    return {};
  }
  std::string Take(void* rec, Token& t) const override {
    if (t.type != Token::kString) return "expected a string";
    if (t.s->size() > kMaxBytes) return tooLong(kMaxBytes);
    At<R, M>(rec) = std::move(*t.s);
    return {};
  }
};

template <class R, auto M>
class Double final : public Member {
 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    w.Key(key());
    // The writer's error is passed on, so a load average that is not finite ends the whole
    // encoding.
    return w.Double(At<R, M>(rec));
  }
  std::string Take(void* rec, Token& t) const override {
    double v;
    // All three number kinds count, because a load of exactly 2 may stand in the text as 2 and
    // then arrives as an integer.
    if (t.type == Token::kDouble) {
      v = t.d;
    } else if (t.type == Token::kUint) {
      v = static_cast<double>(t.u);
    } else if (t.type == Token::kInt) {
      v = static_cast<double>(t.i);
    } else {
      return "expected a number";
    }
    if (!std::isfinite(v)) return "expected a finite number";
    At<R, M>(rec) = v;
    return {};
  }
};

// Raw address bytes, written in their text form. Only the form the encoder writes is read back, so
// a decoded address encodes to the same text.
template <class R, auto M>
class Ip final : public Member {
 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    Result<std::string> text = FormatIp(At<R, M>(rec));
    // Bytes of a wrong length have no text form, and the error ends the whole encoding.
    if (text.error) return text.error;
    w.Field(key(), text.value);
    return {};
  }
  std::string Take(void* rec, Token& t) const override {
    if (t.type != Token::kString) return "expected an address string";
    if (t.s->size() > UploadBounds::kTextBytes) return tooLong(UploadBounds::kTextBytes);
    const std::string& text = *t.s;
    std::string bytes;
    // An empty text stands for no address and gives empty bytes, without asking inet_pton, which
    // would refuse it.
    if (!text.empty()) {
      unsigned char buf[16];
      const bool v6 = text.find(':') != std::string::npos;
      if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), buf) != 1) return "invalid address";
      bytes.assign(reinterpret_cast<const char*>(buf), v6 ? 16 : 4);
      Result<std::string> canonical = FormatIp(bytes);
      // Another spelling of the same address is refused here. So is a text with a zero byte
      // inside: inet_pton stops at that byte and may accept the front part, but the comparison
      // covers the full length.
      if (canonical.value != text) return "address not in its canonical form";
    }
    At<R, M>(rec) = std::move(bytes);
    return {};
  }
};

// A record held by value under its own key.
template <class R, auto M, const Record& C>
class Nested final : public Member {
 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    w.Key(key());
    // The child sits inside its parent, so it is always there to write and has no null form.
    return WriteRecord(w, C, &At<R, M>(rec));
  }
  // Reached for scalar tokens only; an object goes to OpenObject instead. Even null is wrong here,
  // since a record held by value cannot be absent.
  std::string Take(void* /*rec*/, Token& /*t*/) const override { return "expected an object"; }
  void* OpenObject(void* rec) const override { return &At<R, M>(rec); }
  const Record* Child() const override { return &C; }
};

// A section that may be absent: written as null, or left out entirely when kLeftOut.
template <class R, auto M, const Record& C, bool kLeftOut = false>
class Section final : public Member {
  using T = typename std::remove_reference_t<decltype(std::declval<R&>().*M)>::element_type;

 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    const auto& p = At<R, M>(rec);
    if (!p) {
      // The two kinds of absence on the wire: a plain section appears as "cpu":null, a left-out
      // one leaves no trace of its key.
      if (!kLeftOut) {
        w.Key(key());
        w.Null();
      }
      return {};
    }
    w.Key(key());
    return WriteRecord(w, C, p.get());
  }
  bool Optional() const override { return kLeftOut; }
  std::string Take(void* /*rec*/, Token& t) const override {
    // Nothing needs storing for null: the pointer starts out empty, and the decoder refuses a
    // second value for the same key.
    if (t.type == Token::kNull && !kLeftOut) return {};
    return kLeftOut ? "expected an object" : "expected an object or null";
  }
  void* OpenObject(void* rec) const override {
    auto& p = At<R, M>(rec);
    // The section exists from its opening brace on and belongs to the sample; the decoder then
    // fills it through the returned address.
    p = std::make_unique<T>();
    return p.get();
  }
  const Record* Child() const override { return &C; }
};

// A list of at most kMax entries; when kNullable, an absent list (null) differs from an empty one.
template <class R, auto M, const Record& C, size_t kMax, bool kNullable = false>
class List final : public Member {
  using Field = std::remove_reference_t<decltype(std::declval<R&>().*M)>;

  // Hides whether the list sits in an optional. For a nullable list the optional must hold a value
  // before this is called: Write returns early when it does not, and OpenArray creates one.
  static auto& Entries(Field& f) {
    if constexpr (kNullable) {
      return *f;
    } else {
      return f;
    }
  }
  using Entry = typename std::remove_reference_t<decltype(Entries(
      std::declval<Field&>()))>::value_type::element_type;

 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    const Field& f = At<R, M>(rec);
    w.Key(key());
    if constexpr (kNullable) {
      if (!f) {
        w.Null();
        return {};
      }
    }
    w.BeginArray();
    // Entries takes a mutable reference so that it can serve both directions; the const_cast is
    // for that alone, and the loop only reads.
    for (const auto& e : Entries(const_cast<Field&>(f))) {
      if (Error err = WriteRecord(w, C, e.get())) return err;
    }
    w.EndArray();
    return {};
  }
  std::string Take(void* /*rec*/, Token& t) const override {
    if (kNullable && t.type == Token::kNull) return {};
    return kNullable ? "expected an array or null" : "expected an array";
  }
  bool OpenArray(void* rec) const override {
    Field& f = At<R, M>(rec);
    // Makes the optional hold a list before Entries dereferences it. "[]" therefore decodes to a
    // present, empty list, while null leaves the optional without one.
    if constexpr (kNullable) f.emplace();
    Entries(f).clear();
    return true;
  }
  void* AppendEntry(void* rec) const override {
    auto& list = Entries(At<R, M>(rec));
    // Each entry has its own heap allocation, so the address returned stays valid when the vector
    // grows and moves its pointers.
    list.push_back(std::make_unique<Entry>());
    return list.back().get();
  }
  const Record* Child() const override { return &C; }
  size_t MaxEntries() const override { return kMax; }
};

// At most kMax counters by name; std::map keeps the byte order the wire needs.
template <class R, auto M, size_t kMax>
class CounterMap final : public Member {
 public:
  using Member::Member;
  Error Write(JsonWriter& w, const void* rec) const override {
    w.Key(key());
    w.BeginObject();
    for (const auto& [k, v] : At<R, M>(rec)) w.Field(k, v);
    w.EndObject();
    return {};
  }
  std::string Take(void* /*rec*/, Token& /*t*/) const override {
    return "expected an object of counters";
  }
  // Hands out the map itself, as there is no child record: the names are data, not part of a
  // table. The decoder adds the counters and checks the bound and repeated names.
  std::map<std::string, uint64_t>* OpenMap(void* rec) const override {
    auto& m = At<R, M>(rec);
    m.clear();
    return &m;
  }
  size_t MaxEntries() const override { return kMax; }
};

// The records, in wire order.

extern const Record kCpuItemRecord, kCpuRecord, kMemoryRecord, kNetItemRecord, kIp46Record,
    kNetworkRecord, kDiskBasicsRecord, kDiskItemRecord, kDiskRecord, kProcessRecord, kListenRecord,
    kActiveRecord, kPortsRecord, kSysInfoRecord, kApacheRecord, kNginxRecord, kMysqlRecord,
    kPgsqlRecord, kDataRecord, kEnvelopeRecord;

// Defines the pointer array and the record that views it. The array's order is both the order
// written and the bit number used by the decoder. The array must live as long as the record, which
// holds only a span. The extern declarations above let a record be a template argument before its
// own definition.
#define SORVANE_RECORD(var, label, ...)               \
  const Member* const var##Members[] = {__VA_ARGS__}; \
  const Record var{label, std::span<const Member* const>(var##Members)};

using CI = DataCpuItem;
// Each table ties wire names to fields. Defining a member is not enough: until it is listed in
// SORVANE_RECORD it is neither written nor known to the decoder. Once listed, it is also required
// in every text decoded, unless its Optional() says otherwise.
const U64<CI, &CI::N> kCpuN{"n"};
const U64<CI, &CI::UserInstant> kCpuUser{"user"};
const U64<CI, &CI::SystemInstant> kCpuSystem{"system"};
const U64<CI, &CI::WaitInstant> kCpuWait{"wait"};
SORVANE_RECORD(kCpuItemRecord, "cpu entry", &kCpuN, &kCpuUser, &kCpuSystem, &kCpuWait)

const U64<DataCpu, &DataCpu::CpuCount> kCpuCount{"cpu_count"};
const List<DataCpu, &DataCpu::CpuList, kCpuItemRecord, UploadBounds::kCpus> kCpuList{"cpu_list"};
// Uses the same table as the list entries, so "combined" carries an "n" of its own as well.
const Nested<DataCpu, &DataCpu::Combined, kCpuItemRecord> kCpuCombined{"combined"};
const Double<DataCpu, &DataCpu::LoadAvg> kLoadAvg{"load_avg"};
SORVANE_RECORD(kCpuRecord, "cpu", &kCpuCount, &kCpuList, &kCpuCombined, &kLoadAvg)

using DM = DataMemory;
const U64<DM, &DM::RealUsed> kRealUsed{"real_used"};
const U64<DM, &DM::RealFree> kRealFree{"real_free"};
const U64<DM, &DM::RealBuffers> kRealBuffers{"real_buffers"};
const U64<DM, &DM::RealCache> kRealCache{"real_cache"};
const U64<DM, &DM::SwapUsed> kSwapUsed{"swap_used"};
const U64<DM, &DM::SwapFree> kSwapFree{"swap_free"};
SORVANE_RECORD(kMemoryRecord, "memory", &kRealUsed, &kRealFree, &kRealBuffers, &kRealCache,
               &kSwapUsed, &kSwapFree)

using NI = DataNetworkItem;
const Text<NI, &NI::Name> kNetName{"name"};
const U64<NI, &NI::RxInstant> kNetRx{"rx"};
const U64<NI, &NI::TxInstant> kNetTx{"tx"};
SORVANE_RECORD(kNetItemRecord, "interface", &kNetName, &kNetRx, &kNetTx)

using IP = DataNetworkIp46;
const U64<IP, &IP::RxIP4Instant> kIp4Rx{"ip4_rx"};
const U64<IP, &IP::TxIP4Instant> kIp4Tx{"ip4_tx"};
const U64<IP, &IP::RxIP6Instant> kIp6Rx{"ip6_rx"};
const U64<IP, &IP::TxIP6Instant> kIp6Tx{"ip6_tx"};
SORVANE_RECORD(kIp46Record, "ip4_ip6", &kIp4Rx, &kIp4Tx, &kIp6Rx, &kIp6Tx)

using DN = DataNetwork;
const Text<DN, &DN::MacAddr> kMac{"mac_addr"};
// Shares the interface table, so the combined figures also have a "name", written even when it is
// empty.
const Nested<DN, &DN::Combined, kNetItemRecord> kNetCombined{"combined"};
const List<DN, &DN::Interface, kNetItemRecord, UploadBounds::kInterfaces> kInterfaces{
    "interface_list"};
const Nested<DN, &DN::Ip46, kIp46Record> kIp46{"ip4_ip6"};
SORVANE_RECORD(kNetworkRecord, "network", &kMac, &kNetCombined, &kInterfaces, &kIp46)

// The basics stand in a disk entry's own object; the same four members in both records.
template <class R>
struct DiskBasicsMembers {
  // R must be the struct the record is walked with. A disk entry's address arrives as void* and is
  // cast to R, so DataDiskItem needs its own set of these members, though the fields come from its
  // base.
  U64<R, &R::ReadCountInstant> readCount{"read_count"};
  U64<R, &R::WriteCountInstant> writeCount{"write_count"};
  U64<R, &R::ReadBytesInstant> readBytes{"read_bytes"};
  U64<R, &R::WriteBytesInstant> writeBytes{"write_bytes"};
};
const DiskBasicsMembers<DataDiskBasics> kBasics;
SORVANE_RECORD(kDiskBasicsRecord, "disk combined", &kBasics.readCount, &kBasics.writeCount,
               &kBasics.readBytes, &kBasics.writeBytes)

using DI = DataDiskItem;
const DiskBasicsMembers<DI> kItemBasics;
const U64<DI, &DI::BytesFree> kBytesFree{"bytes_free"};
const U64<DI, &DI::BytesTotal> kBytesTotal{"bytes_total"};
const U64<DI, &DI::INodeFree> kInodeFree{"inode_free"};
const U64<DI, &DI::INodeTotal> kInodeTotal{"inode_total"};
const Text<DI, &DI::Name> kDiskName{"name"};
const Text<DI, &DI::Path> kDiskPath{"path"};
const Bool<DI, &DI::IsMounted> kIsMounted{"is_mounted"};
const Bool<DI, &DI::IsSwap> kIsSwap{"is_swap"};
SORVANE_RECORD(kDiskItemRecord, "disk entry", &kItemBasics.readCount, &kItemBasics.writeCount,
               &kItemBasics.readBytes, &kItemBasics.writeBytes, &kBytesFree, &kBytesTotal,
               &kInodeFree, &kInodeTotal, &kDiskName, &kDiskPath, &kIsMounted, &kIsSwap)

const List<DataDisk, &DataDisk::DiskList, kDiskItemRecord, UploadBounds::kDisks, true> kDiskList{
    "disk_list"};
const Nested<DataDisk, &DataDisk::Combined, kDiskBasicsRecord> kDiskCombined{"combined"};
SORVANE_RECORD(kDiskRecord, "disk", &kDiskList, &kDiskCombined)

using DP = DataProcess;
// The command has its own, larger bound. PID, PPID and UID have no member in this table, so they
// are not sent, and a decoded process holds 0 there.
const Text<DP, &DP::Command, UploadBounds::kCommandBytes> kCommand{"command"};
const Text<DP, &DP::Name> kProcName{"name"};
const Text<DP, &DP::User> kProcUser{"user"};
const U64<DP, &DP::Count> kProcCount{"count"};
const U64<DP, &DP::RSS> kRss{"rss"};
const U64<DP, &DP::Age> kAge{"age"};
const U64<DP, &DP::CPUInstant> kProcCpu{"cpu"};
const U64<DP, &DP::IOReadCharsInstant> kReadChars{"io_read_chars"};
const U64<DP, &DP::IOWriteCharsInstant> kWriteChars{"io_write_chars"};
const U64<DP, &DP::IOReadBytesInstant> kReadBytes{"io_read_bytes"};
const U64<DP, &DP::IOWriteBytesInstant> kWriteBytes{"io_write_bytes"};
SORVANE_RECORD(kProcessRecord, "process", &kCommand, &kProcName, &kProcUser, &kProcCount, &kRss,
               &kAge, &kProcCpu, &kReadChars, &kWriteChars, &kReadBytes, &kWriteBytes)

using PL = DataPortsListenItem;
const Text<PL, &PL::User> kListenUser{"user"};
const Text<PL, &PL::Name> kListenName{"name"};
const Text<PL, &PL::Type> kListenType{"type"};
const Ip<PL, &PL::SrcAddr> kListenAddr{"addr"};
const U16<PL, &PL::SrcPort> kListenPort{"port"};
SORVANE_RECORD(kListenRecord, "listen entry", &kListenUser, &kListenName, &kListenType,
               &kListenAddr, &kListenPort)

using PA = DataPortsActiveItem;
const Text<PA, &PA::User> kActiveUser{"user"};
const Text<PA, &PA::Name> kActiveName{"name"};
const U64<PA, &PA::Count> kActiveCount{"count"};
SORVANE_RECORD(kActiveRecord, "active entry", &kActiveUser, &kActiveName, &kActiveCount)

const List<DataPorts, &DataPorts::Listen, kListenRecord, UploadBounds::kListenSockets> kListen{
    "listen"};
const List<DataPorts, &DataPorts::Active, kActiveRecord, UploadBounds::kConnectionEntries> kActive{
    "active"};
SORVANE_RECORD(kPortsRecord, "ports", &kListen, &kActive)

using SI = DataSystemInfo;
// R is the joined struct although the fields sit in its two bases. The pointer being walked is to
// a DataSystemInfo, and only a cast to that type finds the second base at its right offset.
const Text<SI, &SI::CpuLabel> kCpuLabel{"cpu_label"};
const Text<SI, &SI::KernelLabel> kKernelLabel{"kernel_label"};
const Text<SI, &SI::OsDistLabel> kOsDistLabel{"os_dist_label"};
const Text<SI, &SI::OsVersionLabel> kOsVersionLabel{"os_version_label"};
const Text<SI, &SI::AppApacheVersion> kApacheVersionLabel{"app_apache_version"};
const Text<SI, &SI::AppNginxVersion> kNginxVersionLabel{"app_nginx_version"};
const Text<SI, &SI::AppMysqlVersion> kMysqlVersionLabel{"app_mysql_version"};
const Text<SI, &SI::AppPgsqlVersion> kPgsqlVersionLabel{"app_pgsql_version"};
const U64<SI, &SI::RealMemorySize> kMemRealSize{"mem_real_size"};
const U64<SI, &SI::RealMemoryUsed> kMemRealUsed{"mem_real_used"};
const U64<SI, &SI::SwapMemorySize> kMemSwapSize{"mem_swap_size"};
const U64<SI, &SI::SwapMemoryUsed> kMemSwapUsed{"mem_swap_used"};
const U64<SI, &SI::DiskTotalSize> kDiskTotalSize{"disk_total_size"};
const U64<SI, &SI::DiskTotalUsed> kDiskTotalUsed{"disk_total_used"};
SORVANE_RECORD(kSysInfoRecord, "sysinfo", &kCpuLabel, &kKernelLabel, &kOsDistLabel,
               &kOsVersionLabel, &kApacheVersionLabel, &kNginxVersionLabel, &kMysqlVersionLabel,
               &kPgsqlVersionLabel, &kMemRealSize, &kMemRealUsed, &kMemSwapSize, &kMemSwapUsed,
               &kDiskTotalSize, &kDiskTotalUsed)

using AA = DataAppApache;
const U64<AA, &AA::TotalAccessCountInstant> kApacheAccess{"total_access_count"};
const U64<AA, &AA::TotalByteCountInstant> kApacheBytes{"total_byte_count"};
const Text<AA, &AA::Version> kApacheVersion{"version"};
const U64<AA, &AA::WorkersWaiting> kApacheWaiting{"workers_waiting"};
const U64<AA, &AA::WorkersReading> kApacheReading{"workers_reading"};
const U64<AA, &AA::WorkersWriting> kApacheWriting{"workers_writing"};
SORVANE_RECORD(kApacheRecord, "app_apache", &kApacheAccess, &kApacheBytes, &kApacheVersion,
               &kApacheWaiting, &kApacheReading, &kApacheWriting)

using AN = DataAppNginx;
const U64<AN, &AN::TotalAccessCountInstant> kNginxAccess{"total_access_count"};
const U64<AN, &AN::ConnAcceptedInstant> kNginxAccepted{"conn_accepted"};
const U64<AN, &AN::ConnHandledInstant> kNginxHandled{"conn_handled"};
const U64<AN, &AN::ConnActiveInstant> kNginxActive{"conn_active"};
const Text<AN, &AN::Version> kNginxVersion{"version"};
const U64<AN, &AN::WorkersWaiting> kNginxWaiting{"workers_waiting"};
const U64<AN, &AN::WorkersReading> kNginxReading{"workers_reading"};
const U64<AN, &AN::WorkersWriting> kNginxWriting{"workers_writing"};
SORVANE_RECORD(kNginxRecord, "app_nginx", &kNginxAccess, &kNginxAccepted, &kNginxHandled,
               &kNginxActive, &kNginxVersion, &kNginxWaiting, &kNginxReading, &kNginxWriting)

const Text<DataAppMysql, &DataAppMysql::Version> kMysqlVersion{"version"};
const CounterMap<DataAppMysql, &DataAppMysql::Instant, UploadBounds::kMysqlValues> kMysqlValues{
    "values"};
SORVANE_RECORD(kMysqlRecord, "app_mysql", &kMysqlVersion, &kMysqlValues)

using AP = DataAppPgsql;
const Text<AP, &AP::Version> kPgsqlVersion{"version"};
const U64<AP, &AP::SeqScanInstant> kSeqScan{"seq_scan"};
const U64<AP, &AP::IdxScanInstant> kIdxScan{"idx_scan"};
// Here the wire names differ from the field names: RowsSeqFetch is "rows_seq_scan_select" and
// RowsIdxFetch is "rows_idx_scan_select".
const U64<AP, &AP::RowsSeqFetchInstant> kRowsSeqFetch{"rows_seq_scan_select"};
const U64<AP, &AP::RowsIdxFetchInstant> kRowsIdxFetch{"rows_idx_scan_select"};
const U64<AP, &AP::RowsSelectInstant> kRowsSelect{"rows_select"};
const U64<AP, &AP::RowsInsertInstant> kRowsInsert{"rows_insert"};
const U64<AP, &AP::RowsUpdateInstant> kRowsUpdate{"rows_update"};
const U64<AP, &AP::RowsDeleteInstant> kRowsDelete{"rows_delete"};
SORVANE_RECORD(kPgsqlRecord, "app_pgsql", &kPgsqlVersion, &kSeqScan, &kIdxScan, &kRowsSeqFetch,
               &kRowsIdxFetch, &kRowsSelect, &kRowsInsert, &kRowsUpdate, &kRowsDelete)

const U64<Data, &Data::TicksPerSecond> kTicks{"ticks"};
const U64<Data, &Data::UptimeTicks> kUptime{"uptime"};
const Section<Data, &Data::Network, kNetworkRecord> kNetwork{"network"};
const Section<Data, &Data::Memory, kMemoryRecord> kMemory{"memory"};
const Section<Data, &Data::Cpu, kCpuRecord> kCpu{"cpu"};
const Section<Data, &Data::Disk, kDiskRecord> kDisk{"disk"};
const List<Data, &Data::Processes, kProcessRecord, UploadBounds::kProcessGroups> kProcesses{
    "processes"};
const Section<Data, &Data::Ports, kPortsRecord> kPorts{"ports"};
const Section<Data, &Data::SysInfo, kSysInfoRecord> kSysInfo{"sysinfo"};
// The final true makes this a left-out section: a sample without it has no such key, and the
// decoder accepts that. An explicit null is refused, unlike for the sections above.
const Section<Data, &Data::AppApache, kApacheRecord, true> kApache{"app_apache"};
const Section<Data, &Data::AppNginx, kNginxRecord, true> kNginx{"app_nginx"};
const Section<Data, &Data::AppMysql, kMysqlRecord, true> kMysql{"app_mysql"};
const Section<Data, &Data::AppPgsql, kPgsqlRecord, true> kPgsql{"app_pgsql"};
const I64<Data, &Data::WhenSeconds> kWhen{"when"};
const U64<Data, &Data::DurationMillis> kDuration{"duration"};
SORVANE_RECORD(kDataRecord, "payload", &kTicks, &kUptime, &kNetwork, &kMemory, &kCpu, &kDisk,
               &kProcesses, &kPorts, &kSysInfo, &kApache, &kNginx, &kMysql, &kPgsql, &kWhen,
               &kDuration)

const I64<DecodedPost, &DecodedPost::Version> kVersion{"version"};
const Text<DecodedPost, &DecodedPost::Node, UploadBounds::kNodeIdBytes> kNode{"node"};
const Nested<DecodedPost, &DecodedPost::Payload, kDataRecord> kPayload{"payload"};
// Used for decoding only. PostData points to its payload while DecodedPost holds one by value, so
// this table does not fit PostData, and EncodePostData writes the same three keys itself.
SORVANE_RECORD(kEnvelopeRecord, "envelope", &kVersion, &kNode, &kPayload)

#undef SORVANE_RECORD

// Reads the text as nlohmann's parser hands over its tokens, straight into the records: no
// document tree, so memory follows the record, not the text. Every member must be known,
// present once and of its wire type; the first fault stops the parse.
class Decoder {
 public:
  // `out` should be freshly built, and must outlive the decoder, whose stack holds raw pointers
  // into it. For {"version":1, the brace pushes the envelope's frame, key() selects the version
  // member, and number_unsigned stores 1 through it.
  explicit Decoder(DecodedPost& out) : out_(out) {}

  const std::string& error() const { return error_; }
  // Where the parse is: the record and member being read.
  std::string Where() const { return stack_.empty() ? "envelope" : stack_.back().Where(); }

  // The callbacks from here to parse_error have the names and signatures that nlohmann's SAX
  // interface calls for. Returning false from one ends the parse.
  bool null() {
    Token t;
    return scalar(t);
  }
  bool boolean(bool v) {
    Token t{Token::kBool};
    t.b = v;
    return scalar(t);
  }
  bool number_integer(int64_t v) {
    Token t{Token::kInt};
    t.i = v;
    return scalar(t);
  }
  bool number_unsigned(uint64_t v) {
    Token t{Token::kUint};
    t.u = v;
    return scalar(t);
  }
  bool number_float(double v, const std::string& /*text*/) {
    Token t{Token::kDouble};
    t.d = v;
    return scalar(t);
  }
  bool string(std::string& v) {
    Token t{Token::kString};
    // Passes the parser's own buffer along, so a text member can move the bytes out instead of
    // copying them.
    t.s = &v;
    return scalar(t);
  }
  // JSON text has no binary values; the interface requires the method for the library's binary
  // formats.
  bool binary(nlohmann::json::binary_t& /*v*/) { return fail("unexpected binary value"); }

  // The frame on top decides what an opening brace means: the envelope, a list entry, a child
  // record or a counter map. Each case pushes one frame, which end_object takes off again. The
  // size is not known in advance for JSON text, so it is ignored.
  bool start_object(size_t /*size*/) {
    if (stack_.empty()) {
      // The stack is empty both before the envelope and after its end; started_ tells the two
      // apart.
      if (started_) return fail("text after the envelope");
      started_ = true;
      stack_.push_back(Frame{Frame::kObject, &kEnvelopeRecord, &out_});
      return true;
    }
    Frame& top = stack_.back();
    if (top.kind == Frame::kMap) return fail(top.Where() + ": " + kWantUint);
    if (top.kind == Frame::kArray) {
      // Compared before it is raised: with a bound of 4096, entry 4096 still sees a count of 4095
      // and passes, and the next one is refused before it is created.
      if (top.count++ == top.member->MaxEntries()) return overflow(top);
      void* entry = top.member->AppendEntry(top.target);
      // `top` refers into stack_, and the push below may move the frames. What is needed from it
      // is therefore read first, and `top` is not touched afterwards.
      const Record* child = top.member->Child();
      stack_.push_back(Frame{Frame::kObject, child, entry});
      return true;
    }
    const Member* m = top.member;
    if (void* child = m->OpenObject(top.target)) {
      stack_.push_back(Frame{Frame::kObject, m->Child(), child});
      return true;
    }
    if (auto* map = m->OpenMap(top.target)) {
      // A map has no record of its own, so the frame borrows the parent's for its error texts. The
      // target stays null because values go in through `map`.
      Frame f{Frame::kMap, top.record, nullptr};
      f.member = m;
      f.map = map;
      stack_.push_back(std::move(f));
      return true;
    }
    return mismatch(top, "an object");
  }

  bool key(std::string& k) {
    Frame& top = stack_.back();
    if (top.kind == Frame::kMap) {
      // Checked before the name is kept. Repeated names are refused, so the size of the map equals
      // the number of counters read so far.
      if (top.map->size() == top.member->MaxEntries()) return overflow(top);
      if (k.size() > UploadBounds::kTextBytes) {
        return fail(top.Where() + ": a key " + tooLong(UploadBounds::kTextBytes));
      }
      // Without this a repeat would pass unnoticed, because emplace keeps the first value and
      // drops the second.
      if (top.map->count(k) != 0) return fail(top.Where() + ": key \"" + k + "\" twice");
      // Held until scalar() receives the counter's value and stores both together.
      top.mapKey = std::move(k);
      return true;
    }
    const auto& members = top.record->members;
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i]->key() != k) continue;
      // The place in the table is the bit number: in a CPU entry "n" is bit 0, "user" bit 1 and
      // "system" bit 2, so reading those three leaves `seen` at 7.
      const uint64_t bit = uint64_t{1} << i;
      if ((top.seen & bit) != 0) {
        return fail(std::string(top.record->name) + ": key \"" + k + "\" twice");
      }
      top.seen |= bit;
      // The value callbacks that follow read this to know where the value belongs, so it must be
      // set before the parser goes on.
      top.member = members[i];
      return true;
    }
    return fail(std::string(top.record->name) + ": unknown key \"" + k + "\"");
  }

  bool end_object() {
    Frame& top = stack_.back();
    if (top.kind == Frame::kObject) {
      const auto& members = top.record->members;
      for (size_t i = 0; i < members.size(); ++i) {
        // A payload without "app_nginx" passes, as that section may be left out. One without "cpu"
        // fails, although "cpu":null would have been accepted. Maps skip the check, having no
        // fixed members.
        if ((top.seen & (uint64_t{1} << i)) == 0 && !members[i]->Optional()) {
          return fail(std::string(top.record->name) + ": missing key \"" +
                      std::string(members[i]->key()) + "\"");
        }
      }
    }
    // Brings back the enclosing frame, which is the array's own frame after a list entry, ready
    // for the next one.
    stack_.pop_back();
    return true;
  }

  bool start_array(size_t /*size*/) {
    if (stack_.empty()) return fail("the envelope is not an object");
    Frame& top = stack_.back();
    // The kind must be tested first. In an array frame `member` is the list itself, so for an
    // array inside the array OpenArray would clear the entries already read and say yes.
    if (top.kind != Frame::kObject || !top.member->OpenArray(top.target)) {
      return mismatch(top, "an array");
    }
    // The target stays the record that holds the list, since AppendEntry finds the list through
    // it.
    Frame f{Frame::kArray, top.record, top.target};
    f.member = top.member;
    stack_.push_back(std::move(f));
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // Keeps an error that is already there, since the first one is closest to the cause.
    if (error_.empty()) error_ = std::string("not JSON: ") + ex.what();
    return false;
  }

 private:
  // One open brace or bracket. The tables limit the depth, since nesting they do not foresee is
  // refused: the deepest path is envelope, payload, section, list and entry, five frames. Deeply
  // nested input therefore cannot grow the stack.
  struct Frame {
    enum Kind { kObject, kArray, kMap };
    Frame(Kind k, const Record* r, void* t) : kind(k), record(r), target(t) {}

    Kind kind;
    const Record* record;
    void* target;  // the record being filled; for an array, the record holding the list
    const Member* member = nullptr;  // the member whose value comes next, or the array's list
    uint64_t seen = 0;               // members read so far, by position
    size_t count = 0;                // entries of an array so far
    // Set in kMap frames only, where mapKey carries the name from key() to the value that follows
    // it.
    std::map<std::string, uint64_t>* map = nullptr;
    std::string mapKey;

    // Gives texts such as cpu "load_avg", or only the record's name while no key has been read.
    std::string Where() const {
      std::string w(record->name);
      if (member != nullptr) w += fmt::format(" \"{}\"", member->key());
      return w;
    }
  };

  bool scalar(Token& t) {
    if (stack_.empty()) return fail("the envelope is not an object");
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::kMap:
        if (t.type != Token::kUint) return fail(top.Where() + ": " + kWantUint);
        top.map->emplace(std::move(top.mapKey), t.u);
        return true;
      case Frame::kArray:
        // Every list in the tables holds records, so [1] and [null] are both refused. Decoded
        // lists therefore contain no null entries, which the encoder would dereference.
        return fail(top.Where() + ": expected an object in the array");
      case Frame::kObject:
        break;
    }
    // `member` is set by now, because the parser reports a key before each value in an object.
    std::string err = top.member->Take(top.target, t);
    if (!err.empty()) return fail(top.Where() + ": " + err);
    return true;
  }

  bool overflow(const Frame& top) {
    return fail(fmt::format("{}: more than {} entries", top.Where(), top.member->MaxEntries()));
  }

  bool mismatch(const Frame& top, std::string_view what) {
    return fail(fmt::format("{}: unexpected {}", top.Where(), what));
  }

  // Keeps the first text and returns false, so a callback can record the fault and end the parse
  // in one statement.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  DecodedPost& out_;
  std::vector<Frame> stack_;
  bool started_ = false;
  std::string error_;
};

// The parser builds each string and number whole before handing it over, so a bound on texts is
// first enforced here, as the parser reads: a token longer than any bound allows ends the input
// there. A text of kCommandBytes may be sent escaped as \u00XX, six bytes for each one.
class TokenGuard {
 public:
  static constexpr size_t kMaxStringBytes = 6 * UploadBounds::kCommandBytes;
  static constexpr size_t kMaxNumberBytes = 1024;

  bool overflowed() const { return overflowed_; }
  // What overflowed, naming its bound.
  std::string What() const {
    // The text ends where the bound was passed, so inString_ still tells which kind of token was
    // being read.
    return inString_ ? fmt::format("a string longer than {} bytes as sent", kMaxStringBytes)
                     : fmt::format("a number longer than {} bytes", kMaxNumberBytes);
  }

  // A small scanner beside the parser: it follows only quotes, backslashes and runs of number
  // characters, enough to measure each token as it arrives. Whether the text is valid JSON is left
  // to the parser.
  void Read(char c) {
    if (inString_) {
      // The character after a backslash is not examined, so the middle quote in "a\"b" does not
      // end the string. In "a\\" the second backslash clears the mark, and the quote after it does
      // end it.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        return;
      }
      if (++length_ > kMaxStringBytes) overflowed_ = true;
      return;
    }
    if (c == '"') {
      inString_ = true;
      length_ = 0;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      // The last letter of true and false lands here too, which does no harm, since the next
      // separator sets the count back.
      if (++length_ > kMaxNumberBytes) overflowed_ = true;
    } else {
      // Any other character ends a number. It also clears the length a string left behind, so that
      // a number after the comma or colon starts from zero.
      length_ = 0;
    }
  }

  // The text as the parser reads it; it ends early once the guard has overflowed.
  struct Iterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    // Shared by all copies of the iterator, so an overflow met while reading shows in the end
    // iterator as well.
    TokenGuard* guard = nullptr;

    reference operator*() const { return *at; }
    Iterator& operator++() {
      // The guard sees a character as the iterator steps over it, so each one is counted once in
      // the parser's single pass.
      guard->Read(*at);
      ++at;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // After an overflow every comparison says equal. The parser's test against the end then
    // succeeds, and it stops in the middle of the token without buffering more.
    bool operator==(const Iterator& o) const { return at == o.at || guard->overflowed(); }
  };

 private:
  bool inString_ = false;
  bool escaped_ = false;
  size_t length_ = 0;
  bool overflowed_ = false;
};

}  // namespace

Result<std::string> EncodeData(const Data& data) {
  Result<std::string> r;
  JsonWriter w(r.value);
  if (Error e = WriteRecord(w, kDataRecord, &data)) {
    // The writer works directly in r.value, so a failing member leaves half a text there that must
    // not reach the caller.
    r.value.clear();
    r.error = e;
  }
  return r;
}

Result<std::string> EncodePostData(const PostData& post) {
  Result<std::string> r;
  std::string& out = r.value;
  JsonWriter w(out);
  w.BeginObject();
  // The keys come from the decoder's table, so the names cannot differ between the two directions.
  // The order and the set of members are written out here and must be kept in step with
  // kEnvelopeRecord.
  w.Key(kVersion.key());
  w.Int(post.Version);
  w.Field(kNode.key(), post.Node);
  w.Key(kPayload.key());
  // A missing payload is written as null, a form DecodePostData does not take back, since its
  // payload must be an object.
  if (post.Payload == nullptr) {
    w.Null();
  } else if (Error e = WriteRecord(w, kDataRecord, post.Payload)) {
    out.clear();
    r.error = e;
    return r;
  }
  w.EndObject();
  return r;
}

Result<DecodedPost> DecodePostData(std::string_view json) {
  Result<DecodedPost> r;
  Decoder decoder(r.value);
  TokenGuard guard;
  const bool ok =
      nlohmann::json::sax_parse(TokenGuard::Iterator{json.data(), &guard},
                                TokenGuard::Iterator{json.data() + json.size(), &guard}, &decoder);
  std::string err = decoder.error();
  // To the parser a cut-off token looks like broken JSON. The guard knows the real cause, so its
  // text replaces the decoder's, with the place taken from the frames still on the stack.
  if (guard.overflowed()) {
    err = decoder.Where() + ": " + guard.What();
  }
  // These checks wait for the end of the text because the members may come in any order. The
  // tables settle only type and presence: version 2 or an empty node id passes them and is refused
  // here.
  if (ok && err.empty()) {
    if (r.value.Version != 1) {
      err = fmt::format("envelope: unsupported version {}", r.value.Version);
    } else if (r.value.Node.empty()) {
      err = "envelope: no node id";
    }
  }
  if (!ok || !err.empty()) {
    // The records were filled while the text was read, so a failure late in it leaves a partial
    // sample. It is replaced with an empty one, and the caller sees either a whole envelope or
    // just the error.
    r.value = DecodedPost{};
    r.error = Error("decode: " + (err.empty() ? std::string("not JSON") : err));
  }
  return r;
}

}  // namespace common
