#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/queue_files.h"
#include "gateway/queue_format.h"

// What the durable queue finds in its directory at start: the info file, and each lane's saved
// position and segments, scanned once so that the queue knows what it holds before it sends.
namespace gateway {

inline constexpr const char* kQueueInfoName = "queue-info";
inline constexpr const char* kQueueLockName = "lock";

// "queue-info": what the directory is, for an operator and for the next start.
struct QueueInfo {
  unsigned format = 0;  // 0: missing or unreadable
  size_t lanes = 0;     // 0: not said
  std::string text;     // as read
  std::string problem;  // why it could not be used, for a message
};
QueueInfo ReadQueueInfo(const std::string& path);
std::string QueueInfoText(const std::string& description, size_t lanes);

// Whether a record of a lane found at start is still to be sent: after the position's confirmed
// seq, outside the range dropped, and after `previous` (a copy of an earlier record is not queued
// twice). A record handed out before the stop (up to position.handedOut) is sent again.
bool KeepAfterRestart(uint64_t seq, uint64_t previous, const LanePosition& position);

struct RecoveredSegment {
  uint64_t firstSeq = 0;
  std::string name;
  uint64_t size = 0;     // up to the end of its last intact record: the rest is a damaged tail
  uint64_t lastSeq = 0;  // of its last intact record of our format
  uint64_t records = 0;  // still to be sent
  uint64_t bytes = 0;    // the same, as the queue counts them (data and kQueueRecordOverhead)
  uint64_t samples = 0;
  std::optional<int64_t> firstOldestMs;  // of its first record still to be sent
  bool newer = false;                    // holds records of a newer format
};

struct RecoveredLane {
  LanePosition position;
  PositionFile file;
  bool rewritePosition = false;
  // No position was found for records that are there: the store may hold any of them.
  bool positionLost = false;
  std::vector<RecoveredSegment> segments;  // oldest first; those with nothing to send removed
  uint64_t maxSeq = 0;                     // of any record or position seen
};

struct RecoveredQueue {
  std::vector<RecoveredLane> lanes;  // by lane index: every lane found, and at least the count
  uint64_t damagedBytes = 0;
  std::vector<std::string> messages;  // one line each, for the log
};

// Loads the positions and scans the segments of the lanes found in `dir` (names as listed), at
// least `minLanes` lanes. Segments with nothing to send are removed (set aside when they hold
// records of a newer format); one that cannot be read is set aside and counted as damaged.
RecoveredQueue RecoverLanes(const std::string& dir, const std::vector<std::string>& names,
                            size_t minLanes);

}  // namespace gateway
