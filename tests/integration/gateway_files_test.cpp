// sorvane-gateway and the files its flags name: any file it cannot read or use stops it at start
// with one line naming the flag and the file, and leaves the previous one in force on SIGHUP.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/auth.h"
#include "tests/support/gateway_process.h"
#include "tests/support/hostile.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BasicAuth;
using testsupport::HashPassword;
using testsupport::TempDir;

using Reply = testsupport::HttpReply;

// One request on a connection of its own (so each https request makes a new handshake).
// A POST sends `gzipBody`, or "not gzip" when it is empty.
Reply Http(const std::string& method, const std::string& url, const std::string& authorization,
           const std::string& cacert, const std::string& gzipBody = "") {
  return testsupport::HttpCall(
      {.method = method,
       .url = url,
       .authorization = authorization,
       .body = method == "POST" && gzipBody.empty() ? "not gzip" : gzipBody,
       .cacert = cacert});
}

// The ways a file named by a flag goes wrong. Tests run as root, which reads any file whatever its
// mode, so a read error is made with /proc/self/mem (its first page is never mapped: EIO).
enum class Bad { kMissing, kDirectory, kIoError, kDevice, kJunk };
const Bad kBadKinds[] = {Bad::kMissing, Bad::kDirectory, Bad::kIoError, Bad::kDevice, Bad::kJunk};

const char* Name(Bad b) {
  switch (b) {
    case Bad::kMissing:
      return "missing";
    case Bad::kDirectory:
      return "a directory";
    case Bad::kIoError:
      return "an I/O error";
    case Bad::kDevice:
      return "an endless device";
    case Bad::kJunk:
      return "binary junk";
  }
  return "";
}

// Turns `path` into a bad file of kind `b`.
void MakeBad(const std::string& path, Bad b) {
  std::filesystem::remove_all(path);
  switch (b) {
    case Bad::kMissing:
      break;
    case Bad::kDirectory:
      std::filesystem::create_directory(path);
      break;
    case Bad::kIoError:
      std::filesystem::create_symlink("/proc/self/mem", path);
      break;
    case Bad::kDevice:
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case Bad::kJunk: {
      std::string junk("\x00\x01\xff\xfe\x1b[2J:\x80\n-----BEGIN CERTIFICATE-----\n\x7f\x00", 40);
      for (int i = 0; i < 50; ++i) junk += static_cast<char>(i * 37 + 11);
      FILE* f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(junk.data(), 1, junk.size(), f);
      fclose(f);
      break;
    }
  }
}

// Good files for every flag that names one.
struct Paths {
  std::string users;
  std::string scrapers;
  std::string remote;
  std::string cert;
  std::string key;
  std::string ca;
  std::string store = "http://127.0.0.1:1/api/v1/write";

  std::vector<std::string> Args() const {
    return {testsupport::BinaryPath("sorvane-gateway"),
            "--listen",
            "127.0.0.1:0",
            "--auth-file",
            users,
            "--metrics-auth-file",
            scrapers,
            "--remote-write",
            store,
            "--queue-dir",
            "",
            "--remote-write-auth-file",
            remote,
            "--tls-cert",
            cert,
            "--tls-key",
            key};
  }
};

constexpr int kUsers = 20;

struct Files : Paths {
  TempDir dir;

  Files() {
    // Enough users that each reload case can prove with one never used before (and so not
    // cached) which file is in force.
    std::string u, s;
    for (int i = 0; i < kUsers; ++i) {
      u += "web" + std::to_string(i) + ":" + HashPassword("pw") + "\n";
      s += "prom" + std::to_string(i) + ":" + HashPassword("pw") + "\n";
    }
    users = dir.Write("users", u);
    scrapers = dir.Write("scrapers", s);
    remote = dir.Write("remote", "prom:s3cret\n");
    testsupport::MakeServerCertificate(dir, "server");
    cert = dir.path() + "/server.pem";
    key = dir.path() + "/server.key";
    ca = dir.path() + "/server-ca.pem";
  }
};

