// `make hostile`: sorvane-gateway under the attacks its goals name, each at full size, once; prints
// the figure measured for each goal of the server's part and whether it is met. 127.0.0.1
// attacks, 127.0.0.2 is the legitimate agent.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostile.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kAttacker = "127.0.0.1";
constexpr const char* kAgent = "127.0.0.2";

struct Row {
  std::string goal;
  std::string figure;
  bool met;
};

// Filled by report() in the order the scenarios run and read once, at the end of main. Only the
// main thread touches it, so it has no lock.
std::vector<Row> rows;

// Flushes at once, so that finished figures stay visible if a later scenario hangs. The strings
// are moved from only after they are printed.
void report(std::string goal, std::string figure, bool met) {
  std::printf("%-4s %s\n     %s\n", met ? "met" : "NOT", goal.c_str(), figure.c_str());
  std::fflush(stdout);
  rows.push_back({std::move(goal), std::move(figure), met});
}

// Each argument arrives as a double, so `format` may hold only floating conversions, even for
// counts (%.0f). Arguments without a conversion are ignored, and text past 255 characters is cut.
std::string fmt(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c, d);
  return buf;
}

// The peak RSS (KiB) of `pid` while `run` runs.
long peakRssWhile(pid_t pid, const std::function<void()>& run) {
  // Only the watcher writes `peak` while `run` is busy, and it is read again only after the join,
  // so just the flag has to be atomic. A spike shorter than the 50 ms between samples can be
  // missed.
  std::atomic<bool> done{false};
  long peak = StatusOf(pid).rss_kib;
  std::thread watcher([&] {
    while (!done.load()) {
      peak = std::max(peak, StatusOf(pid).rss_kib);
      std::this_thread::sleep_for(50ms);
    }
  });
  run();
  done.store(true);
  watcher.join();
  return std::max(peak, StatusOf(pid).rss_kib);
}

struct Users {
  // Must stay the first member: the initializers below write into this directory, and members are
  // initialized in the order they are declared.
  TempDir dir;
  std::string uploads = dir.Write("users", "web1:" + HashPassword("pw-web1") + "\n");
  std::string scrapers = dir.Write("scrapers", "prom:" + HashPassword("pw-prom") + "\n");
};

void unauthenticatedBodies(const Users& users) {
  HostileGateway gw({"--auth-file", users.uploads, "--metrics-auth-file", users.scrapers});
  // A gateway that does not start is recorded as a missed goal, not skipped.
  if (!gw.ok()) return report("unauthenticated bodies", "the gateway did not start", false);
  // None of these carries a valid credential; the third has a known user with a wrong password.
  // Taken in turn by 100 connections, the first four are used 17 times and the last two 16 times.
  const std::string heads[] = {
      "PUT /sr/agent/v1/add HTTP/1.1\r\nHost: g",
      "POST /sr/agent/v1/add HTTP/1.1\r\nHost: g",
      "POST /sr/agent/v1/add HTTP/1.1\r\nHost: g\r\nAuthorization: " + BasicAuth("web1", "no"),
      "GET /healthz HTTP/1.1\r\nHost: g",
      "POST /metrics HTTP/1.1\r\nHost: g",
      "POST /anything/else HTTP/1.1\r\nHost: g",
  };
  long before = StatusOf(gw.process().pid()).rss_kib;
  // Declared outside the lambda so that the connections stay open until the peak is known.
  std::vector<std::unique_ptr<Fd>> held;
  long peak = peakRssWhile(gw.process().pid(), [&] {
    // The bodies come to 1500 MiB in all, so the 32 MiB bound is missed if the gateway keeps more
    // than about 2 % of them.
    for (int i = 0; i < 100; ++i) {
      for (auto& fd :
           HoldBodies(gw.port(), kAttacker, 1, heads[i % std::size(heads)], size_t{15} << 20)) {
        held.push_back(std::move(fd));
      }
    }
    // Keeps the sampling going a little longer, to catch growth that comes after the last send.
    std::this_thread::sleep_for(500ms);
  });
  double grown = static_cast<double>(peak - before) / 1024;
  report("100 unauthenticated connections sending 15 MiB bodies on any path: RSS + < 32 MiB",
         fmt("%.0f connections held, RSS %.1f -> %.1f MiB peak (+%.1f MiB)",
             static_cast<double>(held.size()), static_cast<double>(before) / 1024,
             static_cast<double>(peak) / 1024, grown),
         held.size() == 100 && grown < 32);
}

