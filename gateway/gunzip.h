#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gateway {

// Bounds of one upload: its body as sent, and once inflated.
constexpr size_t kMaxCompressedBytes = size_t{16} << 20;
constexpr size_t kMaxInflatedBytes = size_t{64} << 20;

struct Gunzipped {
  enum Status { kOk, kTooLarge, kNotGzip };
  Status status = kNotGzip;
  std::string data;  // the inflated bytes when kOk
};

// Inflates gzip members (RFC 1952; several in a row are joined) into at most `maxOut` bytes.
// Inflation stops as soon as the output would pass `maxOut`, so a small bomb never grows large.
// Anything that is not whole gzip (bad header or checksum, a cut stream, trailing bytes) is
// kNotGzip.
Gunzipped GunzipBounded(std::string_view in, size_t maxOut = kMaxInflatedBytes);

}  // namespace gateway
