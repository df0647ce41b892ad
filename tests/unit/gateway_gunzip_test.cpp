/*
 * Compresses strings with the agent's gzip writer, damages or enlarges some of them, and checks
 * the status and data that GunzipBounded returns. An input ends in one of three ways: inflated
 * whole, refused as not gzip, or refused for its inflated size. The tests share no state.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "agent/gzip_pool.h"
#include "gateway/gunzip.h"

namespace gateway {
namespace {

std::string Gzip(const std::string& in) { return agent::GzipWriter().Compress(in); }

TEST(GatewayGunzip, InflatesWholeGzip) {
  std::string json = R"({"version":1,"node":"web1","payload":{}})";
  for (const std::string& text : {std::string(), json, std::string(3 << 20, 'x')}) {
    Gunzipped g = GunzipBounded(Gzip(text));
    ASSERT_EQ(g.status, Gunzipped::kOk) << text.size();
    EXPECT_EQ(g.data, text);
  }
  Gunzipped two = GunzipBounded(Gzip("ab") + Gzip("cd"));
  ASSERT_EQ(two.status, Gunzipped::kOk) << "members in a row are one stream";
  EXPECT_EQ(two.data, "abcd");
}

TEST(GatewayGunzip, RefusesWhatIsNotWholeGzip) {
  std::string good = Gzip(std::string(5000, 'a') + "tail");
  std::string bad_crc = good;
  // A gzip member ends in a 4-byte CRC-32 and then a 4-byte length, so size - 6 lands inside the
  // CRC and size - 1 inside the length.
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 1;
  std::string zlib_only(64, '\0');
  // compress reads zlen as the room in the buffer and overwrites it with the bytes written, so the
  // resize below drops the unused rest.
  uLongf zlen = zlib_only.size();
  compress(reinterpret_cast<Bytef*>(zlib_only.data()), &zlen,
           reinterpret_cast<const Bytef*>("hello"), 5);
  zlib_only.resize(zlen);
  const std::string cases[] = {
      "",
      "{\"version\":1}",
      "\x1f",
      "\x1f\x8b",
      good.substr(0, good.size() - 1),
      good.substr(0, good.size() / 2),
      good + "trailing",
      good + std::string(8, '\0'),
      bad_crc,
      bad_length,
      zlib_only,
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(GunzipBounded(c).status, Gunzipped::kNotGzip) << c.size();
  }
}

TEST(GatewayGunzip, CutsABombWhileInflating) {
  // 200 MiB of zeros in about 200 KiB: refused without ever holding more than the bound.
  std::string bomb = Gzip(std::string(size_t{200} << 20, '\0'));
  // The premise of the case: under 1 MiB goes in, so the size that counts is the inflated one.
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  Gunzipped g = GunzipBounded(bomb);
  EXPECT_EQ(g.status, Gunzipped::kTooLarge);
  EXPECT_TRUE(g.data.empty());
}

TEST(GatewayGunzip, TheBoundIsInclusive) {
  for (size_t bound : {size_t{1}, size_t{4095}, size_t{4096}, size_t{100000}}) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(GunzipBounded(Gzip(std::string(bound, 'q')), bound).status, Gunzipped::kOk);
    EXPECT_EQ(GunzipBounded(Gzip(std::string(bound + 1, 'q')), bound).status, Gunzipped::kTooLarge);
  }
  // A bound of 0 still admits a stream that inflates to nothing, while one byte is already past
  // it.
  EXPECT_EQ(GunzipBounded(Gzip(""), 0).status, Gunzipped::kOk);
  EXPECT_EQ(GunzipBounded(Gzip("a"), 0).status, Gunzipped::kTooLarge);
}

}  // namespace
}  // namespace gateway
