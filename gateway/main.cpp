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
#include "gateway/clock.h"
#include "gateway/flags.h"
#include "gateway/fleet.h"
#include "gateway/handler.h"
#include "gateway/liveness.h"
#include "gateway/node_bounds.h"
#include "gateway/node_journal.h"
#include "gateway/server.h"
#include "gateway/store_url.h"
#include "gateway/target.h"

namespace {

using namespace gateway;

constexpr std::chrono::seconds kDrainBudget{10};
constexpr std::chrono::seconds kExpireEvery{60};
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
       {std::pair{"--tls-cert", &flags.tlsCert}, std::pair{"--tls-key", &flags.tlsKey}}) {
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
  if (auto e = loadUsers("--auth-file", flags.authFile, uploaders)) {
    common::PrintError("sorvane-gateway: " + e.text() + "\n");
    return 1;
  }
  if (auto e = loadUsers("--metrics-auth-file", flags.metricsAuthFile, scrapers)) {
    common::PrintError("sorvane-gateway: " + e.text() + "\n");
    return 1;
  }
  auto authorization = remoteWriteAuthorization(flags.remoteWriteAuthFile);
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
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < flags.maxConnections + 64u) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, flags.maxConnections + 64u);
    setrlimit(RLIMIT_NOFILE, &files);
  }

  ServerOptions serverOptions;
  serverOptions.listen = ParseListen(flags.listen).value;
  serverOptions.tlsCert = flags.tlsCert;
  serverOptions.tlsKey = flags.tlsKey;
  serverOptions.maxConnections = flags.maxConnections;
  serverOptions.maxConnectionsPerAddress = flags.maxConnectionsPerAddress;
  serverOptions.maxInflightBytes = flags.maxInflightBytes;
  serverOptions.threads = std::max(4u, 2 * std::thread::hardware_concurrency());
  auto listening = Server::Listen(serverOptions);
  if (listening.error) {
    // A pair that does not load (not PEM, a key of another certificate) is named by its flags.
    const bool pair = !flags.tlsCert.empty() && listening.error.text().starts_with(flags.tlsCert);
    common::PrintError(std::string("sorvane-gateway: ") + (pair ? "--tls-cert/--tls-key: " : "") +
                       listening.error.text() + "\n");
    return 1;
  }
  std::unique_ptr<Server> server = std::move(listening.value);

  FleetOptions fleetOptions;
  fleetOptions.instance =
      flags.instance.empty() ? hostName() + ":" + std::to_string(server->port()) : flags.instance;
  fleetOptions.maxProcessGroups = flags.maxProcessGroups;
  fleetOptions.nodeTtl = flags.nodeTtl;
  fleetOptions.maxSeriesPerNode = flags.maxSeriesPerNode;
  fleetOptions.maxClockSkew = flags.maxClockSkew;
  // Each node's running totals and last sample, kept beside the queues so that a restart goes on
  // from them: declared before the fleet, which tells it of the nodes it forgets.
  std::unique_ptr<NodeJournal> journal;
  fleetOptions.onForget = [&journal](std::string_view record) {
    if (journal) std::ignore = journal->Append(record);
  };
  Fleet fleet(fleetOptions);

  if (!flags.queueDir.empty() && !flags.remoteWrite.empty() &&
      mkdir(flags.queueDir.c_str(), 0700) != 0 && errno != EEXIST) {
    common::PrintError(
        "sorvane-gateway: " + common::SystemError("mkdir", flags.queueDir, errno).text() + "\n");
    return 1;
  }
  if (!flags.queueDir.empty() && !flags.remoteWrite.empty()) {
    NodeJournalOptions o;
    o.dir = flags.queueDir + "/nodes";
    o.syncAlways = flags.queueSyncAlways;
    size_t restored = 0, unread = 0;
    const auto now = std::chrono::steady_clock::now();
    auto opened = NodeJournal::Open(
        o, [&](std::string_view record) { (fleet.Restore(record, now) ? restored : unread) += 1; });
    if (opened.error) {
      common::PrintError("sorvane-gateway: the node journal: " + opened.error.text() + "\n");
      return 1;
    }
    journal = std::move(opened.value);
    if (restored > 0) {
      common::Printf("restored the running totals of {} nodes from {}\n", fleet.NodeCount(), o.dir);
    }
    if (unread > 0) {
      common::Printf(
          "{} records of {} are of another version and were not read: those nodes' "
          "counters start again from 0\n",
          unread, o.dir);
    }
    // A failure is logged by the journal, as every one of its failures.
    std::ignore = journal->Compact(
        [&fleet](const NodeJournal::Visit& write) { fleet.WriteStates(write); }, true);
  }
  std::vector<std::unique_ptr<Target>> targets;
  std::vector<Target*> targetList;
  for (const std::string& url : flags.remoteWrite) {
    TargetOptions o;
    o.url = url;
    o.authorization = authorization.value;
    if (!flags.queueDir.empty()) o.queue.dir = flags.queueDir + "/" + QueueDirName(url);
    o.queue.maxBytes = flags.queueBytes;
    o.queue.syncAlways = flags.queueSyncAlways;
    o.queue.syncEvery = flags.queueSyncEvery;
    o.queue.lanes = flags.remoteWriteConcurrency;
    o.sender.maxSampleAge = flags.maxSampleAge;
    auto target = Target::Open(std::move(o));
    if (target.error) {
      common::PrintError("sorvane-gateway: the queue of " + UrlWithoutCredentials(url) + ": " +
                         target.error.text() + "\n");
      return 1;
    }
    targets.push_back(std::move(target.value));
    targetList.push_back(targets.back().get());
  }
  std::fill(authorization.value.begin(), authorization.value.end(), '\0');

  HandlerOptions handlerOptions;
  handlerOptions.period = flags.period;
  handlerOptions.agentBacklogSeconds = flags.agentBacklog.count();
  handlerOptions.journal = journal.get();
  handlerOptions.noAuth = flags.noAuth;
  handlerOptions.metricsNoAuth = flags.metricsNoAuth;
  handlerOptions.metricsMaxSeries = flags.metricsMaxSeries;
  NodeBounds bounds(NodeBoundsOptions{flags.maxNodes, flags.maxNodesPerUser, flags.maxSeriesPerUser,
                                      flags.nodeTtl});
  LivenessOptions livenessOptions;
  livenessOptions.instance = fleetOptions.instance;
  livenessOptions.nodeTtl = flags.nodeTtl;
  if (flags.period) livenessOptions.firstInterval = std::chrono::seconds(*flags.period);
  Liveness liveness(livenessOptions);
  Handler handler(handlerOptions, fleet, targetList, uploaders, scrapers, liveness, bounds,
                  [&targetList] {
                    const int64_t nowMs = WallMs();
                    std::vector<StoreStatus> out;
                    for (const Target* t : targetList) out.push_back(t->Status(nowMs));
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

  const std::string& host = serverOptions.listen.host;
  common::Printf("sorvane-gateway listening on {}://{}:{} as gateway \"{}\"\n",
                 server->tls() ? "https" : "http",
                 host.empty()                          ? "*"
                 : host.find(':') != std::string::npos ? "[" + host + "]"
                                                       : host,
                 server->port(), fleetOptions.instance);
  for (size_t i = 0; i < targetList.size(); ++i) {
    common::Printf("writing to {}, queued {}\n", targetList[i]->name(),
                   flags.queueDir.empty()
                       ? std::string("in memory only")
                       : "in " + flags.queueDir + "/" + QueueDirName(flags.remoteWrite[i]));
  }
  if (targetList.empty())
    common::Printf("no --remote-write: the fleet is served at /metrics only\n");
  if (flags.authFile.empty() && !flags.noAuth) {
    common::Printf("no --auth-file and no --no-auth: every upload is refused\n");
  }

  // A short --node-ttl is checked as often as it lasts.
  const std::chrono::seconds expireEvery =
      std::min<std::chrono::seconds>(kExpireEvery, flags.nodeTtl);
  auto nextExpire = std::chrono::steady_clock::now() + expireEvery;
  // Liveness is looked at every kMinInterval: each node's points go out once per its own
  // interval, and at once when it goes down or comes back.
  auto nextLiveness = std::chrono::steady_clock::now();
  auto nextJournalFlush = std::chrono::steady_clock::now() + flags.queueSyncEvery;
  // Samples to every store; an error is counted and logged by the target.
  auto writeAll = [&targetList](std::string_view key, const std::vector<Sample>& samples) {
    for (Target* t : targetList) std::ignore = t->Enqueue(key, samples);
  };
  while (true) {
    const auto started = std::chrono::steady_clock::now();
    auto left = std::min({nextExpire, nextLiveness, nextJournalFlush}) - started;
    auto ms =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    int s = sigtimedwait(&signals, nullptr, &wait);
    if (s == SIGTERM || s == SIGINT) break;
    if (s == SIGHUP) {
      bool failed = false;
      for (auto [flag, path, auth] :
           {std::tuple{"--auth-file", &flags.authFile, &uploaders},
            std::tuple{"--metrics-auth-file", &flags.metricsAuthFile, &scrapers}}) {
        if (auto e = loadUsers(flag, *path, *auth)) {
          common::Printf("cannot reload {}; the previous one stays in force\n", e.text());
          failed = true;
        }
      }
      if (!flags.remoteWriteAuthFile.empty()) {
        auto fresh = remoteWriteAuthorization(flags.remoteWriteAuthFile);
        if (fresh.error) {
          common::Printf("cannot reload {}; the previous one stays in force\n", fresh.error.text());
          failed = true;
        } else {
          for (Target* t : targetList) t->SetAuthorization(fresh.value);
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
    if (now >= nextExpire) {
      const auto wall = std::chrono::system_clock::now();
      std::vector<Sample> markers;
      liveness.Expire(now, wall, markers);
      writeAll(kLivenessKey, markers);
      const size_t gone =
          fleet.Expire(now, WallMs(wall),
                       [&writeAll](const std::string& node, const std::vector<Sample>& ended) {
                         writeAll(node, ended);
                       });
      bounds.Expire(now);
      if (journal) {
        std::ignore = journal->Compact(
            [&fleet](const NodeJournal::Visit& write) { fleet.WriteStates(write); });
      }
      if (gone > 0) {
        common::Printf("forgot {} nodes silent for {} s\n", gone, flags.nodeTtl.count());
      }
      nextExpire = now + expireEvery;
    }
    if (now >= nextJournalFlush) {
      if (journal && !flags.queueSyncAlways) {
        std::ignore = journal->Flush();
      }
      nextJournalFlush = now + flags.queueSyncEvery;
    }
    if (now >= nextLiveness) {
      writeAll(kLivenessKey, liveness.Due(now, std::chrono::system_clock::now()));
      nextLiveness = now + Liveness::kMinInterval;
    }
  }

  common::Printf("stopping: finishing the requests to {} stores for at most {} s{}\n",
                 targets.size(), kDrainBudget.count(),
                 flags.queueDir.empty() ? "" : "; what is unsent stays queued");
  // The whole stop, uploads and stores, fits in kDrainBudget.
  const auto stopEnd = std::chrono::steady_clock::now() + kDrainBudget;
  server->StopAccepting();
  // Requests under way get a moment to finish: an agent whose upload is cut loses that sample.
  auto graceEnd = std::chrono::steady_clock::now() + kFinishRequests;
  while (server->Connections() > 0 && std::chrono::steady_clock::now() < graceEnd) {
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
                                   stopEnd - std::chrono::steady_clock::now()));
  for (Target* t : targetList) drains.emplace_back([t, budget] { t->Drain(budget); });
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
