#include "agent/data/data_std_processes.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "agent/utils/util_data.h"

namespace data {
namespace {

// Calls fn(key, value) for each "key: value" line whose colon is not the first character; the
// value is trimmed. This is the shape of both /proc/PID/status and /proc/PID/io.
template <typename Fn>
void forEachKeyValue(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    fn(line.substr(0, colon), utils::TrimSpace(line.substr(colon + 1)));
  }
}

// The `n`-th (from 0) white-space separated word of `s`, or empty.
std::string_view nthWord(std::string_view s, size_t n) {
  std::string_view found;
  size_t i = 0;
  utils::ForEachField(s, [&](std::string_view w) {
    if (i++ < n) return true;
    found = w;
    return false;
  });
  return found;
}

}  // namespace

std::string getNullTerminatedString(std::string_view bytes) {
  return std::string(bytes.substr(0, bytes.find('\0')));
}

void parseProcessStatus(std::string_view text, common::DataProcess& p) {
  forEachKeyValue(text, [&p](std::string_view key, std::string_view value) {
    if (key == "Name") {
      p.Name = std::string(value);
    } else if (key == "PPid") {
      p.PPID = utils::ParseUintField(value);
    } else if (key == "VmRSS") {
      p.RSS = utils::ParseUintField(nthWord(value, 0));
    } else if (key == "Uid") {
      p.UID = utils::ParseUintField(nthWord(value, 1));
    }
  });
  p.RSS *= 1024;
}

void parseProcessStat(std::string_view text, uint64_t uptimeSeconds, uint64_t ticksPerSecond,
                      common::DataProcess& p) {
  // Fields are numbered from 1 as in proc(5); the command name is field 2.
  size_t firstField = 1;
  size_t close = text.rfind(')');
  if (close != std::string_view::npos) {
    text.remove_prefix(close + 1);
    firstField = 3;
  }
  // The last field the formula needs is the start time, field 22.
  uint64_t user = 0, system = 0, start = 0;
  size_t field = firstField - 1;
  utils::ForEachField(text, [&](std::string_view w) {
    ++field;
    if (field == 14) user = utils::ParseUintField(w);
    if (field == 15) system = utils::ParseUintField(w);
    if (field == 22) start = utils::ParseUintField(w);
    return field < 22;
  });
  if (field < 22) return;
  p.CPUCumulative = user + system;
  if (uptimeSeconds == 0 || ticksPerSecond == 0) return;
  uint64_t now = uptimeSeconds * ticksPerSecond;
  // A process may start after the uptime was read, or within the second the uptime lost.
  p.Age = start > now ? 0 : (now - start) / ticksPerSecond;
}

void parseProcessIo(std::string_view text, common::DataProcess& p) {
  forEachKeyValue(text, [&p](std::string_view key, std::string_view value) {
    if (key == "rchar") {
      p.IOReadCharsCumulative = utils::ParseUintField(value);
    } else if (key == "wchar") {
      p.IOWriteCharsCumulative = utils::ParseUintField(value);
    } else if (key == "read_bytes") {
      p.IOReadBytesCumulative = utils::ParseUintField(value);
    } else if (key == "write_bytes") {
      p.IOWriteBytesCumulative = utils::ParseUintField(value);
    }
  });
}

const std::string& UserNames::Lookup(uint64_t uid) {
  auto [it, inserted] = names_.try_emplace(uid);
  if (!inserted) return it->second;
  ++lookups_;
  // An id beyond uid_t would be truncated into some other user's id.
  if (uid > std::numeric_limits<uid_t>::max()) return it->second;
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_name != nullptr) it->second = found->pw_name;
    return it->second;
  }
}

size_t NameUserKeyHash::operator()(const NameUserKey& k) const noexcept {
  size_t h = std::hash<std::string_view>{}(k.first);
  return h ^
         (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool ProcessGroups::Has(std::string_view name, std::string_view user) const {
  return byKey_.contains(NameUserKey(name, user));
}

void ProcessGroups::Add(std::unique_ptr<common::DataProcess> p) {
  auto it = byKey_.find(NameUserKey(p->Name, p->User));
  if (it != byKey_.end()) {
    common::DataProcess& g = *it->second;
    g.Count += 1;
    g.RSS += p->RSS;
    g.CPUCumulative += p->CPUCumulative;
    g.IOReadCharsCumulative += p->IOReadCharsCumulative;
    g.IOWriteCharsCumulative += p->IOWriteCharsCumulative;
    g.IOReadBytesCumulative += p->IOReadBytesCumulative;
    g.IOWriteBytesCumulative += p->IOWriteBytesCumulative;
    return;
  }
  common::DataProcess* entry = p.get();
  list_.push_back(std::move(p));
  byKey_.emplace(NameUserKey(entry->Name, entry->User), entry);
}

ProcessScan::ProcessScan(const utils::HostFs& fs) : root_(fs.Proc("")) {
  if (root_.back() != '/') root_.push_back('/');
}

std::unique_ptr<common::DataProcess> getProcessItem(const common::Data& data, uint64_t pid,
                                                    ProcessScan& scan,
                                                    const ProcessGroups* groups) {
  // The path is formed in one reused string, and each file is parsed as soon as it is read, so
  // one buffer serves all four.
  std::string& path = scan.path_;
  path.assign(scan.root_);
  char digits[20];
  path.append(digits, std::to_chars(digits, digits + sizeof digits, pid).ptr);
  path.push_back('/');
  const size_t dirLen = path.size();
  utils::OneReadFileReader& reader = scan.reader_;
  auto read = [&](const char* name) {
    path.resize(dirLen);
    path += name;
    return reader.Read(path.c_str());
  };
  auto p = std::make_unique<common::DataProcess>();
  if (!read("status")) return nullptr;
  parseProcessStatus(reader.text(), *p);
  p->User = scan.users_.Lookup(p->UID);
  if (!read("stat")) return nullptr;
  parseProcessStat(reader.text(), data.UptimeTicks, data.TicksPerSecond, *p);
  if (groups == nullptr || !groups->Has(p->Name, p->User)) {
    if (!read("cmdline")) return nullptr;
    p->Command = getNullTerminatedString(reader.text());
  }
  // Another user's io is unreadable without privilege; the process still counts.
  if (read("io")) parseProcessIo(reader.text(), *p);
  p->PID = pid;
  p->Count = 1;
  return p;
}

common::Error loadProcessList(common::Data& data, const utils::HostFs& fs) {
  utils::Directory dir(::opendir(fs.proc.c_str()));
  if (!dir) return common::SystemError("open", fs.proc, errno);
  std::vector<std::pair<std::string, uint64_t>> pids;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return common::SystemError("readdir", fs.proc, errno);
      break;
    }
    uint64_t pid = 0;
    if (utils::ParseUint64(e->d_name, &pid)) pids.emplace_back(e->d_name, pid);
  }
  dir.reset();
  // By name, not by number: of pids 999 and 1000, 1000 comes first and leads its group.
  std::sort(pids.begin(), pids.end());

  ProcessScan scan(fs);
  ProcessGroups groups(data.Processes);
  for (const auto& [name, pid] : pids) {
    if (std::unique_ptr<common::DataProcess> p = getProcessItem(data, pid, scan, &groups)) {
      groups.Add(std::move(p));
    }
  }
  return {};
}

}  // namespace data
