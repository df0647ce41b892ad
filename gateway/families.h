/*
 * Keeps one macro list of metric families and expands it twice, into the Own enumerators and into
 * the kOwnFamilies table. Both expansions walk the list in the same order, so an enumerator's
 * value is the index of its row, and HeadOf and NameOf are plain array lookups at no run-time
 * search. A family is added by one X(...) entry; the enum, the table and its size follow from it.
 * The user of the list defines the macro passed as X, expands, then undefines it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace gateway {

// The families the gateway writes about itself, its stores and its nodes' liveness, beside those
// mapped from the nodes' samples (Families()). Their names, types and help live here only, so
// /metrics, the stores and the tests cannot disagree, and no family goes out without its help.
#define SORVANE_OWN_FAMILIES(X)                                                                   \
  X(kUploads, "sorvane_gateway_uploads_total", "counter", "Uploads answered, by HTTP status.")    \
  X(kDecodeFailures, "sorvane_gateway_decode_failures_total", "counter",                          \
    "Uploads whose JSON was refused (also counted under code 400).")                              \
  X(kNodes, "sorvane_gateway_nodes", "gauge", "Nodes tracked.")                                   \
  X(kPasswordHashes, "sorvane_gateway_password_hashes_total", "counter",                          \
    "Password hashes computed to check credentials.")                                             \
  X(kPasswordChecksBusy, "sorvane_gateway_password_checks_busy_total", "counter",                 \
    "Password checks answered busy at once: the pool's queue was full or the address failed too " \
    "often.")                                                                                     \
  X(kReloadFailures, "sorvane_gateway_reload_failures_total", "counter",                          \
    "Reloads (SIGHUP) that left a file unread.")                                                  \
  X(kNodesRefused, "sorvane_gateway_nodes_refused_total", "counter",                              \
    "Uploads refused (429) at a bound on nodes: a new node id past --max-nodes or "               \
    "--max-nodes-per-user, or more series past --max-series-per-user; by bound and user.")        \
  X(kMetricsCut, "sorvane_gateway_metrics_cut_total", "counter",                                  \
    "Scrapes of /metrics whose fleet series were cut at --metrics-max-series.")                   \
  X(kConnections, "sorvane_gateway_connections", "gauge", "Connections open.")                    \
  X(kInflightBytes, "sorvane_gateway_inflight_bytes", "gauge",                                    \
    "Bytes set aside for upload bodies in flight and their inflation (--max-inflight-bytes).")    \
  X(kSamplesSent, "sorvane_gateway_samples_sent_total", "counter", "Samples the store took.")     \
  X(kWriteRequests, "sorvane_gateway_write_requests_total", "counter",                            \
    "Remote-write requests by HTTP status, \"error\" when none came.")                            \
  X(kRetries, "sorvane_gateway_retries_total", "counter",                                         \
    "Requests tried again after a network error, 429, 5xx or redirect.")                          \
  X(kSplitRequests, "sorvane_gateway_split_requests_total", "counter",                            \
    "Requests holding part of a refused one, split by node or by age.")                           \
  X(kDroppedSamples, "sorvane_gateway_dropped_samples_total", "counter",                          \
    "Samples never sent, by reason.")                                                             \
  X(kRestampedSamples, "sorvane_gateway_restamped_samples_total", "counter",                      \
    "Samples written at their arrival time: their node's clock was off by more than "             \
    "--max-clock-skew.")                                                                          \
  X(kQueueBytes, "sorvane_gateway_queue_bytes", "gauge",                                          \
    "Bytes queued for the store, framing included.")                                              \
  X(kQueueSamples, "sorvane_gateway_queue_samples", "gauge", "Samples queued for the store.")     \
  X(kQueueLimitBytes, "sorvane_gateway_queue_limit_bytes", "gauge",                               \
    "The bound of the queue (--queue-bytes); past it the oldest are dropped.")                    \
  X(kQueueOldestSample, "sorvane_gateway_queue_oldest_sample_timestamp_seconds", "gauge",         \
    "Time of the oldest sample still queued: time() minus it is how far the store lags.")         \
  X(kQueueDamagedBytes, "sorvane_gateway_queue_damaged_bytes_total", "counter",                   \
    "Bytes of queue files cut off or set aside as damaged or unreadable.")                        \
  X(kQueueErrors, "sorvane_gateway_queue_errors_total", "counter",                                \
    "Failed operations on the queue's files, by operation; each was retried or its upload "       \
    "refused, never a reason to skip a record.")                                                  \
  X(kResentSamples, "sorvane_gateway_resent_samples_total", "counter",                            \
    "Samples sent again after a restart: they were being sent when the gateway stopped.")        \
  X(kWriteDuration, "sorvane_gateway_write_duration_seconds", "histogram",                        \
    "Time a remote-write request took, answered or not.")                                         \
  X(kNodeUp, "sorvane_node_up", "gauge",                                                          \
    "Whether the node uploads: 0 once it has missed 3 of its intervals, learned from the gaps "   \
    "between its uploads, until the gateway forgets it.")                                         \
  X(kNodeLastUpload, "sorvane_node_last_upload_timestamp_seconds", "gauge",                       \
    "When the node's last upload arrived, by the gateway's clock.")                               \
  X(kNodeSamplesMissed, "sorvane_node_samples_missed_total", "counter",                           \
    "Samples the node's agent took in this run and never delivered: gaps in their sequence.")     \
  X(kDuplicateUploads, "sorvane_gateway_duplicate_uploads_total", "counter",                       \
    "Uploads of a sample taken before (its answer was lost), answered 200 and not written again.") \
  X(kNodeJournalErrors, "sorvane_gateway_node_journal_errors_total", "counter",                    \
    "Failed writes or flushes of the journal of the nodes' running totals.")                      \
  X(kNodeClockSkew, "sorvane_node_clock_skew_seconds", "gauge",                                   \
    "The node's clock less the gateway's when its last sample arrived.")

// Values count up from 0 in list order: kUploads is 0, kDecodeFailures 1, kNodes 2. An entry put
// in the middle shifts those after it, which is harmless to the table because it shifts too, but
// the numbers should not be kept anywhere that outlives a build. The uint8_t base leaves room for
// 256 families; one more would not compile.
enum class Own : uint8_t {
// Takes the identifier from each entry and drops the other three arguments; the comma after the
// last enumerator is allowed.
#define SORVANE_OWN_ID(id, name, type, help) id,
  SORVANE_OWN_FAMILIES(SORVANE_OWN_ID)
#undef SORVANE_OWN_ID
};

// The views point at string literals from the list, which live as long as the program, so a
// FamilyHead can be copied and kept freely. A head made from other strings would need those to
// outlive it.
struct FamilyHead {
  // The full name, unit and ending included: in the list the counters end in _total and the gauges
  // do not. For the histogram it is the base name, to which the format's sample lines add _bucket,
  // _sum and _count.
  std::string_view name;
  // One of counter, gauge or histogram in the present list.
  std::string_view type;  // as the TYPE line says it
  // Raw text, not yet escaped: AppendHelpLine does that when the line is written, so an entry must
  // not escape for the text format itself.
  std::string_view help;
};

// The array's element type and length are deduced from the initializers, so there is no count to
// keep in step with the list. Being inline, it is one object shared by the whole program, and
// being constexpr it is ready before any code runs, static initializers included.
inline constexpr std::array kOwnFamilies = {
#define SORVANE_OWN_HEAD(id, name, type, help) FamilyHead{name, type, help},
    SORVANE_OWN_FAMILIES(SORVANE_OWN_HEAD)
#undef SORVANE_OWN_HEAD
};

// The cast is needed because an enum class does not turn into an index by itself. No bound is
// checked: f must be one of the listed enumerators, not a number cast to Own. HeadOf(Own::kNodes)
// reads row 2, whose name is sorvane_gateway_nodes and whose type is gauge. The reference stays
// valid for the whole run.
constexpr const FamilyHead& HeadOf(Own f) { return kOwnFamilies[static_cast<size_t>(f)]; }
// For callers that need the name alone, such as when writing a sample line under a head already
// written.
constexpr std::string_view NameOf(Own f) { return HeadOf(f).name; }

}  // namespace gateway
