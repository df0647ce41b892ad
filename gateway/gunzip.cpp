#include "gateway/gunzip.h"

#include <zlib.h>

#include <algorithm>

namespace gateway {

namespace {

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

Gunzipped GunzipBounded(std::string_view in, size_t maxOut) {
  Gunzipped result;
  // The gzip magic is checked here because zlib would otherwise accept a bare zlib stream.
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x1f ||
      static_cast<unsigned char>(in[1]) != 0x8b) {
    return result;
  }
  Inflater inflater;
  if (!inflater.ok()) return result;
  z_stream& z = inflater.z();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string& out = result.data;
  // Grows by doubling from a guess, but never past one byte beyond the bound: that byte tells a
  // body of exactly maxOut bytes from a larger one.
  size_t cap = std::min(maxOut + 1, std::max<size_t>(in.size() * 4, 4096));
  out.resize(cap);
  size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (out.size() > maxOut) {
        result.status = Gunzipped::kTooLarge;
        out.clear();
        out.shrink_to_fit();
        return result;
      }
      out.resize(std::min(maxOut + 1, out.size() * 2));
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    int rc = inflate(&z, Z_NO_FLUSH);
    used = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&z) != Z_OK) return Gunzipped{};
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_out != 0) return Gunzipped{};  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Gunzipped{};
  }
  if (used > maxOut) {
    result.status = Gunzipped::kTooLarge;
    out.clear();
    return result;
  }
  out.resize(used);
  result.status = Gunzipped::kOk;
  return result;
}

}  // namespace gateway
