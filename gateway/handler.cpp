#include "gateway/handler.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <tuple>

#include "common/data.h"
#include "common/message.h"
#include "gateway/clock.h"
#include "gateway/exposition.h"
#include "gateway/gunzip.h"
#include "gateway/names.h"

namespace gateway {

namespace {

constexpr int kStatus[] = {200, 400, 401, 403, 413, 429, 503};
constexpr const char* kReason[] = {"OK",
                                   "Bad Request",
                                   "Unauthorized",
                                   "Forbidden",
                                   "Payload Too Large",
                                   "Too Many Requests",
                                   "Service Unavailable"};
const char* const kChallenge = "Basic realm=\"sorvane-gateway\", charset=\"UTF-8\"";

// A run as agents draw it: hex digits, at most 64 of them.
bool validRun(std::string_view run) {
  if (run.empty() || run.size() > 64) return false;
  return std::all_of(run.begin(), run.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::optional<uint64_t> parseSequence(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The agent's Date: a header of the client's, bounded before it is parsed.
std::optional<int64_t> sendingTime(std::string_view value) {
  if (value.empty() || value.size() > 64) return std::nullopt;
  return ParseHttpDate(value);
}

Response plain(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), {}, {}};
}

void counter(std::string& out, std::string_view name, std::vector<Label> labels, double value) {
  AppendSampleLine(out, Sample{std::string(name), std::move(labels), value, 0}, false);
}

}  // namespace

Handler::Handler(HandlerOptions options, Fleet& fleet, std::vector<Target*> targets,
                 Authenticator& uploaders, Authenticator& scrapers, Liveness& liveness,
                 NodeBounds& bounds, StoreStatusSource stores)
    : options_(options),
      fleet_(fleet),
      targets_(std::move(targets)),
      uploaders_(uploaders),
      scrapers_(scrapers),
      liveness_(liveness),
      bounds_(bounds),
      stores_(std::move(stores)) {}

Response Handler::Handle(const Request& request) {
  if (request.path == kUploadPath) {
    if (request.method != "POST") {
      Response r = plain(405, "405 Method Not Allowed: uploads are POSTed\n");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    return upload(request);
  }
  if (request.path == "/metrics" || request.path == "/healthz" || request.path == "/" ||
      request.path == "/status.json") {
    if (request.method != "GET" && request.method != "HEAD") {
      Response r = plain(405, "405 Method Not Allowed\n");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    if (request.path == "/healthz") return plain(200, "ok\n");
    if (request.path == "/metrics") return metrics(request);
    return status(request);
  }
  return plain(404, "404 Not Found\n");
}

std::optional<GateAnswer> Handler::Gate(const Request& head, std::function<void(GateAnswer)> done) {
  const bool upload = head.path == kUploadPath && head.method == "POST";
  // The status page and its JSON twin are open to whoever may scrape /metrics.
  const bool scrape =
      (head.path == "/metrics" || head.path == "/" || head.path == "/status.json") &&
      (head.method == "GET" || head.method == "HEAD");
  if (!upload && !scrape) return GateAnswer{};
  if (upload && options_.noAuth) return GateAnswer{true, false, Identity{"", true, {}}};
  if (scrape && options_.metricsNoAuth) return GateAnswer{false, false, Identity{}};
  // Answered 400 by the handler, without a hash.
  if (!UserNameFault(head.authorization).empty()) return GateAnswer{};
  auto gate = [upload](AuthAnswer a) {
    GateAnswer g;
    g.busy = a.verdict == AuthVerdict::kBusy;
    if (a.verdict == AuthVerdict::kAllowed) g.who = std::move(a.who);
    g.keepBody = upload && g.who.has_value();
    return g;
  };
  std::optional<AuthAnswer> answer =
      (upload ? uploaders_ : scrapers_)
          .CheckAsync(head.authorization, head.peer, std::chrono::steady_clock::now(),
                      [gate, done = std::move(done)](AuthAnswer a) { done(gate(std::move(a))); });
  if (answer) return gate(std::move(*answer));
  return std::nullopt;
}

Response Handler::unavailable(Code code, std::string_view why) {
  Response r = code == kCodes ? plain(503, "503 Service Unavailable: " + std::string(why) + "\n")
                              : refuse(code, std::string(why));
  r.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
  return r;
}

Response Handler::refuse(Code code, std::string why) {
  uploads_[code].fetch_add(1, std::memory_order_relaxed);
  Response r = plain(kStatus[code], std::to_string(kStatus[code]) + " " + kReason[code] + ": " +
                                        std::move(why) + "\n");
  if (code == k401) r.headers.emplace_back("WWW-Authenticate", kChallenge);
  return r;
}

Response Handler::upload(const Request& request) {
  auto now = std::chrono::steady_clock::now();
  if (!request.unavailable.empty()) return unavailable(k503, request.unavailable);
  std::optional<Identity> who;
  if (options_.noAuth) {
    who = Identity{"", true, {}};
  } else if (request.gate != nullptr) {
    who = request.gate->who;
  } else {
    // A body refused at its headers was refused for its credentials, already checked once.
    if (!request.bodyRefused) who = uploaders_.Check(request.authorization, now);
  }
  if (!who) {
    // A user name no user can have is never allowed: said apart from a wrong password.
    if (std::string why = UserNameFault(request.authorization); !why.empty()) {
      return refuse(k400, why);
    }
    return refuse(k401, request.authorization.empty() ? "credentials are required"
                                                      : "wrong user name or password");
  }
  if (request.bodyTooLarge) {
    return refuse(k413,
                  "the body is larger than " + std::to_string(kMaxCompressedBytes) + " bytes");
  }
  Gunzipped json = GunzipBounded(request.body, request.maxInflated);
  if (json.status == Gunzipped::kTooLarge && request.maxInflated < kMaxInflatedBytes) {
    return unavailable(k503, "no room to inflate the body now");
  }
  if (json.status == Gunzipped::kTooLarge) {
    return refuse(k413,
                  "the body inflates to more than " + std::to_string(kMaxInflatedBytes) + " bytes");
  }
  if (json.status != Gunzipped::kOk) return refuse(k400, "the body is not gzip");
  common::Result<common::DecodedPost> post = common::DecodePostData(json.data);
  std::string().swap(json.data);
  if (post.error) {
    decodeFailures_.fetch_add(1, std::memory_order_relaxed);
    return refuse(k400, post.error.text());
  }
  if (post.value.Node.empty()) return refuse(k400, "the upload carries no node id");
  if (std::string why = NameFault(post.value.Node); !why.empty()) {
    return refuse(k400, "the node id holds " + why);
  }
  if (!who->MayWrite(post.value.Node)) {
    liveness_.Refused(post.value.Node, "forbidden");
    return refuse(k403, "this user may not write that node");
  }
  size_t series = 0;
  if (common::Error e = fleet_.CheckSeriesBound(post.value.Payload, &series)) {
    return refuse(k400, e.text());
  }
  // Last of the checks, so that an upload refused for anything else takes no place. A user that
  // may write one node id has one place at most, and uploads without credentials have no user.
  const bool perUser = !options_.noAuth && (who->anyNode || who->nodes.size() > 1);
  bool fresh = false;
  if (common::Error e = bounds_.Admit(post.value.Node, who->user, perUser, series, now, fresh)) {
    return refuse(k429, e.text());
  }
  // Which sample this is, when the agent says: only with both parts well formed, since an
  // identity taken wrongly would answer a new sample as one taken before.
  std::optional<SampleIdentity> identity;
  if (validRun(request.run)) {
    if (std::optional<uint64_t> seq = parseSequence(request.sequence)) {
      identity = SampleIdentity{std::string(request.run), *seq};
    }
  }
  const std::optional<int64_t> sentMs = identity ? sendingTime(request.date) : std::nullopt;
  // The clock rule is the node's, checked once whatever the number of stores.
  const int64_t arrival = WallMs();
  // Each server thread's previous upload lends its samples' memory to the next.
  thread_local std::vector<Sample> spare;
  FleetUpdate update = fleet_.Prepare(post.value.Node, post.value.Payload, now, arrival,
                                      std::move(spare), identity ? &*identity : nullptr, sentMs);
  if (update.duplicate) {
    // Taken before, its answer lost: the same answer again, and nothing written twice.
    fleet_.Abandon(update);
    if (fresh) bounds_.Release(post.value.Node);
    spare = std::move(update.samples);
    duplicates_.fetch_add(1, std::memory_order_relaxed);
    uploads_[k200].fetch_add(1, std::memory_order_relaxed);
    return Response{200, "application/json", reply(), {}, {}};
  }
  // Before the queues: a total restored after a crash is then never behind a point a store has.
  if (options_.journal != nullptr) journal(fleet_.StateRecord(update));
  const auto count = static_cast<uint32_t>(update.samples.size());
  if (update.clock.outOfOrder) {
    for (Target* t : targets_) t->CountUploadDrops(count, 0);
  } else if (!targets_.empty() && count > 0) {
    // Encoded once for every store. A full queue drops its oldest and takes this; only a queue
    // that cannot be written refuses it, and when none took it the upload changes nothing, so the
    // agent's next upload carries this one's growth.
    const std::string record = EncodeUpload(post.value.Node, update.samples);
    common::Error failed;
    size_t taken = 0;
    for (Target* t : targets_) {
      if (common::Error e = t->Append(post.value.Node, record, count, update.clock.stampMs)) {
        failed = e;
      } else {
        ++taken;
      }
    }
    if (taken == 0) {
      fleet_.Abandon(update);
      if (options_.journal != nullptr) journal(fleet_.CurrentRecord(post.value.Node));
      if (fresh) bounds_.Release(post.value.Node);
      spare = std::move(update.samples);
      return refuse(k503, "the queue cannot be written: " + failed.text());
    }
    if (update.clock.restamped) {
      for (Target* t : targets_) t->CountUploadDrops(0, count);
    }
  }
  fleet_.Commit(update);
  liveness_.Uploaded(post.value.Node, who->user, update.samples.size() - update.ended, now,
                     std::chrono::system_clock::now());
  liveness_.SetClockSkew(post.value.Node, update.clock.skewSeconds);
  if (identity) liveness_.SetMissed(post.value.Node, update.missedTotal);
  spare = std::move(update.samples);
  uploads_[k200].fetch_add(1, std::memory_order_relaxed);
  return Response{200, "application/json", reply(), {}, {}};
}

std::string Handler::reply() const {
  std::string out = "{";
  if (options_.period) out += "\"sleep\":" + std::to_string(*options_.period);
  if (options_.agentBacklogSeconds > 0) {
    if (out.size() > 1) out += ',';
    out += "\"backlog\":" + std::to_string(options_.agentBacklogSeconds);
  }
  out += '}';
  return out;
}

void Handler::journal(std::string_view record) {
  if (record.empty()) return;
  // A failure is counted and logged by the journal; the upload goes on.
  std::ignore = options_.journal->Append(record);
}

bool Handler::mayScrape(const Request& request) {
  if (options_.metricsNoAuth) return true;
  if (request.gate != nullptr) return request.gate->who.has_value();
  return scrapers_.Check(request.authorization, std::chrono::steady_clock::now()).has_value();
}

std::optional<Response> Handler::badScraper(const Request& request) const {
  if (options_.metricsNoAuth) return std::nullopt;
  std::string why = UserNameFault(request.authorization);
  if (why.empty()) return std::nullopt;
  return plain(400, "400 Bad Request: " + why + "\n");
}

Response Handler::metrics(const Request& request) {
  if (!request.unavailable.empty()) return unavailable(kCodes, request.unavailable);
  if (std::optional<Response> r = badScraper(request)) return std::move(*r);
  if (!mayScrape(request)) {
    Response r = plain(401, "401 Unauthorized: /metrics needs a scraper's credentials\n");
    r.headers.emplace_back("WWW-Authenticate", kChallenge);
    return r;
  }
  Response r{200, "text/plain; version=0.0.4; charset=utf-8", {}, {}, {}};
  // The fleet's page runs to hundreds of megabytes for a large fleet: it goes out as it is made,
  // after the gateway's own series, so that a scrape cut short by its timeout still has those.
  r.stream = [this](const BodySink& sink) {
    std::string own;
    writeSelfMetrics(own);
    Target::WriteMetrics({targets_.begin(), targets_.end()}, own);
    sink(own);
    // A line per node: after the gateway's own, with the fleet's.
    std::string liveness;
    liveness_.WriteExposition(liveness, std::chrono::steady_clock::now());
    sink(liveness);
    if (fleet_.WriteExposition(sink, options_.metricsMaxSeries)) {
      metricsCut_.fetch_add(1, std::memory_order_relaxed);
    }
  };
  return r;
}

Response Handler::status(const Request& request) {
  if (std::optional<Response> r = badScraper(request)) return std::move(*r);
  if (!mayScrape(request)) {
    Response r = plain(401, "401 Unauthorized: the status page needs a scraper's credentials\n");
    r.headers.emplace_back("WWW-Authenticate", kChallenge);
    return r;
  }
  StatusQuery query = ParseStatusQuery(request.args);
  if (request.path == "/status.json") query.json = true;
  StatusSnapshot snapshot =
      TakeStatusSnapshot(liveness_, stores_, query, liveness_.instance(),
                         std::chrono::steady_clock::now(), std::chrono::system_clock::now());
  snapshot.bounds = bounds_.Status();
  Response r{200, "text/html; charset=utf-8", {}, {}, {}};
  if (query.json) {
    r.contentType = "application/json";
    r.body = RenderStatusJson(snapshot);
  } else {
    r.body = RenderStatusHtml(snapshot);
  }
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Node and user names come from clients: should escaping ever fail, no script may run.
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                         "frame-ancestors 'none'; base-uri 'none'");
  return r;
}

void Handler::writeSelfMetrics(std::string& out) const {
  auto one = [&out](Own f, double value) {
    AppendFamilyHead(out, f);
    counter(out, NameOf(f), {}, value);
  };
  AppendFamilyHead(out, Own::kUploads);
  for (int c = 0; c < kCodes; ++c) {
    counter(out, NameOf(Own::kUploads), {{"code", std::to_string(kStatus[c])}},
            static_cast<double>(uploads_[c].load(std::memory_order_relaxed)));
  }
  one(Own::kDecodeFailures, static_cast<double>(decodeFailures_.load(std::memory_order_relaxed)));
  one(Own::kDuplicateUploads, static_cast<double>(duplicates_.load(std::memory_order_relaxed)));
  if (options_.journal != nullptr) {
    one(Own::kNodeJournalErrors, static_cast<double>(options_.journal->errors()));
  }
  one(Own::kNodes, static_cast<double>(fleet_.NodeCount()));
  one(Own::kPasswordHashes,
      static_cast<double>(uploaders_.HashesComputed() + scrapers_.HashesComputed()));
  one(Own::kPasswordChecksBusy,
      static_cast<double>(uploaders_.BusyAnswers() + scrapers_.BusyAnswers()));
  one(Own::kReloadFailures, static_cast<double>(reloadFailures_.load(std::memory_order_relaxed)));
  bounds_.WriteMetrics(out);
  one(Own::kMetricsCut, static_cast<double>(metricsCut_.load(std::memory_order_relaxed)));
  if (const Server* server = server_.load()) {
    one(Own::kConnections, static_cast<double>(server->Connections()));
    one(Own::kInflightBytes, static_cast<double>(server->InflightBytes()));
  }
}

}  // namespace gateway
