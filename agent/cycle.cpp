#include "agent/cycle.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/backlog.h"
#include "agent/data/collectors.h"
#include "agent/upload.h"
#include "agent/utils/util_data.h"
#include "common/message.h"

namespace agent {
namespace {

uint64_t clockTicks() {
  errno = 0;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks < 1) {
    std::string why = ticks == -1 && errno != 0 ? std::strerror(errno) : "<nil>";
    common::Printf("Cannot get ticks value: {}, assuming 100Hz\n", why);
    return 100;
  }
  return static_cast<uint64_t>(ticks);
}

uint64_t readUptime(const utils::HostFs& fs) {
  common::Result<utils::ProcFSFile> f = utils::ReadProcFSFile("uptime", fs);
  if (f.error) return 0;
  return ParseUptime(f.value.GetAsString());
}

void sleepSeconds(int64_t seconds) {
  if (seconds <= 0) return;
  timespec left{static_cast<time_t>(seconds), 0};
  while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

// What the cycle carries from one upload to the next.
struct Uplink {
  std::string run;    // this run's identity, drawn once
  int64_t sleep = 0;  // the period
  bool die = false;
  // The server asked for samples it could not take to be kept for it; remembered through failed
  // uploads until a reply says otherwise.
  bool offered = false;
  Backlog backlog;
};

void printLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) common::Printf("{}\n", line);
}

// Reports one upload as every upload is reported, and takes what its reply says.
void settle(const SendResult& sent, const Flags& flags, const std::string& serverUrl, Uplink& up) {
  if (sent.error) {
    common::Printf("Error sending data: {}\n", sent.error.text());
    up.sleep = flags.sleep;
    return;
  }
  common::Printf("Sent data to {}\n", serverUrl);
  if (sent.sleep >= 1) up.sleep = sent.sleep;
  up.die = up.die || sent.die;
  up.offered = sent.backlog >= 1;
  if (up.offered) {
    up.backlog.SetMaxAge(sent.backlog);
  } else {
    printLines(up.backlog.DropAll());
  }
}

void keep(Uplink& up, KeptSample sample) {
  uint64_t sequence = sample.sequence;
  printLines(up.backlog.Push(std::move(sample)));
  common::Printf("Keeping sample {} for a later upload ({} kept)\n", sequence, up.backlog.Count());
}

}  // namespace

std::unique_ptr<common::Data> BuildSample(HttpClient& client, const common::Config& config,
                                          const utils::HostFs& fs) {
  auto data = std::make_unique<common::Data>();
  data->TicksPerSecond = clockTicks();
  data->UptimeTicks = readUptime(fs);
  common::TimeStamp now{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  data->WhenTime = now;
  data->WhenSeconds = std::chrono::floor<std::chrono::seconds>(now.wall.time_since_epoch()).count();

  // The system information collector adds up the memory and disk sections, and the application
  // collectors look for their server in the process list: both come after what they read.
  data::GetDataMemory(*data, fs);
  data::GetDataCPU(*data, fs);
  data::GetDataNetwork(*data, fs);
  data::GetDataDisks(*data, fs);
  data::GetDataProcessesPorts(*data, fs);
  data::GetDataSysInfo(*data, fs);
  data::GetDataAppNginx(client, config, *data);
  data::GetDataAppApache(client, config, *data);
  data::GetDataAppMysql(client, config, *data);
  data::GetDataAppPgsql(client, config, *data);
  return data;
}

void ApplyPreviousSample(common::Data& curr, const common::Data& prev) {
  curr.CalculateInstant(prev);
  curr.FilterProcessList();
  curr.DurationMillis = MillisBetween(prev.WhenTime, curr.WhenTime);
}

int RunCycle(const Flags& flags, const common::Config& config, const std::string& serverUrl,
             HttpClient& client) {
  Uplink up;
  up.run = NewRunId();
  up.sleep = flags.sleep;
  std::unique_ptr<common::Data> dataPrev;
  for (uint64_t sequence = 1;; ++sequence) {
    std::unique_ptr<common::Data> dataCurr = BuildSample(client, config);
    if (dataPrev) ApplyPreviousSample(*dataCurr, *dataPrev);

    // Kept samples go first, oldest first; the first that fails again holds back the rest, the
    // new sample included, so that they reach the server in the order they were taken.
    printLines(up.backlog.DropExpired(std::chrono::steady_clock::now()));
    bool stalled = false;
    while (!up.backlog.Empty() && !up.die) {
      KeptSample& kept = up.backlog.Front();
      SendResult sent = ResendToServer(client, serverUrl, config, std::move(kept.body),
                                       UploadIdentity{up.run, kept.sequence});
      kept.body = std::move(sent.body);  // kept until it is taken, and counted until then
      stalled = sent.error && sent.retry;
      if (!stalled) up.backlog.PopFront();
      settle(sent, flags, serverUrl, up);
      if (stalled) break;
    }

    if (!up.die) {
      if (stalled) {
        common::Result<std::string> body = EncodeUpload(config, *dataCurr);
        if (body.error) {
          common::Printf("Error sending data: {}\n", body.error.text());
        } else {
          keep(up, {sequence, dataCurr->WhenTime.mono, std::move(body.value)});
        }
      } else {
        std::optional<UploadIdentity> identity;
        if (up.offered) identity = UploadIdentity{up.run, sequence};
        SendResult sent = sendDataToServer(client, serverUrl, config, *dataCurr, identity);
        settle(sent, flags, serverUrl, up);
        if (sent.error && sent.retry && up.offered) {
          keep(up, {sequence, dataCurr->WhenTime.mono, std::move(sent.body)});
        }
      }
    }
    if (up.die) {
      common::Printf("Server told us to quit\n");
      return 0;
    }
    common::Printf("Sleeping for {} seconds\n", up.sleep);
    sleepSeconds(up.sleep);
    dataPrev = std::move(dataCurr);
  }
}

uint64_t ParseUptime(std::string_view text) {
  std::vector<std::string_view> fields = utils::SplitFields(text);
  if (fields.empty()) return 0;
  // strtod works in the "C" locale here: the agent never changes its locale.
  std::string field(fields[0]);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size() || std::isnan(v) || v < 1) return 0;
  // Beyond 64 bits (overflow gives infinity) saturates like any too-large number.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t MillisBetween(const common::TimeStamp& prev, const common::TimeStamp& curr) {
  if (curr.mono <= prev.mono) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(curr.mono - prev.mono).count();
  return (static_cast<uint64_t>(ns) + 500000) / 1000000;
}

}  // namespace agent
