#include "agent/gzip_pool.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {
namespace {

std::string Inflate(std::string_view gz, size_t* consumed, int* rc) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    *rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (*rc == Z_OK);
  *consumed = gz.size() - zs.avail_in;
  inflateEnd(&zs);
  return out;
}

// Raw deflate at level 6 with a sync flush after the text: what the member's body must hold.
std::string ReferenceDeflate(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::string Texts(size_t n) {
  // Compressible but not trivial, and longer than one output chunk once compressed.
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "{\"name\":\"proc" + std::to_string((x >> 8) % 100000) +
         "\",\"rss\":" + std::to_string(x % 7919) + "},";
  }
  s.resize(n);
  return s;
}

TEST(Gzip, OneMemberWithFixedHeaderLevelSixAndTrailer) {
  GzipWriter w;
  for (std::string text :
       {std::string(), std::string(R"({"version":1,"node":"n","payload":{}})"), Texts(300000)}) {
    SCOPED_TRACE(text.size());
    std::string gz = w.Compress(text);
    ASSERT_GE(gz.size(), 18u);
    // Magic, deflate, no flags (no name, no comment), time 0, extra flags 0, OS 255.
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(gz.substr(10, gz.size() - 18), ReferenceDeflate(text));
    uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    EXPECT_EQ(Le32(gz, gz.size() - 8), static_cast<uint32_t>(crc));
    EXPECT_EQ(Le32(gz, gz.size() - 4), static_cast<uint32_t>(text.size()));
    size_t consumed = 0;
    int rc = 0;
    EXPECT_EQ(Inflate(gz, &consumed, &rc), text);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(consumed, gz.size()) << "bytes after the single member";
  }
}

TEST(Gzip, ReusedWriterGivesTheSameBytesAsAFreshOne) {
  std::string a = Texts(5000);
  std::string b = Texts(70000);
  GzipWriter reused;
  std::string first = reused.Compress(a);
  std::string other = reused.Compress(b);
  std::string again = reused.Compress(a);
  EXPECT_EQ(first, again);
  EXPECT_EQ(other, GzipWriter().Compress(b));
  size_t consumed = 0;
  int rc = 0;
  EXPECT_EQ(Inflate(other, &consumed, &rc), b);
}

TEST(GzipWriterPool, ReturnsWritersForReuseInsteadOfBuilding) {
  GzipWriterPool pool;
  EXPECT_EQ(pool.Built(), 0u);
  GzipWriter* first = nullptr;
  {
    GzipWriterPool::Lease lease = pool.Take();
    first = lease.get();
    EXPECT_EQ(pool.Built(), 1u);
    EXPECT_EQ(pool.Idle(), 0u);
    lease->Compress("x");
  }
  EXPECT_EQ(pool.Idle(), 1u);
  {
    GzipWriterPool::Lease lease = pool.Take();
    EXPECT_EQ(lease.get(), first);
    EXPECT_EQ(pool.Built(), 1u);
    // A second upload at the same time gets a writer of its own.
    GzipWriterPool::Lease second = pool.Take();
    EXPECT_NE(second.get(), first);
    EXPECT_EQ(pool.Built(), 2u);
  }
  EXPECT_EQ(pool.Idle(), 2u);
}

}  // namespace
}  // namespace agent
