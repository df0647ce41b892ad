/*
 * Rebuilds the queue's state from its directory at start. RecoverLanes groups the listed names by
 * lane, loads each lane's position, then scans its segments in order, with KeepAfterRestart
 * deciding which records still have to be sent. The position has to be loaded before the scan
 * because that decision depends on it. Files are also changed on the way: segments with nothing
 * left to send are removed, and unreadable ones are to be set aside. What happened goes into
 * messages for the log, and one bad file does not stop the rest.
 */
#include "gateway/queue_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "gateway/queue.h"

namespace gateway {
namespace {

constexpr std::string_view kInfoHead = "sorvane-gateway queue\nformat ";

std::string errnoText(int e) { return std::strerror(e); }

// A line "key value" of the info text; empty when absent.
std::string infoValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // The space after the key is required, so "lanes" does not match a line that starts with
    // "lanes2". The first matching line wins.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ' ') {
      return std::string(line.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// Scans one segment into `seg`; false when it cannot be read at all (then set aside).
bool scanSegment(const std::string& path, RecoveredLane& lane, uint64_t& previous,
                 RecoveredSegment& seg, RecoveredQueue& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  const bool opened = fd.ok() && ::fstat(fd.get(), &st) == 0;
  if (!opened || !S_ISREG(st.st_mode)) {
    // The error text is taken before SetAside runs, since its own calls may change errno.
    const std::string why =
        opened ? "is not a regular file" : "cannot be read: " + errnoText(errno);
    const std::string to = SetAside(path, "unreadable");
    out.messages.push_back("Queue file " + path + " " + why + "; " +
                           (to.empty() ? "could not set it aside" : "set aside as " + to));
    return false;
  }
  SegmentReader reader = FileReader(fd.get(), 0, static_cast<uint64_t>(st.st_size));
  RecordMeta meta;
  std::string data;
  uint64_t kept = 0, intact = 0;
  for (;;) {
    const SegmentReader::Step step = reader.Next(meta, data);
    if (step == SegmentReader::Step::kEnd) break;
    if (step == SegmentReader::Step::kIoError) {
      // The whole file counts as damaged, including records already read: the caller discards
      // `seg` when the result is false.
      out.damagedBytes += static_cast<uint64_t>(st.st_size);
      const std::string to = SetAside(path, "unreadable");
      out.messages.push_back("Queue file " + path +
                             " cannot be read: " + errnoText(reader.ioError()) + "; " +
                             (to.empty() ? "could not set it aside" : "set aside as " + to));
      return false;
    }
    // Moves on only after an intact record, so damage at the end of the file stays outside
    // seg.size.
    seg.size = reader.offset();
    ++intact;
    if (step == SegmentReader::Step::kNewer) {
      seg.newer = true;
      continue;
    }
    // Taken before the filter, so records that need no sending also raise maxSeq.
    lane.maxSeq = std::max(lane.maxSeq, meta.seq);
    if (!KeepAfterRestart(meta.seq, previous, lane.position)) continue;
    // Belongs to the caller and lasts for the whole lane, so a copy of a record in a later segment
    // is recognised too.
    previous = meta.seq;
    seg.lastSeq = meta.seq;
    ++seg.records;
    seg.bytes += data.size() + kQueueRecordOverhead;
    seg.samples += meta.samples;
    if (!seg.firstOldestMs) seg.firstOldestMs = meta.oldestMs;
    ++kept;
  }
  // An empty file has no damage either, so it does not stop here: it returns true with no records,
  // and RecoverLanes removes it.
  if (intact == 0 && reader.damaged() > 0) {
    out.damagedBytes += reader.damaged();
    const std::string to = SetAside(path, "unreadable");
    out.messages.push_back("Queue file " + path + " holds no intact record; " +
                           (to.empty() ? "could not set it aside" : "set aside as " + to));
    return false;
  }
  if (reader.damaged() > 0) {
    out.damagedBytes += reader.damaged();
    out.messages.push_back("Queue file " + path + ": skipped " + std::to_string(reader.damaged()) +
                           " damaged bytes; kept " + std::to_string(kept) + " records");
  }
  return true;
}

}  // namespace

QueueInfo ReadQueueInfo(const std::string& path) {
  QueueInfo info;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is reported as a problem like anything else
  // that is not a regular file. When lstat fails, as for a missing file, the result has format 0
  // and no problem text.
  if (::lstat(path.c_str(), &st) != 0) return info;
  Fd fd(S_ISREG(st.st_mode) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  char buf[4096];
  const ssize_t n = fd.ok() ? PreadFull(fd.get(), buf, sizeof buf, 0) : -1;
  if (n < 0) {
    info.problem = "cannot be read";
    return info;
  }
  info.text.assign(buf, static_cast<size_t>(n));
  unsigned format = 0;
  // The text has to start with kInfoHead, directly followed by the number. Format 0 is refused
  // because in QueueInfo it means missing or unreadable.
  if (info.text.rfind(kInfoHead, 0) != 0 ||
      std::sscanf(info.text.c_str() + kInfoHead.size(), "%u", &format) != 1 || format == 0) {
    info.problem = "is damaged";
    return info;
  }
  info.format = format;
  const std::string lanes = infoValue(info.text, "lanes");
  unsigned long l = 0;
  // At most 100 lanes, numbered 0 to 99, fit the two digits in the file names. Any other value
  // leaves `lanes` at 0, not said, and is not a problem.
  if (!lanes.empty() && std::sscanf(lanes.c_str(), "%lu", &l) == 1 && l >= 1 && l <= 100) {
    info.lanes = static_cast<size_t>(l);
  }
  return info;
}

// Writes the layout that ReadQueueInfo parses. `description` has to be a single line: a break in
// it could put another "lanes" line before the real one.
std::string QueueInfoText(const std::string& description, size_t lanes) {
  return std::string(kInfoHead) + std::to_string(kRecordFormat) + "\nstore " + description +
         "\nlanes " + std::to_string(lanes) + "\n";
}

// With confirmed 10, handedOut 15 and dropped 20, seq 8 is done, 12 is sent again, 18 was dropped
// and 21 is new, so 12 and 21 are kept. Seq 0 is not kept, whatever the position.
bool KeepAfterRestart(uint64_t seq, uint64_t previous, const LanePosition& position) {
  if (seq <= previous || seq <= position.confirmed) return false;
  return seq <= position.handedOut || seq > position.dropped;
}

RecoveredQueue RecoverLanes(const std::string& dir, const std::vector<std::string>& names,
                            size_t minLanes) {
  RecoveredQueue out;
  std::map<size_t, std::vector<std::pair<uint64_t, std::string>>> segments;
  std::map<size_t, bool> positions;
  // The highest lane found sets the count, and gaps become lanes as well: files of lanes 0 and 5
  // with minLanes 4 give 6 lanes.
  size_t lanes = minLanes;
  for (const std::string& name : names) {
    size_t lane = 0;
    uint64_t first = 0;
    if (ParseSegmentName(name, lane, first)) {
      segments[lane].emplace_back(first, name);
      lanes = std::max(lanes, lane + 1);
    } else if (ParsePositionName(name, lane)) {
      positions[lane] = true;
      lanes = std::max(lanes, lane + 1);
    }
  }
  out.lanes.resize(lanes);
  for (size_t i = 0; i < lanes; ++i) {
    RecoveredLane& lane = out.lanes[i];
    const std::string posPath = dir + "/" + PositionName(i);
    if (positions.count(i) > 0) {
      PositionFile::Loaded loaded = lane.file.Load(posPath);
      lane.position = loaded.position;
      lane.rewritePosition = loaded.rewrite;
      lane.positionLost = loaded.lost;
      out.damagedBytes += loaded.damagedBytes;
      if (!loaded.problem.empty()) {
        out.messages.push_back("Queue file " + posPath + " " + loaded.problem);
      }
    } else {
      lane.file.Load(posPath);
      lane.positionLost = true;
      // Without its position a lane's records are all sent again: a store may see some twice,
      // none is lost.
      if (segments.count(i) > 0) {
        out.messages.push_back("Queue file " + posPath +
                               " is missing: the records of its lane are all sent again");
      }
    }
    // `dropped` is the highest of the position's three seqs, so it is the lower bound for maxSeq
    // even when no segment is left.
    lane.maxSeq = lane.position.dropped;
    auto& list = segments[i];
    // Sorts by first seq; the scan relies on this order, since `previous` rejects any seq that is
    // not higher than the one before.
    std::sort(list.begin(), list.end());
    uint64_t previous = 0;
    for (const auto& [first, name] : list) {
      const std::string path = dir + "/" + name;
      RecoveredSegment seg;
      seg.firstSeq = first;
      seg.name = name;
      // The seq in the name counts even if the file then turns out to be unreadable.
      lane.maxSeq = std::max(lane.maxSeq, first);
      if (!scanSegment(path, lane, previous, seg, out)) continue;
      // Tested first, so a segment that mixes records to send with newer ones stays in the lane.
      if (seg.records > 0) {
        lane.segments.push_back(std::move(seg));
        continue;
      }
      // Records of a newer format cannot be used here but may be elsewhere, so the file is kept
      // under another name. Without them, the file holds only records that are done, dropped or
      // repeated, or none, and is deleted.
      if (seg.newer) {
        const std::string to = SetAside(path, "newer");
        out.messages.push_back("Queue file " + path + " holds records of a newer format only: " +
                               (to.empty() ? "left as it is" : "set aside as " + to));
      } else if (::unlink(path.c_str()) != 0) {
        out.messages.push_back("Queue file " + path +
                               " is sent but cannot be removed: " + errnoText(errno));
      }
    }
  }
  return out;
}

}  // namespace gateway
