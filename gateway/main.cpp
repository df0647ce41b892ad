// sorvane-gateway: accepts sorvane-agent uploads from a fleet, writes every sample to
// Prometheus-compatible storage and serves the fleet's latest values at /metrics.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/file.h"
#include "common/message.h"
#include "gateway/auth.h"
#include "gateway/flags.h"
#include "gateway/fleet.h"
#include "gateway/handler.h"
#include "gateway/liveness.h"
#include "gateway/server.h"
#include "gateway/target.h"

namespace {

using namespace gateway;

constexpr std::chrono::seconds kDrainBudget{10};
constexpr std::chrono::seconds kExpireEvery{60};
// Liveness goes to the stores at least this often, and as often as the liveliest node uploads, so
// an alert on sorvane_node_up sees a node go down within about one of its intervals.
constexpr std::chrono::seconds kLivenessEvery{15};
// The queue key of the liveness series: a node name no upload can carry. They are stamped by the
// gateway's clock, so they must not share a node's lane, where a node's own stamps rule.
constexpr std::string_view kLivenessKey = "";
constexpr std::chrono::seconds kFinishRequests{2};

// Files named by flags hold a few users, a key or a token; past this they are refused.
constexpr size_t kMaxFlagFileBytes = size_t{16} << 20;

// Names the flag whose file failed, beside the file itself (which the error names).
common::Error forFlag(std::string_view flag, const common::Error& e) {
  return common::Error(std::string(flag) + ": " + e.text());
}

// The auth file at `path` in force, or none when no path was given. On failure the previous one is
// kept and the error returned.
common::Error loadUsers(std::string_view flag, const std::string& path, Authenticator& into) {
  if (path.empty()) return {};
  auto file = AuthFile::Load(path);
  if (file.error) return forFlag(flag, file.error);
  into.Replace(std::make_shared<const AuthFile>(std::move(file.value)));
  return {};
}

common::Result<std::string> remoteWriteAuthorization(const std::string& path) {
  constexpr std::string_view kFlag = "--remote-write-auth-file";
  if (path.empty()) return {};
  auto text = common::ReadWholeFile(path, kMaxFlagFileBytes);
  if (text.error) return {{}, forFlag(kFlag, text.error)};
  auto r = RemoteWriteAuthorization(text.value);
  std::fill(text.value.begin(), text.value.end(), '\0');
  if (r.error) return {{}, forFlag(kFlag, common::Error(path + ": " + r.error.text()))};
  return r;
}

// Whether the certificate and key can be read, so that a failure at start names its flag; the
// server reads and checks the pair itself.
common::Error checkTlsFiles(const Flags& flags) {
  for (auto [flag, path] :
       {std::pair{"--tls-cert", &flags.tls_cert}, std::pair{"--tls-key", &flags.tls_key}}) {
    if (path->empty()) continue;
    auto text = common::ReadWholeFile(*path, kMaxFlagFileBytes);
    std::fill(text.value.begin(), text.value.end(), '\0');
    if (text.error) return forFlag(flag, text.error);
  }
  return {};
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

int run(const Flags& flags) {
#ifdef __GLIBC__
  // A fixed threshold: glibc otherwise raises it to the size of each large block freed, after
  // which queued request bodies come from the heap between small long-lived blocks, and their
  // pages stay resident once sent (3,000 nodes, 32 MiB queue: 162 MiB RSS instead of 88).
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
  // Signals are taken by sigtimedwait below; every thread started from here inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Authenticator uploaders(nullptr);
  Authenticator scrapers(nullptr);
  if (auto e = loadUsers("--auth-file", flags.auth_file, uploaders)) {
    common::PrintError("sorvane-gateway: " + e.text() + "\n");
    return 1;
  }
  if (auto e = loadUsers("--metrics-auth-file", flags.metrics_auth_file, scrapers)) {
    common::PrintError("sorvane-gateway: " + e.text() + "\n");
    return 1;
  }
  auto authorization = remoteWriteAuthorization(flags.remote_write_auth_file);
  if (authorization.error) {
    common::PrintError("sorvane-gateway: " + authorization.error.text() + "\n");
    return 1;
  }
  if (auto e = checkTlsFiles(flags)) {
    common::PrintError("sorvane-gateway: " + e.text() + "\n");
    return 1;
  }

  // Each connection is a descriptor; outside systemd (whose unit sets the limit) the soft limit is
  // often 1024.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < flags.max_connections + 64u) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, flags.max_connections + 64u);
    setrlimit(RLIMIT_NOFILE, &files);
  }

  ServerOptions server_options;
  server_options.listen = ParseListen(flags.listen).value;
  server_options.tls_cert = flags.tls_cert;
  server_options.tls_key = flags.tls_key;
  server_options.max_connections = flags.max_connections;
  server_options.max_connections_per_address = flags.max_connections_per_address;
  server_options.max_inflight_bytes = flags.max_inflight_bytes;
  server_options.threads = std::max(4u, 2 * std::thread::hardware_concurrency());
  auto listening = Server::Listen(server_options);
  if (listening.error) {
    // A pair that does not load (not PEM, a key of another certificate) is named by its flags.
    const bool pair = !flags.tls_cert.empty() && listening.error.text().starts_with(flags.tls_cert);
    common::PrintError(std::string("sorvane-gateway: ") + (pair ? "--tls-cert/--tls-key: " : "") +
                       listening.error.text() + "\n");
    return 1;
  }
  std::unique_ptr<Server> server = std::move(listening.value);

  FleetOptions fleet_options;
  fleet_options.instance =
      flags.instance.empty() ? hostName() + ":" + std::to_string(server->port()) : flags.instance;
  fleet_options.max_process_groups = flags.max_process_groups;
  fleet_options.node_ttl = flags.node_ttl;
  fleet_options.max_series_per_node = flags.max_series_per_node;
  fleet_options.max_clock_skew = flags.max_clock_skew;
  Fleet fleet(fleet_options);

  if (!flags.queue_dir.empty() && !flags.remote_write.empty() &&
      mkdir(flags.queue_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    common::PrintError(
        "sorvane-gateway: " + common::SystemError("mkdir", flags.queue_dir, errno).text() + "\n");
    return 1;
  }
  std::vector<std::unique_ptr<Target>> targets;
  std::vector<Target*> target_list;
  for (const std::string& url : flags.remote_write) {
    TargetOptions o;
    o.url = url;
    o.authorization = authorization.value;
    if (!flags.queue_dir.empty()) o.queue.dir = flags.queue_dir + "/" + QueueDirName(url);
    o.queue.max_bytes = flags.queue_bytes;
    o.queue.sync_always = flags.queue_sync_always;
    o.queue.sync_every = flags.queue_sync_every;
    o.sender.lanes = flags.remote_write_concurrency;
    o.sender.max_sample_age = flags.max_sample_age;
    auto target = Target::Open(std::move(o));
    if (target.error) {
      common::PrintError("sorvane-gateway: the queue of " + UrlWithoutCredentials(url) + ": " +
                         target.error.text() + "\n");
      return 1;
    }
    targets.push_back(std::move(target.value));
    target_list.push_back(targets.back().get());
  }
  std::fill(authorization.value.begin(), authorization.value.end(), '\0');

  HandlerOptions handler_options;
  handler_options.period = flags.period;
  handler_options.no_auth = flags.no_auth;
  handler_options.metrics_no_auth = flags.metrics_no_auth;
  LivenessOptions liveness_options;
  liveness_options.instance = fleet_options.instance;
  liveness_options.node_ttl = flags.node_ttl;
  if (flags.period) liveness_options.first_interval = std::chrono::seconds(*flags.period);
  Liveness liveness(liveness_options);
  Handler handler(handler_options, fleet, target_list, uploaders, scrapers, liveness,
                  [&target_list] {
                    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
                    std::vector<StoreStatus> out;
                    for (const Target* t : target_list) out.push_back(t->Status(now_ms));
                    return out;
                  });
  if (auto e = server->Serve([&handler](const Request& r) { return handler.Handle(r); },
                             [&handler](const Request& r, std::function<void(GateAnswer)> done) {
                               return handler.Gate(r, std::move(done));
                             })) {
    common::PrintError("sorvane-gateway: " + e.text() + "\n");
    return 1;
  }
  handler.SetServer(server.get());

  const std::string& host = server_options.listen.host;
  common::Printf("sorvane-gateway listening on {}://{}:{} as gateway \"{}\"\n",
                 server->tls() ? "https" : "http",
                 host.empty()                          ? "*"
                 : host.find(':') != std::string::npos ? "[" + host + "]"
                                                       : host,
                 server->port(), fleet_options.instance);
  for (size_t i = 0; i < target_list.size(); ++i) {
    common::Printf("writing to {}, queued {}\n", target_list[i]->name(),
                   flags.queue_dir.empty()
                       ? std::string("in memory only")
                       : "in " + flags.queue_dir + "/" + QueueDirName(flags.remote_write[i]));
  }
  if (target_list.empty())
    common::Printf("no --remote-write: the fleet is served at /metrics only\n");
  if (flags.auth_file.empty() && !flags.no_auth) {
    common::Printf("no --auth-file and no --no-auth: every upload is refused\n");
  }

  // A short --node-ttl is checked as often as it lasts.
  const std::chrono::seconds expire_every =
      std::min<std::chrono::seconds>(kExpireEvery, flags.node_ttl);
  auto next_expire = std::chrono::steady_clock::now() + expire_every;
  auto liveness_every = [&liveness] {
    return std::clamp(
        std::chrono::duration_cast<std::chrono::milliseconds>(liveness.ShortestInterval()),
        std::chrono::milliseconds(Liveness::kMinInterval),
        std::chrono::milliseconds(kLivenessEvery));
  };
  // Due one interval after the last write, the interval taken afresh each time round, since a
  // node uploading more often than the others may appear at any time.
  auto last_liveness = std::chrono::steady_clock::now();
  // Samples to every store; an error is counted and logged by the target.
  auto write_all = [&target_list](std::string_view key, const std::vector<Sample>& samples) {
    for (Target* t : target_list) std::ignore = t->Enqueue(key, samples);
  };
  while (true) {
    const auto started = std::chrono::steady_clock::now();
    auto left = std::min({next_expire, last_liveness + liveness_every(),
                          started + std::chrono::milliseconds(Liveness::kMinInterval)}) -
                started;
    auto ms =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    int s = sigtimedwait(&signals, nullptr, &wait);
    if (s == SIGTERM || s == SIGINT) break;
    if (s == SIGHUP) {
      bool failed = false;
      for (auto [flag, path, auth] :
           {std::tuple{"--auth-file", &flags.auth_file, &uploaders},
            std::tuple{"--metrics-auth-file", &flags.metrics_auth_file, &scrapers}}) {
        if (auto e = loadUsers(flag, *path, *auth)) {
          common::Printf("cannot reload {}; the previous one stays in force\n", e.text());
          failed = true;
        }
      }
      if (!flags.remote_write_auth_file.empty()) {
        auto fresh = remoteWriteAuthorization(flags.remote_write_auth_file);
        if (fresh.error) {
          common::Printf("cannot reload {}; the previous one stays in force\n", fresh.error.text());
          failed = true;
        } else {
          for (Target* t : target_list) t->SetAuthorization(fresh.value);
        }
        std::fill(fresh.value.begin(), fresh.value.end(), '\0');
      }
      if (auto e = server->ReloadCertificate()) {
        common::Printf("cannot reload --tls-cert/--tls-key: {}; the previous pair stays in force\n",
                       e.text());
        failed = true;
      }
      if (failed) handler.CountReloadFailure();
      common::Printf("reloaded{}\n", failed ? " with errors" : "");
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_expire) {
      const auto wall = std::chrono::system_clock::now();
      std::vector<Sample> markers;
      liveness.Expire(now, wall, markers);
      write_all(kLivenessKey, markers);
      const size_t gone = fleet.Expire(
          now,
          std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count(),
          [&write_all](const std::string& node, const std::vector<Sample>& ended) {
            write_all(node, ended);
          });
      if (gone > 0) {
        common::Printf("forgot {} nodes silent for {} s\n", gone, flags.node_ttl.count());
      }
      next_expire = now + expire_every;
    }
    if (now >= last_liveness + liveness_every()) {
      write_all(kLivenessKey, liveness.Samples(now, std::chrono::system_clock::now()));
      last_liveness = now;
    }
  }

  common::Printf("stopping: finishing the requests to {} stores for at most {} s{}\n",
                 targets.size(), kDrainBudget.count(),
                 flags.queue_dir.empty() ? "" : "; what is unsent stays queued");
  // The whole stop, uploads and stores, fits in kDrainBudget.
  const auto stop_end = std::chrono::steady_clock::now() + kDrainBudget;
  server->StopAccepting();
  // Requests under way get a moment to finish: an agent whose upload is cut loses that sample.
  auto grace_end = std::chrono::steady_clock::now() + kFinishRequests;
  while (server->Connections() > 0 && std::chrono::steady_clock::now() < grace_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  handler.SetServer(nullptr);
  // No password check answers a connection of a server that is gone.
  uploaders.Stop();
  scrapers.Stop();
  server.reset();
  std::vector<std::thread> drains;
  const auto budget = std::max(std::chrono::milliseconds(500),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   stop_end - std::chrono::steady_clock::now()));
  for (Target* t : target_list) drains.emplace_back([t, budget] { t->Drain(budget); });
  for (std::thread& d : drains) d.join();
  common::Printf("stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseFlags(argc, argv);
  if (parsed.error) {
    common::PrintError("sorvane-gateway: " + parsed.error.text() + "\n" + Usage());
    return 2;
  }
  if (parsed.value.help) {
    common::PrintMessage(Usage());
    return 0;
  }
  if (parsed.value.version) {
    common::PrintMessage(VersionText());
    return 0;
  }
  return run(parsed.value);
}
