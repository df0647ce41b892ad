#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http_client.h"
#include "common/data.h"
#include "common/error.h"
#include "common/util_config.h"

namespace agent {

inline constexpr int64_t DEFAULT_PORT = 443;
inline constexpr int64_t DEFAULT_SLEEP = 60;
inline constexpr std::string_view kDefaultConfigFile = "/etc/sorvane.conf";
inline constexpr std::string_view kUploadPath = "/sr/agent/v1/add";

// The command-line options, filled once at start-up.
struct Flags {
  std::string server;
  int64_t port = DEFAULT_PORT;
  int64_t sleep = DEFAULT_SLEEP;
  bool insecure = false;
  std::string configFileName = std::string(kDefaultConfigFile);

  // The server URL (scheme and host, no path) from -s, or from `confServerAddr` when -s is empty.
  std::string makeServerUrl(std::string_view confServerAddr) const;
};

struct ParsedFlags {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  // One line (no line end) saying what was wrong; set only for kError.
  std::string diagnosis;
};

// Parses the arguments after the program name. Options take one or two dashes, a value follows
// as the next argument or after "=", and parsing stops at the first argument that is not an
// option ("--" is consumed, "-" is not).
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The usage listing written to standard error for -h or a bad command line.
std::string Usage(std::string_view program);

// The server's reply to an upload.
struct Response {
  std::string Die;
  int64_t Sleep = 0;
};

// Decodes a non-empty reply body. Empty result when it is not exactly one JSON object (a leading
// byte-order mark or trailing text included), or when "die" is not a string or null, or "sleep"
// not an integer in the signed 64-bit range or null. Keys match without regard to letter case; a
// later key wins, and null leaves a field as it was.
std::optional<Response> DecodeResponse(std::string_view body);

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

struct SendResult {
  int64_t sleep = 0;  // the period the server asked for, 0 when none
  bool die = false;   // the server asked the agent to end
  common::Error error;
};

// Uploads one sample and reads the server's reply, printing the messages of a failed exchange.
SendResult sendDataToServer(HttpClient& client, std::string serverUrl, const common::Config& config,
                            const common::Data& data);

// Whole seconds of the first field of /proc/uptime, 0 when it does not parse.
uint64_t ParseUptime(std::string_view text);

// Milliseconds from `prev` to `curr` on the monotonic clock, rounded half up; 0 unless later.
uint64_t MillisBetween(const common::TimeStamp& prev, const common::TimeStamp& curr);

// The agent program: parses the command line, starts up and runs the collection cycle.
// Returns the exit status.
int AgentMain(int argc, char** argv);

}  // namespace agent