struct FlagFile {
  std::string flag;
  std::string Paths::*path;
};
const FlagFile kFlagFiles[] = {
    {"--auth-file", &Paths::users},
    {"--metrics-auth-file", &Paths::scrapers},
    {"--remote-write-auth-file", &Paths::remote},
    {"--tls-cert", &Paths::cert},
    {"--tls-key", &Paths::key},
};

TEST(GatewayFiles, ABadFileAtStartIsOneLineNamingTheFlagAndTheFile) {
  Files good;
  if (HasFatalFailure()) return;
  int n = 0;
  for (const FlagFile& ff : kFlagFiles) {
    for (Bad b : kBadKinds) {
      SCOPED_TRACE(ff.flag + " " + Name(b));
      Paths files = good;
      const std::string path = good.dir.path() + "/bad" + std::to_string(n++);
      MakeBad(path, b);
      files.*ff.path = path;
      testsupport::RunResult r = testsupport::Run(files.Args(), 30s);
      // 1, not a signal (134 was an exception escaping) nor a server left running.
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      std::vector<std::string> lines = testsupport::SplitLines(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_NE(lines[0].find(ff.flag), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
      EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
    }
  }
}

// The gateway with good files, over https on a free port.
class Gateway : public testsupport::GatewayProcess {
 public:
  explicit Gateway(const Files& files)
      : GatewayProcess(withoutProgram(files.Args())), files_(files) {
    if (!ok()) ADD_FAILURE() << "the gateway did not start: " << Log();
  }
  Reply Get(const std::string& path, const std::string& authorization) const {
    return Http("GET", Url(path), authorization, files_.ca);
  }
  // An upload that is not gzip: 400 once the credentials pass, 401 when they do not.
  long Upload(const std::string& authorization, const std::string& gzipBody = "") const {
    return Http("POST", Url("/sr/agent/v1/add"), authorization, files_.ca, gzipBody).status;
  }

 private:
  static std::vector<std::string> withoutProgram(std::vector<std::string> argv) {
    argv.erase(argv.begin());
    return argv;
  }
  const Files& files_;
};

double Metric(const std::string& page, const std::string& series) {
  for (const std::string& line : testsupport::SplitLines(page)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

TEST(GatewayFiles, ABadFileOnSighupLeavesThePreviousOneInForce) {
  Files files;
  if (HasFatalFailure()) return;
  Gateway gw(files);
  if (testing::Test::HasFailure()) return;
  // Copies of the good files, put back after each case.
  TempDir saved;
  for (const std::string* p :
       {&files.users, &files.scrapers, &files.remote, &files.cert, &files.key}) {
    std::filesystem::copy_file(*p,
                               saved.path() + "/" + std::filesystem::path(*p).filename().string());
  }
  auto restore = [&](const std::string& path) {
    std::filesystem::remove_all(path);
    std::filesystem::copy_file(saved.path() + "/" + std::filesystem::path(path).filename().string(),
                               path);
  };

  int failures = 0;
  int fresh = 0;  // the next user never used, so never cached
  for (const FlagFile& ff : kFlagFiles) {
    for (Bad b : {Bad::kDirectory, Bad::kIoError, Bad::kJunk, Bad::kMissing}) {
      SCOPED_TRACE(ff.flag + " " + Name(b));
      const std::string& path = files.*ff.path;
      MakeBad(path, b);
      const size_t before = gw.process().Stdout().size();
      gw.Reload();
      ++failures;
      ASSERT_TRUE(gw.process().Running()) << gw.process().Stderr();
      const std::string said = gw.process().Stdout().substr(before);
      // The pair is reloaded together: "cannot reload --tls-cert/--tls-key: … FILE …".
      EXPECT_NE(said.find("cannot reload "), std::string::npos) << said;
      EXPECT_NE(said.find(ff.flag), std::string::npos) << said;
      EXPECT_NE(said.find(path), std::string::npos) << said;
      EXPECT_NE(said.find("reloaded with errors"), std::string::npos) << said;

      // Every file in force still answers: the certificate on a new handshake, users not seen
      // before (so not from a cache) from both user files.
      const std::string user = std::to_string(fresh++ % kUsers);
      EXPECT_EQ(gw.Upload(BasicAuth("web" + user, "pw")), 400);
      EXPECT_EQ(gw.Upload(BasicAuth("web" + user, "wrong")), 401);
      Reply page = gw.Get("/metrics", BasicAuth("prom" + user, "pw"));
      ASSERT_EQ(page.status, 200);
      EXPECT_EQ(Metric(page.body, "sorvane_gateway_reload_failures_total"), failures);
      restore(path);
    }
  }
  // With every file good again, a reload succeeds and counts nothing.
  const size_t before = gw.process().Stdout().size();
  gw.Reload();
  EXPECT_EQ(gw.process().Stdout().substr(before), "reloaded\n");
  Reply page = gw.Get("/metrics", BasicAuth("prom0", "pw"));
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_reload_failures_total"), failures);
  EXPECT_EQ(gw.process().Stop(), 0);
}

// A store that takes a remote write only with the Authorization it currently requires, and keeps
// the one each request carried with the status it got.
class Store {
 public:
  explicit Store(std::string required) : required_(std::move(required)) {
    server_.Post("/api/v1/write", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string got = req.get_header_value("Authorization");
      res.status = got == required_ ? 204 : 401;
      seen_.emplace_back(got, res.status);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Store() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }
  void Require(std::string authorization) {
    std::lock_guard lock(mu_);
    required_ = std::move(authorization);
  }
  // Requests so far that carried `authorization` and got `status`.
  int Count(const std::string& authorization, int status) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count(seen_.begin(), seen_.end(), std::pair{authorization, status}));
  }
  // Waits until Count(authorization, status) passes `above`; false after 20 s.
  bool WaitFor(const std::string& authorization, int status, int above) const {
    for (int i = 0; i < 400; ++i) {
      if (Count(authorization, status) > above) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string required_;
  std::vector<std::pair<std::string, int>> seen_;
};

TEST(GatewayFiles, AStoreThatRequiresNewCredentialsGetsThemAfterSighup) {
  const std::string old_auth = BasicAuth("prom", "s3cret");
  const std::string new_auth = BasicAuth("prom", "n3w");
  Store store(old_auth);
  Files files;
  if (HasFatalFailure()) return;
  files.store = store.url();
  Gateway gw(files);
  if (testing::Test::HasFailure()) return;
  // A new node each time, and so a user not cached: each may go through another lane.
  int node = 0;
  auto upload = [&] {
    const std::string id = "web" + std::to_string(node++);
    EXPECT_EQ(gw.Upload(BasicAuth(id, "pw"), testsupport::GzipUpload(id)), 200);
  };

  upload();
  ASSERT_TRUE(store.WaitFor(old_auth, 204, 0)) << gw.process().Stdout();

  // The store moves to new credentials before the gateway is told: refused until the reload.
  store.Require(new_auth);
  files.remote = files.dir.Write("remote", "prom:n3w\n");
  upload();
  ASSERT_TRUE(store.WaitFor(old_auth, 401, 0)) << gw.process().Stdout();
  gw.Reload();
  EXPECT_EQ(testsupport::Count(gw.process().Stdout(), "reloaded with errors"), 0);
  const int old_refused = store.Count(old_auth, 401);
  upload();
  ASSERT_TRUE(store.WaitFor(new_auth, 204, 0)) << gw.process().Stdout();

  // A reload that cannot read the file keeps the new credentials: the next upload still reaches
  // the store.
  MakeBad(files.remote, Bad::kJunk);
  gw.Reload();
  EXPECT_EQ(testsupport::Count(gw.process().Stdout(), "reloaded with errors"), 1);
  const int accepted = store.Count(new_auth, 204);
  upload();
  EXPECT_TRUE(store.WaitFor(new_auth, 204, accepted)) << gw.process().Stdout();
  // Every lane took the new value: no request went out with the old one after the reload.
  EXPECT_EQ(store.Count(old_auth, 401), old_refused);
  EXPECT_EQ(gw.process().Stop(), 0);
}

}  // namespace
