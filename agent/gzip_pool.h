#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// One reusable gzip compressor (level 6; header without name or comment, time 0, OS 255).
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // `text` as one gzip member in a fresh buffer: a sync flush after the text, then the end of the
  // stream and the trailer. The stream is reset first, so each call stands alone.
  std::string Compress(std::string_view text);

 private:
  z_stream zs_{};
  gz_header header_{};
  bool ready_ = false;
  bool used_ = false;
};

// A process-wide cache of idle compressors. A lease returns its compressor to the pool when it
// goes out of scope.
class GzipWriterPool {
 public:
  class Lease {
   public:
    Lease(GzipWriterPool* pool, std::unique_ptr<GzipWriter> writer)
        : pool_(pool), writer_(std::move(writer)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    GzipWriter* operator->() const { return writer_.get(); }
    GzipWriter* get() const { return writer_.get(); }

   private:
    GzipWriterPool* pool_;
    std::unique_ptr<GzipWriter> writer_;
  };

  // An idle compressor, or a new one when none is idle.
  Lease Take();
  size_t Idle() const;
  // How many compressors this pool has built in its life.
  size_t Built() const;

 private:
  void put(std::unique_ptr<GzipWriter> writer);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<GzipWriter>> idle_;
  size_t built_ = 0;
};

GzipWriterPool& gzipWriterPool();

}  // namespace agent
