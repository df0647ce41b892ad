#pragma once

// The process table: one group per program name and user, read from the process directories of
// /proc.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/utils/util_procfs.h"
#include "common/data.h"
#include "common/error.h"

namespace data {

// The bytes before the first zero byte, or all of them when there is none.
std::string getNullTerminatedString(std::string_view bytes);

// Fills Name, PPID, UID (the effective id) and RSS (in bytes) from the text of /proc/PID/status.
// Missing or malformed values leave 0 or empty.
void parseProcessStatus(std::string_view text, common::DataProcess& p);

// Fills CPUCumulative (user + system ticks) and Age (whole seconds since start, from the sample's
// uptime in seconds and tick rate) from the text of /proc/PID/stat. The command name sits in
// parentheses and may hold blanks and ")", so fields are counted after the last ")". A line too
// short to hold the start time leaves both 0, as does an uptime or tick rate of 0.
void parseProcessStat(std::string_view text, uint64_t uptimeSeconds, uint64_t ticksPerSecond,
                      common::DataProcess& p);

// Fills the four I/O running totals from the text of /proc/PID/io.
void parseProcessIo(std::string_view text, common::DataProcess& p);

// User names by uid, looked up once per distinct uid. Meant to live for one scan, so that a
// renamed or removed user is seen in the next cycle.
class UserNames {
 public:
  // The user name of `uid`, empty when the user database has no entry for it.
  const std::string& Lookup(uint64_t uid);
  size_t lookups() const { return lookups_; }

 private:
  std::unordered_map<uint64_t, std::string> names_;
  size_t lookups_ = 0;
};

// A program name and a user, as a map key: a process group, or the sockets such a group holds.
// Kept as two fields, since joined into one text a full stop in either would merge two owners.
using NameUserKey = std::pair<std::string_view, std::string_view>;
struct NameUserKeyHash {
  size_t operator()(const NameUserKey& k) const noexcept;
};

// Groups process entries by (Name, User) in order of first appearance; later members add their
// count, memory, CPU and I/O into the first member's entry and are discarded.
class ProcessGroups {
 public:
  explicit ProcessGroups(std::vector<std::unique_ptr<common::DataProcess>>& list) : list_(list) {}
  void Add(std::unique_ptr<common::DataProcess> p);
  // True when a group of this program name and user exists already.
  bool Has(std::string_view name, std::string_view user) const;

 private:
  std::vector<std::unique_ptr<common::DataProcess>>& list_;
  // The views point into the group's first entry, which the list owns and never moves.
  std::unordered_map<NameUserKey, common::DataProcess*, NameUserKeyHash> byKey_;
};

// What reading one process after another reuses: the user names looked up so far, one read
// buffer and the path being formed. Meant to live for one scan of fs.proc.
class ProcessScan {
 public:
  explicit ProcessScan(const utils::HostFs& fs);

 private:
  friend std::unique_ptr<common::DataProcess> getProcessItem(const common::Data&, uint64_t,
                                                             ProcessScan&, const ProcessGroups*);
  std::string root_;  // fs.proc and a slash
  std::string path_;
  UserNames users_;
  utils::OneReadFileReader reader_;
};

// Reads the process `pid` under fs.proc of `scan` (status, stat and cmdline required, io
// optional) into a new entry with Count 1. Returns null when it cannot be read (it exited, or
// access was denied). When `groups` already holds a group of the process's program name and user,
// the entry will only add sums to it, so its cmdline is not read and Command stays empty.
std::unique_ptr<common::DataProcess> getProcessItem(const common::Data& data, uint64_t pid,
                                                    ProcessScan& scan,
                                                    const ProcessGroups* groups = nullptr);

// Appends one entry per process group to data.Processes, reading with getProcessItem the
// all-digit entries of fs.proc in ascending byte order of their names. Fails only when fs.proc
// cannot be listed.
common::Error loadProcessList(common::Data& data, const utils::HostFs& fs = utils::HostFs::Real());

}  // namespace data