void authenticatedBodies(const Users& users) {
  // The connection count is part of the verdict: low memory proves nothing if some connections
  // were never held.
  HostileGateway gw({"--auth-file", users.uploads});
  if (!gw.ok()) return report("authenticated bodies", "the gateway did not start", false);
  // One good upload before the baseline puts first-use memory into `before`. Its 200 is also
  // needed for the goal, as it shows that the credential sent with the large bodies is accepted.
  Timed warm = TimedRequest("POST", gw.Url("/sr/agent/v1/add"), kAgent,
                            BasicAuth("web1", "pw-web1"), GzipUpload("web1"));
  long before = StatusOf(gw.process().pid()).rss_kib;
  std::vector<std::string> answers;
  long peak = peakRssWhile(gw.process().pid(), [&] {
    answers = SendBodies(gw.port(), kAttacker, 200,
                         "POST /sr/agent/v1/add HTTP/1.1\r\nHost: g\r\nAuthorization: " +
                             BasicAuth("web1", "pw-web1"),
                         size_t{15} << 20);
  });
  // These counts only explain the figure and do not decide the goal. Whatever is neither 400 nor
  // 503 falls under "no answer": 17 and 180 would leave 3.
  int refused = 0;
  int unavailable = 0;
  for (const std::string& a : answers) {
    if (a.starts_with("HTTP/1.1 400")) ++refused;
    if (a.starts_with("HTTP/1.1 503")) ++unavailable;
  }
  double grown = static_cast<double>(peak - before) / 1024;
  report(
      "200 authenticated connections sending 15 MiB bodies: RSS <= before + "
      "--max-inflight-bytes (256 MiB) + 32 MiB",
      fmt("RSS %.1f -> %.1f MiB peak (+%.1f MiB); %.0f read whole (400, not gzip), ",
          static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024, grown, refused) +
          fmt("%.0f waited and got 503, %.0f had no answer", unavailable,
              200.0 - refused - unavailable),
      warm.status == 200 && grown <= 256 + 32);
  // Polls for up to 10 s (40 times 250 ms) and stops early once growth is under 4 MiB. The verdict
  // is looser, at 8 MiB, so a level that settles 6 MiB up waits the full time and still passes.
  long after = before;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(250ms);
    after = StatusOf(gw.process().pid()).rss_kib;
    if (after - before < 4 * 1024) break;
  }
  double kept = static_cast<double>(after - before) / 1024;
  report("memory given back after the burst: RSS within a few MiB of its level before",
         fmt("RSS %.1f MiB before, %.1f MiB after (+%.1f MiB)", static_cast<double>(before) / 1024,
             static_cast<double>(after) / 1024, kept),
         kept < 8);
}

void slowloris(const Users& users) {
  HostileGateway gw({"--auth-file", users.uploads});
  if (!gw.ok()) return report("slowloris", "the gateway did not start", false);
  const std::string agent = BasicAuth("web1", "pw-web1");
  // Sent before the load and left out of the tally, so that a first request's cost does not count
  // in the percentiles.
  TimedRequest("POST", gw.Url("/sr/agent/v1/add"), kAgent, agent, GzipUpload("web1"));
  // Both tallies are declared before the block because the attacks inside write to them; they are
  // read only after the block has ended both attacks.
  Tally slow;
  Tally legit;
  {
    Attack drip([&](const std::atomic<bool>& stopped) {
      Drip(gw.port(), kAttacker, 4096, 4s, false, slow, stopped);
    });
    // A head start, so that connections are already being held when the first measured upload goes
    // out.
    std::this_thread::sleep_for(2s);
    Attack uploads([&](const std::atomic<bool>& stopped) {
      LegitUploads(gw.port(), kAgent, agent, "web1", 100ms, legit, stopped);
    });
    std::this_thread::sleep_for(20s);
  }
  std::lock_guard lock(slow.mu);
  double p99 = Percentile(legit.latencies, 99);
  // A quick refusal would flatter the latency, so the goal also needs each upload to be answered
  // 200, and at least one to have been made.
  long ok = std::count(legit.statuses.begin(), legit.statuses.end(), 200L);
  report(
      "one address holding and reopening as many connections as it can, a byte every 4 s: "
      "an agent's upload from another address p99 < 1 s (default flags)",
      fmt("attacker held at most %.0f at once (%.0f opened, longest kept %.1f s); ",
          static_cast<double>(slow.peak), static_cast<double>(slow.opened), slow.longest) +
          fmt("agent: %.0f of %.0f uploads 200, p50 %.3f s, p99 %.3f s", static_cast<double>(ok),
              static_cast<double>(legit.latencies.size()), Percentile(legit.latencies, 50), p99),
      !legit.latencies.empty() && ok == static_cast<long>(legit.statuses.size()) && p99 < 1);
}

