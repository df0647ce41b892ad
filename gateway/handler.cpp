#include "gateway/handler.h"

#include <chrono>
#include <string>

#include "common/data.h"
#include "gateway/exposition.h"
#include "gateway/upload.h"

namespace gateway {

namespace {

constexpr int kStatus[] = {200, 400, 401, 403, 413, 503};
constexpr const char* kReason[] = {"OK",        "Bad Request",       "Unauthorized",
                                   "Forbidden", "Payload Too Large", "Service Unavailable"};
const char* const kChallenge = "Basic realm=\"sorvane-gateway\", charset=\"UTF-8\"";

Response plain(int status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), {}, {}};
}

void counter(std::string& out, std::string_view name, std::vector<Label> labels, double value) {
  AppendSampleLine(out, Sample{std::string(name), std::move(labels), value, 0}, false);
}

}  // namespace

Handler::Handler(HandlerOptions options, Fleet& fleet, std::vector<Target*> targets,
                 Authenticator& uploaders, Authenticator& scrapers)
    : options_(options),
      fleet_(fleet),
      targets_(std::move(targets)),
      uploaders_(uploaders),
      scrapers_(scrapers) {}

Response Handler::Handle(const Request& request) {
  if (request.path == kUploadPath) {
    if (request.method != "POST") {
      Response r = plain(405, "405 Method Not Allowed: uploads are POSTed\n");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    return upload(request);
  }
  if (request.path == "/metrics" || request.path == "/healthz") {
    if (request.method != "GET" && request.method != "HEAD") {
      Response r = plain(405, "405 Method Not Allowed\n");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    if (request.path == "/healthz") return plain(200, "ok\n");
    return metrics(request);
  }
  return plain(404, "404 Not Found\n");
}

bool Handler::WantsBody(const Request& head) {
  if (head.path != kUploadPath || head.method != "POST" || options_.no_auth) return true;
  return uploaders_.Check(head.authorization, std::chrono::steady_clock::now()).has_value();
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
  std::optional<Identity> who;
  if (options_.no_auth) {
    who = Identity{"", true, {}};
  } else {
    // A body refused at its headers was refused for its credentials, already checked once.
    if (!request.body_refused) who = uploaders_.Check(request.authorization, now);
    if (!who) {
      return refuse(k401, request.authorization.empty() ? "credentials are required"
                                                        : "wrong user name or password");
    }
  }
  if (request.body_too_large) {
    return refuse(k413,
                  "the body is larger than " + std::to_string(kMaxCompressedBytes) + " bytes");
  }
  Gunzipped json = GunzipBounded(request.body, kMaxInflatedBytes);
  if (json.status == Gunzipped::kTooLarge) {
    return refuse(k413,
                  "the body inflates to more than " + std::to_string(kMaxInflatedBytes) + " bytes");
  }
  if (json.status != Gunzipped::kOk) return refuse(k400, "the body is not gzip");
  common::Result<common::DecodedPost> post = common::DecodePostData(json.data);
  std::string().swap(json.data);
  if (post.error) {
    decode_failures_.fetch_add(1, std::memory_order_relaxed);
    return refuse(k400, post.error.text());
  }
  if (post.value.Node.empty()) return refuse(k400, "the upload carries no node id");
  if (!who->MayWrite(post.value.Node)) {
    return refuse(k403, "this user may not write that node");
  }
  // The clock rule is the node's, checked once whatever the number of stores.
  const int64_t arrival = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // Each server thread's previous upload lends its samples' memory to the next.
  thread_local std::vector<Sample> spare;
  FleetUpdate update =
      fleet_.Prepare(post.value.Node, post.value.Payload, now, arrival, std::move(spare));
  const auto count = static_cast<uint32_t>(update.samples.size());
  if (update.clock.out_of_order) {
    for (Target* t : targets_) t->CountUploadDrops(count, 0);
  } else if (!targets_.empty() && count > 0) {
    // Encoded once for every store. A full queue drops its oldest and takes this; only a queue
    // that cannot be written refuses it, and when none took it the upload changes nothing, so the
    // agent's next upload carries this one's growth.
    const std::string record = EncodeUpload(post.value.Node, update.samples);
    common::Error failed;
    size_t taken = 0;
    for (Target* t : targets_) {
      if (common::Error e = t->Append(record, count, update.clock.stamp_ms)) {
        failed = e;
      } else {
        ++taken;
      }
    }
    if (taken == 0) {
      fleet_.Abandon(update);
      spare = std::move(update.samples);
      return refuse(k503, "the queue cannot be written: " + failed.text());
    }
    if (update.clock.restamped) {
      for (Target* t : targets_) t->CountUploadDrops(0, count);
    }
  }
  fleet_.Commit(update);
  spare = std::move(update.samples);
  uploads_[k200].fetch_add(1, std::memory_order_relaxed);
  std::string reply =
      options_.period ? "{\"sleep\":" + std::to_string(*options_.period) + "}" : std::string("{}");
  return Response{200, "application/json", std::move(reply), {}, {}};
}

Response Handler::metrics(const Request& request) {
  if (!options_.metrics_no_auth &&
      !scrapers_.Check(request.authorization, std::chrono::steady_clock::now())) {
    Response r = plain(401, "401 Unauthorized: /metrics needs a scraper's credentials\n");
    r.headers.emplace_back("WWW-Authenticate", kChallenge);
    return r;
  }
  Response r{200, "text/plain; version=0.0.4; charset=utf-8", {}, {}, {}};
  // The fleet's page runs to hundreds of megabytes for a large fleet: it goes out as it is made.
  r.stream = [this](const BodySink& sink) {
    fleet_.WriteExposition(sink);
    std::string own;
    writeSelfMetrics(own);
    for (const Target* t : targets_) t->WriteMetrics(own);
    sink(own);
  };
  return r;
}

void Handler::writeSelfMetrics(std::string& out) const {
  AppendTypeLine(out, "sorvane_gateway_uploads_total", "counter");
  for (int c = 0; c < kCodes; ++c) {
    counter(out, "sorvane_gateway_uploads_total", {{"code", std::to_string(kStatus[c])}},
            static_cast<double>(uploads_[c].load(std::memory_order_relaxed)));
  }
  AppendTypeLine(out, "sorvane_gateway_decode_failures_total", "counter");
  counter(out, "sorvane_gateway_decode_failures_total", {},
          static_cast<double>(decode_failures_.load(std::memory_order_relaxed)));
  AppendTypeLine(out, "sorvane_gateway_nodes", "gauge");
  counter(out, "sorvane_gateway_nodes", {}, static_cast<double>(fleet_.NodeCount()));
  AppendTypeLine(out, "sorvane_gateway_password_hashes_total", "counter");
  counter(out, "sorvane_gateway_password_hashes_total", {},
          static_cast<double>(uploaders_.HashesComputed() + scrapers_.HashesComputed()));
  AppendTypeLine(out, "sorvane_gateway_reload_failures_total", "counter");
  counter(out, "sorvane_gateway_reload_failures_total", {},
          static_cast<double>(reload_failures_.load(std::memory_order_relaxed)));
  if (const Server* server = server_.load()) {
    AppendTypeLine(out, "sorvane_gateway_connections", "gauge");
    counter(out, "sorvane_gateway_connections", {}, static_cast<double>(server->Connections()));
  }
}

}  // namespace gateway
