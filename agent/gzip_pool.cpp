/*
 * Compresses text to gzip and reuses the zlib streams, sparing a new setup for each use. Take
 * hands out a compressor inside a lease, which gives it back on destruction. The pool's mutex
 * guards the idle list and the build count but is not held during compression; a compressor
 * belongs to one lease at a time.
 */
#include "agent/gzip_pool.h"

#include <algorithm>
#include <utility>

namespace agent {

GzipWriter::GzipWriter() {
  // 15 selects the largest window, and adding 16 asks zlib for a gzip wrapper instead of its own.
  ready_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  header_.text = 0;
  header_.time = 0;
  header_.xflags = 0;
  header_.os = 255;
  header_.extra = Z_NULL;
  header_.name = Z_NULL;
  header_.comment = Z_NULL;
  header_.hcrc = 0;
}

GzipWriter::~GzipWriter() {
  if (ready_) deflateEnd(&zs_);
}

std::string GzipWriter::Compress(std::string_view text) {
  std::string out;
  if (!ready_) return out;
  if (used_) deflateReset(&zs_);
  used_ = true;
  // zlib keeps a pointer to the header and forgets it on reset, so it is set again every time.
  deflateSetHeader(&zs_, &header_);

  constexpr size_t kChunk = 16 * 1024;
  constexpr size_t kMaxIn = 1u << 30;  // avail_in is 32 bits wide
  auto pump = [&](int flush) {
    for (;;) {
      size_t had = out.size();
      out.resize(had + kChunk);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      zs_.avail_out = static_cast<uInt>(kChunk);
      int rc = deflate(&zs_, flush);
      out.resize(had + kChunk - zs_.avail_out);
      if (flush == Z_FINISH) {
        if (rc != Z_OK) return;  // Z_STREAM_END, or an error that more room will not cure
      } else if (rc != Z_OK || zs_.avail_out != 0) {
        return;
      }
    }
  };
  do {
    size_t n = std::min(text.size(), kMaxIn);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs_.avail_in = static_cast<uInt>(n);
    // Cut before pumping, so that an empty rest marks the last slice, the one that gets the sync
    // flush.
    text.remove_prefix(n);
    pump(text.empty() ? Z_SYNC_FLUSH : Z_NO_FLUSH);
  } while (!text.empty());
  zs_.next_in = Z_NULL;
  zs_.avail_in = 0;
  pump(Z_FINISH);
  return out;
}

// The lease keeps a plain pointer, so the pool must outlive it.
GzipWriterPool::Lease::~Lease() {
  if (pool_ != nullptr && writer_ != nullptr) pool_->put(std::move(writer_));
}

GzipWriterPool::Lease GzipWriterPool::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!idle_.empty()) {
    std::unique_ptr<GzipWriter> w = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(w));
  }
  ++built_;
  return Lease(this, std::make_unique<GzipWriter>());
}

void GzipWriterPool::put(std::unique_ptr<GzipWriter> writer) {
  constexpr size_t kMaxIdle = 4;
  std::lock_guard<std::mutex> lock(mu_);
  // With four already idle, the returned compressor is destroyed instead, which bounds the memory
  // kept after a burst.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(writer));
}

size_t GzipWriterPool::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

size_t GzipWriterPool::Built() const {
  std::lock_guard<std::mutex> lock(mu_);
  return built_;
}

GzipWriterPool& gzipWriterPool() {
  static GzipWriterPool pool;
  return pool;
}

}  // namespace agent