void wrongPasswords(const Users& users) {
  HostileGateway gw({"--auth-file", users.uploads});
  if (!gw.ok()) return report("wrong passwords", "the gateway did not start", false);
  const std::string agent = BasicAuth("web1", "pw-web1");
  TimedRequest("POST", gw.Url("/sr/agent/v1/add"), kAgent, agent, GzipUpload("web1"));
  // Without load first: what an unknown user and a wrong password cost, one at a time.
  std::vector<double> unknown;
  std::vector<double> wrong;
  // The two kinds alternate, so that drift on the machine touches both alike. Names and passwords
  // change with each round (nobody0, x0, nobody1, x1), so no attempt repeats an earlier one.
  for (int i = 0; i < 30; ++i) {
    // Each pair from an address of its own: one address's failures past its burst are answered
    // busy without a hash, which would time the limiter rather than the check.
    const std::string from = "127.0.2." + std::to_string(10 + i);
    unknown.push_back(TimedRequest("POST", gw.Url("/sr/agent/v1/add"), from,
                                   BasicAuth("nobody" + std::to_string(i), "x"), "")
                          .seconds);
    wrong.push_back(TimedRequest("POST", gw.Url("/sr/agent/v1/add"), from,
                                 BasicAuth("web1", "x" + std::to_string(i)), "")
                        .seconds);
  }
  Tally hammer;
  Tally legit;
  {
    Attack attack([&](const std::atomic<bool>& stopped) {
      Hammer(gw.port(), kAttacker, 128, BasicAuth("nobody", "guess"), hammer, stopped);
    });
    std::this_thread::sleep_for(1s);
    Attack uploads([&](const std::atomic<bool>& stopped) {
      LegitUploads(gw.port(), kAgent, agent, "web1", 100ms, legit, stopped);
    });
    std::this_thread::sleep_for(10s);
  }
  double p99 = Percentile(legit.latencies, 99);
  report(
      "128 connections sending wrong passwords as fast as they are answered: an upload with a "
      "cached credential p99 < 100 ms",
      fmt("%.0f wrong attempts answered; agent: %.0f uploads, p50 %.3f s, p99 %.3f s",
          static_cast<double>(hammer.statuses.size()), static_cast<double>(legit.latencies.size()),
          Percentile(legit.latencies, 50), p99),
      !legit.latencies.empty() && p99 < 0.1);
  // Medians keep one slow request from deciding. With 0.050 s and 0.054 s the gap of 0.004 s is
  // within 10 % of the smaller, 0.005 s, and passes. The 1e-9 only guards the printed percentage
  // against division by zero.
  double mu = Percentile(unknown, 50);
  double mw = Percentile(wrong, 50);
  report("unknown user vs wrong password medians within 10 %",
         fmt("unknown user %.4f s, wrong password %.4f s (%.1f %% apart)", mu, mw,
             100 * std::abs(mu - mw) / std::max(1e-9, std::min(mu, mw))),
         std::abs(mu - mw) <= 0.1 * std::min(mu, mw));
}

}  // namespace

int main() {
  // Writing to a connection the gateway has closed would otherwise end this process; ignored, it
  // becomes an ordinary write error.
  signal(SIGPIPE, SIG_IGN);
  std::printf("sorvane-gateway under hostile load (server side), one run on this machine\n\n");
  Users users;
  unauthenticatedBodies(users);
  authenticatedBodies(users);
  slowloris(users);
  wrongPasswords(users);
  std::printf("\nThe upload of 1.45 M interfaces is the decoder's bound, reported with it.\n");
  // Missed goals show in the count, not in the exit status, which stays 0. The total is the number
  // of rows reported: six when each gateway starts, fewer when one with two goals does not.
  int missed = 0;
  for (const Row& r : rows) missed += r.met ? 0 : 1;
  std::printf("%d of %zu goals met\n", static_cast<int>(rows.size()) - missed, rows.size());
  return 0;
}
