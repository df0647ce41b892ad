/*
 * Checks that DecodePostData reads back what EncodePostData writes and refuses what the format
 * does not allow. The round trips start from a golden file and from seeded random samples and
 * compare encoded text, so a member lost in decoding shows up as a difference in bytes;
 * ReadBackForm evens out the one change that is expected. Further tests build uploads at a bound
 * and just past it, for lists, texts and raw tokens. The DecodeRejects cases each alter one spot
 * of the golden envelope and look for the matching reason in the error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/data.h"
#include "tests/support/test_support.h"

namespace common {
namespace {

// This is the payload alone, without version and node. It has to end right at its closing brace,
// because some rejection cases search for "duration":60012}} where the second brace is the one
// Envelope adds.
std::string GoldenPayload() {
  return testsupport::ReadFile(testsupport::FixturePath("json/full_sample.json"));
}

// Both arguments are pasted in as they are, with no escaping or checking, which lets tests pass a
// payload that is cut short or is not JSON. A node given here must not need escapes.
std::string Envelope(const std::string& payload, const std::string& node = "node-1") {
  return R"({"version":1,"node":")" + node + R"(","payload":)" + payload + "}";
}

// The encoder writes a byte that is not valid UTF-8 as the escape \ufffd; it reads back as the
// character U+FFFD itself, which the encoder then writes unescaped, like any valid character.
// Apart from that, a decoded sample encodes to the very bytes it was read from.
std::string ReadBackForm(const std::string& text) {
  // The pattern is the six characters of the escape as they stand in the JSON text; the
  // replacement is the three UTF-8 bytes of the character.
  return testsupport::Replace(text, "\\ufffd", "\xEF\xBF\xBD");
}

TEST(DecodePostData, GoldenSampleEncodesBackToTheSameBytes) {
  const std::string golden = GoldenPayload();
  // Stops here if the fixture came back empty, so that the trouble is not reported as a decoding
  // error.
  ASSERT_FALSE(golden.empty());
  Result<DecodedPost> r = DecodePostData(Envelope(golden));
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.value.Version, 1);
  EXPECT_EQ(r.value.Node, "node-1");
  Result<std::string> again = EncodeData(r.value.Payload);
  ASSERT_FALSE(again.error) << again.error.text();
  EXPECT_EQ(again.value, ReadBackForm(golden));

  // A few values as the records hold them, not only as they print.
  const Data& d = r.value.Payload;
  // This is 2^64 - 1, the largest counter. It survives only if the number is kept as an unsigned
  // 64-bit integer all the way; a double would round it.
  EXPECT_EQ(d.Processes.at(1)->RSS, 18446744073709551615u);
  EXPECT_EQ(d.Processes.at(1)->Command, "/usr/bin/app --title \"a\tb\" & echo <done>");
  EXPECT_EQ(d.Ports->Listen.at(1)->SrcAddr, std::string(16, '\0'));
  EXPECT_EQ(d.Ports->Listen.at(2)->SrcAddr, std::string("\x7f\0\0\x01", 4));
  EXPECT_EQ(d.Ports->Listen.at(4)->SrcAddr, "");
  EXPECT_EQ(d.Ports->Listen.at(4)->SrcPort, 65535);
  // The literal is split because a hex escape takes in every hex digit that follows: \x01 directly
  // before b would be read as the single escape \x01b.
  EXPECT_EQ(d.Disk->DiskList->at(2)->Path,
            "/mnt/a\x01"
            "b\x1f"
            "c\rd\ne\x0b"
            "f\x0cg\x08h");
  EXPECT_TRUE(d.Disk->DiskList->at(1)->IsSwap);
  EXPECT_EQ(d.AppMysql->Instant.at("Zz"), 727u);
  EXPECT_DOUBLE_EQ(d.Cpu->LoadAvg, 0.07);
  EXPECT_EQ(d.WhenSeconds, 1700000000);
  EXPECT_EQ(d.Cpu->CpuList.at(1)->UserCumulative, 0u) << "running totals are never sent";
}

// Samples of every shape: sections present or absent, empty and absent lists, extreme numbers,
// texts with any bytes (the first encoding replaces the invalid ones, after which the text is a
// fixed point of decode and encode).
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Optional sections appear about half the time. Members that are not set here keep their
  // defaults, so a new member is only exercised with varied values once it gets a line in this
  // method.
  Data Sample() {
    Data d;
    d.TicksPerSecond = Number();
    d.UptimeTicks = Number();
    if (Chance()) {
      d.Network = std::make_unique<DataNetwork>();
      d.Network->MacAddr = Text();
      d.Network->Combined = NetItem();
      // The count is drawn once, in the loop's initialiser, and gives 0 to 3 entries. Drawing it
      // in the condition would throw a new number on each pass.
      for (int n = Count(); n > 0; --n) {
        d.Network->Interface.push_back(std::make_unique<DataNetworkItem>(NetItem()));
      }
      d.Network->Ip46.RxIP4Instant = Number();
      d.Network->Ip46.TxIP6Instant = Number();
    }
    if (Chance()) {
      d.Memory = std::make_unique<DataMemory>();
      d.Memory->RealUsed = Number();
      d.Memory->SwapFree = Number();
    }
    if (Chance()) {
      d.Cpu = std::make_unique<DataCpu>();
      d.Cpu->CpuCount = Number();
      for (int n = Count(); n > 0; --n) d.Cpu->CpuList.push_back(CpuItem());
      d.Cpu->Combined = *CpuItem();
      std::uniform_real_distribution<double> load(0, 1e6);
      // Half the loads are whole numbers from 0 to 99, the others reals below a million. Since
      // texts are compared, the printed form has to read back to a value that prints the same
      // again.
      d.Cpu->LoadAvg = Chance() ? load(rng_) : static_cast<double>(Number() % 100);
    }
    if (Chance()) {
      d.Disk = std::make_unique<DataDisk>();
      // The second draw keeps three states in play: a disk section with no list, with an empty
      // list when Count gives 0, and with entries.
      if (Chance()) {
        d.Disk->DiskList.emplace();
        for (int n = Count(); n > 0; --n) {
          auto i = std::make_unique<DataDiskItem>();
          i->ReadCountInstant = Number();
          i->WriteBytesInstant = Number();
          i->BytesTotal = Number();
          i->INodeFree = Number();
          i->Name = Text();
          i->Path = Text();
          i->IsMounted = Chance();
          i->IsSwap = Chance();
          d.Disk->DiskList->push_back(std::move(i));
        }
      }
      d.Disk->Combined.ReadBytesInstant = Number();
    }
    for (int n = Count(); n > 0; --n) {
      auto p = std::make_unique<DataProcess>();
      p->Command = Text();
      p->Name = Text();
      p->User = Text();
      p->Count = Number();
      p->RSS = Number();
      p->CPUInstant = Number();
      p->IOWriteBytesInstant = Number();
      d.Processes.push_back(std::move(p));
    }
    if (Chance()) {
      d.Ports = std::make_unique<DataPorts>();
      for (int n = Count(); n > 0; --n) {
        auto l = std::make_unique<DataPortsListenItem>();
        l->User = Text();
        l->Name = Text();
        l->Type = Text();
        l->SrcAddr = Address();
        // The cast keeps the low 16 bits, so the port is within 0 to 65535 whatever was drawn:
        // 99999 becomes 99999 - 65536 = 34463.
        l->SrcPort = static_cast<uint16_t>(Number());
        d.Ports->Listen.push_back(std::move(l));
      }
      for (int n = Count(); n > 0; --n) {
        auto a = std::make_unique<DataPortsActiveItem>();
        a->Name = Text();
        a->Count = Number();
        d.Ports->Active.push_back(std::move(a));
      }
    }
    if (Chance()) {
      d.SysInfo = std::make_unique<DataSystemInfo>();
      d.SysInfo->CpuLabel = Text();
      d.SysInfo->AppPgsqlVersion = Text();
      d.SysInfo->DiskTotalUsed = Number();
    }
    if (Chance()) {
      d.AppApache = std::make_unique<DataAppApache>();
      d.AppApache->Version = Text();
      d.AppApache->TotalByteCountInstant = Number();
    }
    if (Chance()) {
      d.AppNginx = std::make_unique<DataAppNginx>();
      d.AppNginx->ConnActiveInstant = Number();
      d.AppNginx->WorkersWriting = Number();
    }
    if (Chance()) {
      d.AppMysql = std::make_unique<DataAppMysql>();
      d.AppMysql->Version = Text();
      // Counter names are valid UTF-8: a replaced byte would change their byte order on the
      // wire, or make two names one.
      for (int n = Count(); n > 0; --n) d.AppMysql->Instant[Text(false)] = Number();
    }
    if (Chance()) {
      d.AppPgsql = std::make_unique<DataAppPgsql>();
      d.AppPgsql->RowsDeleteInstant = Number();
    }
    // Draws of 2^63 and above turn negative, 2^64 - 1 becoming -1, so times before the epoch are
    // covered too.
    d.WhenSeconds = static_cast<int64_t>(Number());
    d.DurationMillis = Number();
    return d;
  }

 private:
  bool Chance() { return rng_() % 2 == 0; }
  int Count() { return static_cast<int>(rng_() % 4); }
  // Mixes the whole 64-bit range, a plain zero and, in about half the draws, numbers below 100000.
  // Uniform draws alone would practically never give a zero or a short number.
  uint64_t Number() {
    switch (rng_() % 4) {
      case 0:
        return rng_();
      case 1:
        return 0;
      default:
        return rng_() % 100000;
    }
  }
  // Builds a text of 0 to 11 pieces, where a piece is one to three bytes. With anyBytes false the
  // stray byte stays below 128, which is valid UTF-8 by itself, so the whole text is valid.
  std::string Text(bool anyBytes = true) {
    std::string s;
    for (size_t n = rng_() % 12; n > 0; --n) {
      // Mostly printable text, sometimes a control byte, a multi-byte character or a stray byte.
      switch (rng_() % 8) {
        case 0:
          // This can also give a zero byte, which std::string keeps as part of the text, so the
          // encoder must go by the length and not stop at the zero.
          s += static_cast<char>(rng_() % (anyBytes ? 256 : 128));
          break;
        case 1:
          s += "é";
          break;
        case 2:
          // U+2028, the line separator. Some JSON encoders escape it, though JSON allows it as it
          // stands.
          s += "\xe2\x80\xa8";
          break;
        default:
          // Covers '!' (33) to '~' (126), which includes the quote and the backslash that JSON
          // must escape.
          s += static_cast<char>('!' + rng_() % 94);
      }
    }
    return s;
  }
  // Returns raw bytes: none, 4 for IPv4 or, in about half the draws, 16 for IPv6.
  std::string Address() {
    switch (rng_() % 4) {
      case 0:
        return "";
      case 1: {
        std::string a(4, '\0');
        for (char& c : a) c = static_cast<char>(rng_());
        return a;
      }
      default: {
        std::string a(16, '\0');
        for (size_t i = 0; i < 16; ++i) {
          // About two bytes in three stay zero, so runs of zeros of varying length and place
          // occur, which the written form of an IPv6 address shortens to "::".
          if (rng_() % 3 == 0) a[i] = static_cast<char>(rng_());
        }
        return a;
      }
    }
  }
  DataNetworkItem NetItem() {
    DataNetworkItem i;
    i.Name = Text();
    i.RxInstant = Number();
    i.TxInstant = Number();
    return i;
  }
  std::unique_ptr<DataCpuItem> CpuItem() {
    auto c = std::make_unique<DataCpuItem>();
    c->N = Number();
    c->UserInstant = Number();
    c->WaitInstant = Number();
    return c;
  }

  std::mt19937_64 rng_;
};

// Each seed goes through encode, decode, encode, decode. The first text may hold replacement
// escapes, so it is compared through ReadBackForm; after that step nothing may change any more.
TEST(DecodePostData, GeneratedSamplesSurviveTheRoundTrip) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    Generator gen(seed);
    Data d = gen.Sample();
    // PostData takes the sample by pointer, so d has to stay alive while it is being encoded.
    Result<std::string> first = EncodePostData(PostData{1, "gen-" + std::to_string(seed), &d});
    ASSERT_FALSE(first.error) << first.error.text();
    Result<DecodedPost> decoded = DecodePostData(first.value);
    // The message carries the seed and the full text, which is enough to repeat a failure with
    // that one sample.
    ASSERT_FALSE(decoded.error) << "seed " << seed << ": " << decoded.error.text() << "\n"
                                << first.value;
    Result<std::string> second =
        EncodePostData(PostData{decoded.value.Version, decoded.value.Node, &decoded.value.Payload});
    ASSERT_FALSE(second.error) << second.error.text();
    ASSERT_EQ(second.value, ReadBackForm(first.value)) << "seed " << seed;
    // From then on the text is a fixed point.
    Result<DecodedPost> again = DecodePostData(second.value);
    ASSERT_FALSE(again.error) << again.error.text();
    ASSERT_EQ(EncodeData(again.value.Payload).value, EncodeData(decoded.value.Payload).value);
  }
}

// The optional tells a list that was not there from one with no entries, and a decoder that filled
// in an empty list by default would fail the first pass.
TEST(DecodePostData, AbsentAndEmptyDiskListsStayApart) {
  for (bool empty : {false, true}) {
    Data d;
    d.Disk = std::make_unique<DataDisk>();
    if (empty) d.Disk->DiskList.emplace();
    Result<std::string> text = EncodePostData(PostData{1, "n", &d});
    ASSERT_FALSE(text.error);
    Result<DecodedPost> r = DecodePostData(text.value);
    ASSERT_FALSE(r.error) << r.error.text();
    ASSERT_TRUE(r.value.Payload.Disk);
    EXPECT_EQ(r.value.Payload.Disk->DiskList.has_value(), empty);
    EXPECT_FALSE(r.value.Payload.AppMysql) << "a left-out section stays absent";
  }
}

// Text the encoder would not write but that means the same: members in another order, a whole
// load average without a fraction, a negative time.
TEST(DecodePostData, AcceptsTheSameValuesInAnotherOrder) {
  // Sections are left out in two ways that cannot be swapped: network, disk and the others here
  // are null, while app sections are missing altogether. A null app section is refused, as
  // NullAppSection shows, and so is a null process list, which is why processes is an empty array.
  const std::string payload =
      R"({"duration":5,"when":-3,"uptime":2,"ticks":100,"network":null,"memory":null,)"
      R"("cpu":{"load_avg":2,"combined":{"wait":3,"system":2,"user":1,"n":0},"cpu_list":[],)"
      R"("cpu_count":1},"disk":null,"processes":[],"ports":null,"sysinfo":null})";
  Result<DecodedPost> r =
      DecodePostData(R"({"payload":)" + payload + R"(,"node":"n","version":1})");
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.value.Payload.WhenSeconds, -3);
  EXPECT_EQ(r.value.Payload.DurationMillis, 5u);
  EXPECT_EQ(r.value.Payload.Cpu->LoadAvg, 2.0);
  EXPECT_EQ(r.value.Payload.Cpu->Combined.WaitInstant, 3u);
}

// Each bounded list and text at its bound, and one past it. The upload is built by the encoder, so
// the text is exactly what an agent (or someone posing as one) would send.
TEST(DecodePostData, EveryListAndTextIsBoundedAndTheRefusalNamesTheBound) {
  using B = UploadBounds;
  // The error texts spell the bounds out as numbers, so changing a constant in UploadBounds makes
  // its case fail until the text here is changed as well.
  struct Case {
    const char* what;
    size_t bound;
    std::function<void(Data&, std::string& node, size_t n)> fill;  // n entries, or n bytes
    std::string error;                                             // the refusal one past the bound
  };
  auto text = [](size_t n) { return std::string(n, 'x'); };
  // Creates the section on the first call and returns the same one afterwards, so a fill function
  // can call it in a loop without losing the entries added before. The ports helper works the same
  // way.
  auto network = [](Data& d) -> DataNetwork& {
    if (!d.Network) d.Network = std::make_unique<DataNetwork>();
    return *d.Network;
  };
  auto ports = [](Data& d) -> DataPorts& {
    if (!d.Ports) d.Ports = std::make_unique<DataPorts>();
    return *d.Ports;
  };
  auto process = [](const std::string& name) {
    auto p = std::make_unique<DataProcess>();
    p->Name = name;
    p->User = "root";
    return p;
  };
  const Case cases[] = {
      {"cpus", B::kCpus,
       [](Data& d, std::string&, size_t n) {
         d.Cpu = std::make_unique<DataCpu>();
         for (size_t i = 0; i < n; ++i) d.Cpu->CpuList.push_back(std::make_unique<DataCpuItem>());
       },
       "cpu \"cpu_list\": more than 8192 entries"},
      {"interfaces", B::kInterfaces,
       [&](Data& d, std::string&, size_t n) {
         for (size_t i = 0; i < n; ++i) {
           network(d).Interface.push_back(std::make_unique<DataNetworkItem>());
           network(d).Interface.back()->Name = "veth" + std::to_string(i);
         }
       },
       "network \"interface_list\": more than 4096 entries"},
      {"disks", B::kDisks,
       [](Data& d, std::string&, size_t n) {
         d.Disk = std::make_unique<DataDisk>();
         d.Disk->DiskList.emplace();
         for (size_t i = 0; i < n; ++i)
           d.Disk->DiskList->push_back(std::make_unique<DataDiskItem>());
       },
       "disk \"disk_list\": more than 4096 entries"},
      {"process groups", B::kProcessGroups,
       [&](Data& d, std::string&, size_t n) {
         for (size_t i = 0; i < n; ++i) d.Processes.push_back(process("p" + std::to_string(i)));
       },
       "payload \"processes\": more than 16384 entries"},
      {"listening sockets", B::kListenSockets,
       [&](Data& d, std::string&, size_t n) {
         for (size_t i = 0; i < n; ++i) {
           ports(d).Listen.push_back(std::make_unique<DataPortsListenItem>());
         }
       },
       "ports \"listen\": more than 4096 entries"},
      {"connection entries", B::kConnectionEntries,
       [&](Data& d, std::string&, size_t n) {
         for (size_t i = 0; i < n; ++i) {
           ports(d).Active.push_back(std::make_unique<DataPortsActiveItem>());
         }
       },
       "ports \"active\": more than 4096 entries"},
      {"MySQL variables", B::kMysqlValues,
       [](Data& d, std::string&, size_t n) {
         d.AppMysql = std::make_unique<DataAppMysql>();
         // The numbered names keep the keys distinct; equal ones would merge in the map and the
         // count would never reach n.
         for (size_t i = 0; i < n; ++i) d.AppMysql->Instant["Var_" + std::to_string(i)] = i;
       },
       "app_mysql \"values\": more than 8192 entries"},
      {"a MySQL variable's name", B::kTextBytes,
       [&](Data& d, std::string&, size_t n) {
         d.AppMysql = std::make_unique<DataAppMysql>();
         d.AppMysql->Instant[text(n)] = 1;
       },
       "app_mysql \"values\": a key longer than 4096 bytes"},
      {"an interface's name", B::kTextBytes,
       [&](Data& d, std::string&, size_t n) {
         network(d).Interface.push_back(std::make_unique<DataNetworkItem>());
         network(d).Interface.back()->Name = text(n);
       },
       "interface \"name\": longer than 4096 bytes"},
      {"the kernel label", B::kTextBytes,
       [&](Data& d, std::string&, size_t n) {
         d.SysInfo = std::make_unique<DataSystemInfo>();
         d.SysInfo->KernelLabel = text(n);
       },
       "sysinfo \"kernel_label\": longer than 4096 bytes"},
      {"a mount path", B::kTextBytes,
       [](Data& d, std::string&, size_t n) {
         d.Disk = std::make_unique<DataDisk>();
         d.Disk->DiskList.emplace();
         d.Disk->DiskList->push_back(std::make_unique<DataDiskItem>());
         // The slash is one of the n bytes, so at the bound of 4096 it is followed by 4095
         // letters. This needs n to be at least 1, since n - 1 would wrap around at 0.
         d.Disk->DiskList->back()->Path = "/" + std::string(n - 1, 'm');
       },
       "disk entry \"path\": longer than 4096 bytes"},
      {"a process group's user", B::kTextBytes,
       [&](Data& d, std::string&, size_t n) {
         d.Processes.push_back(process("p"));
         d.Processes.back()->User = text(n);
       },
       "process \"user\": longer than 4096 bytes"},
      {"a command", B::kCommandBytes,
       [&](Data& d, std::string&, size_t n) {
         d.Processes.push_back(process("p"));
         d.Processes.back()->Command = text(n);
       },
       "process \"command\": longer than 131072 bytes"},
      {"the node id", B::kNodeIdBytes, [&](Data&, std::string& node, size_t n) { node = text(n); },
       "envelope \"node\": longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides of the limit are tried, each on fresh data: for cpus 8192 entries must pass and
    // 8193 must be refused. A bound that is off by one in either direction fails one of the two
    // passes.
    for (size_t n : {c.bound, c.bound + 1}) {
      Data data;
      std::string node = "node-1";
      c.fill(data, node, n);
      Result<std::string> json = EncodePostData(PostData{1, node, &data});
      // The encoder does not enforce the bounds itself and must succeed one past them too, which
      // leaves the refusal to the decoder.
      ASSERT_FALSE(json.error) << json.error.text();
      Result<DecodedPost> r = DecodePostData(json.value);
      if (n == c.bound) {
        EXPECT_FALSE(r.error) << r.error.text();
      } else {
        ASSERT_TRUE(r.error);
        EXPECT_NE(r.error.text().find(c.error), std::string::npos) << r.error.text();
      }
    }
  }
}

// A list far past its bound is refused at the entry past the bound: the rest of the text is not
// read, so an upload of a million interfaces costs what one of 4097 does.
TEST(DecodePostData, AListFarPastItsBoundStopsTheParseThere) {
  std::string entries;
  // The <= makes this 4097 entries, one past the bound. Each ends in a comma, so the text is still
  // well formed up to the point where the parse has to stop.
  for (size_t i = 0; i <= UploadBounds::kInterfaces; ++i)
    entries += R"({"name":"x","rx":1,"tx":1},)";
  // Past the bound the text is not even JSON: had the parser read on, the error would say so.
  const std::string text = Envelope(
      R"({"network":{"mac_addr":"","combined":{"name":"","rx":0,"tx":0},"interface_list":[)" +
      entries + "this is never read");
  Result<DecodedPost> r = DecodePostData(text);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.text().find("more than 4096 entries"), std::string::npos) << r.error.text();
  EXPECT_EQ(r.error.text().find("not JSON"), std::string::npos) << r.error.text();
}

// The parser builds a string or a number whole before the decoder sees it, so tokens past any
// bound are cut as they are read: a 60 MiB label is never built. The longest text allowed, sent
// as escapes of six bytes each, still passes.
TEST(DecodePostData, TokensPastEveryBoundAreCutWhileTheyAreRead) {
  Data data;
  data.Processes.push_back(std::make_unique<DataProcess>());
  data.Processes.back()->Command = std::string(UploadBounds::kCommandBytes, '\x01');
  Result<std::string> json = EncodePostData(PostData{1, "node-1", &data});
  ASSERT_FALSE(json.error);
  EXPECT_NE(json.value.find(R"("command":"\u0001)"), std::string::npos);
  Result<DecodedPost> ok = DecodePostData(json.value);
  ASSERT_FALSE(ok.error) << ok.error.text();
  // The bound on a command counts decoded bytes, not the escapes they were sent as.
  EXPECT_EQ(ok.value.Payload.Processes.at(0)->Command.size(), UploadBounds::kCommandBytes);

  // The backslashes form 400000 escaped pairs, so the limit is seen to count the 800000 bytes sent
  // and not the 400000 they decode to; their even number also leaves the closing quote unescaped.
  // In the last case the overlong token is itself a key, so the error names "version", the last
  // key read in full.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {Envelope(R"({"sysinfo":{"cpu_label":"","kernel_label":")" + std::string(8 << 20, 'k') +
                "\"}}"),
       "sysinfo \"kernel_label\": a string longer than 786432 bytes as sent"},
      {Envelope(R"({"sysinfo":{"cpu_label":"","kernel_label":")" + std::string(800000, '\\') +
                "\"}}"),
       "sysinfo \"kernel_label\": a string longer than 786432 bytes as sent"},
      {Envelope(R"({"ticks":)" + std::string(2000, '7') + "}"),
       "payload \"ticks\": a number longer than 1024 bytes"},
      {R"({"version":1,")" + std::string(1 << 20, 'k') + "\":1}",
       "decode: envelope \"version\": a string longer than 786432 bytes as sent"},
  };
  for (const Case& c : cases) {
    Result<DecodedPost> r = DecodePostData(c.text);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error.text().find(c.error), std::string::npos) << r.error.text();
  }
}

struct Rejected {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits, with
  // no spaces or dashes.
  const char* name;
  // Only the first place where it occurs is changed, so it must be specific enough to hit the
  // intended member.
  std::string from;   // replaced in the golden envelope…
  // Where a whole object or array is swapped for another value, the old one is kept under a new
  // key "x". The brackets still match, and the refusal is due to the value and not to broken JSON.
  std::string to;     // …by this
  const char* error;  // a part of the error text
};

class DecodeRejects : public testing::TestWithParam<Rejected> {};

TEST_P(DecodeRejects, WithAReason) {
  const Rejected& c = GetParam();
  std::string text = Envelope(GoldenPayload());
  size_t at = text.find(c.from);
  // If the fixture changes and the text is no longer there, the case fails here instead of
  // decoding an unaltered envelope.
  ASSERT_NE(at, std::string::npos) << c.from;
  text.replace(at, c.from.size(), c.to);
  Result<DecodedPost> r = DecodePostData(text);
  ASSERT_TRUE(r.error) << c.name;
  EXPECT_NE(r.error.text().find(c.error), std::string::npos) << r.error.text();
  EXPECT_TRUE(r.value.Node.empty()) << "a refused text leaves nothing behind";
  EXPECT_TRUE(r.value.Payload.Processes.empty());
}

// Has to match the start of what Envelope writes for node-1 byte for byte, or the cases built on
// it find nothing to replace.
const std::string kHead = R"({"version":1,"node":"node-1","payload":)";

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRejects,
    testing::Values(
        Rejected{"NotJson", kHead, "{\"version\":1,", "not JSON"},
        Rejected{"TrailingText", "\"duration\":60012}}", "\"duration\":60012}}x", "not JSON"},
        Rejected{"TwoEnvelopes", "\"duration\":60012}}", "\"duration\":60012}}{}", "not JSON"},
        Rejected{"EnvelopeNotAnObject", kHead, "[" + kHead, "not an object"},
        Rejected{"Version2", R"("version":1)", R"("version":2)", "unsupported version 2"},
        Rejected{"VersionAsText", R"("version":1)", R"("version":"1")", "signed 64-bit"},
        Rejected{"NoVersion", R"("version":1,)", "", "missing key \"version\""},
        Rejected{"NoNode", R"("node":"node-1",)", "", "missing key \"node\""},
        Rejected{"EmptyNode", R"("node":"node-1")", R"("node":"")", "no node id"},
        Rejected{"NodeNotText", R"("node":"node-1")", R"("node":7)", "expected a string"},
        Rejected{"NullPayload", kHead + "{", kHead + "null,\"x\":{", "expected an object"},
        Rejected{"UnknownEnvelopeKey", kHead,
                 R"({"version":1,"extra":0,"node":"node-1","payload":)",
                 "envelope: unknown key \"extra\""},
        Rejected{"UnknownPayloadKey", R"("ticks":100,)", R"("ticks":100,"tick":100,)",
                 "payload: unknown key \"tick\""},
        Rejected{"DuplicateKey", R"("ticks":100,)", R"("ticks":100,"ticks":100,)",
                 "payload: key \"ticks\" twice"},
        Rejected{"MissingMemberInEntry", R"("rss":501,)", "", "process: missing key \"rss\""},
        Rejected{"NegativeCounter", R"("rss":501)", R"("rss":-1)", "unsigned 64-bit"},
        Rejected{"CounterPast64Bits", R"("rss":501)", R"("rss":18446744073709551616)",
                 "unsigned 64-bit"},
        Rejected{"FractionalCounter", R"("rss":501)", R"("rss":501.5)", "unsigned 64-bit"},
        Rejected{"CounterAsText", R"("rss":501)", R"("rss":"501")", "unsigned 64-bit"},
        Rejected{"CounterNull", R"("rss":501)", R"("rss":null)", "unsigned 64-bit"},
        Rejected{"PortPast16Bits", R"("port":22)", R"("port":65536)", "0 to 65535"},
        Rejected{"BadAddress", R"("addr":"0.0.0.0")", R"("addr":"0.0.0")", "invalid address"},
        Rejected{"AddressNotCanonical", R"("addr":"::")", R"("addr":"0::0")", "canonical"},
        Rejected{"MappedAddressAsIpv6", R"("addr":"127.0.0.1")", R"("addr":"::ffff:127.0.0.1")",
                 "canonical"},
        Rejected{"LoadAsText", R"("load_avg":0.07)", R"("load_avg":"0.07")", "a number"},
        Rejected{"LoadInfinite", R"("load_avg":0.07)", R"("load_avg":1e999)", "number overflow"},
        Rejected{"BoolAsNumber", R"("is_mounted":true)", R"("is_mounted":1)", "true or false"},
        Rejected{"WhenFractional", R"("when":1700000000)", R"("when":1.5)", "signed 64-bit"},
        Rejected{"NullAppSection", R"("app_apache":{)", R"("app_apache":null,"x":{)",
                 "expected an object"},
        Rejected{"NullProcessList", R"("processes":[)", R"("processes":null,"x":[)",
                 "expected an array"},
        Rejected{"ScalarInList", R"("disk_list":[)", R"("disk_list":[1,)",
                 "an object in the array"},
        Rejected{"ArrayInList", R"("cpu_list":[)", R"("cpu_list":[[],)", "unexpected an array"},
        Rejected{"ObjectForCounter", R"("rss":501)", R"("rss":{})", "unexpected an object"},
        Rejected{"CounterMapText", R"("Zz":727)", R"("Zz":"727")", "unsigned 64-bit"},
        Rejected{"CounterMapTwice", R"("Zz":727)", R"("Zz":727,"Zz":1)", "key \"Zz\" twice"},
        Rejected{"InvalidUtf8", R"("name":"systemd")", "\"name\":\"system\xff\"", "not JSON"},
        Rejected{"LoneSurrogate", R"("name":"systemd")", R"("name":"\ud800")", "not JSON"},
        Rejected{"MemoryAsList", R"("memory":{)", R"("memory":[],"x":{)", "unexpected an array"}),
    [](const testing::TestParamInfo<Rejected>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace common
