// The MySQL status collector against a real MariaDB server on 127.0.0.1:3306, installed into a
// temporary data directory and started (and stopped) by this test under each program name that
// opens the collector's gate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/http_client.h"
#include "common/data.h"
#include "common/util_config.h"
#include "tests/support/agent_run.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/silent_listener.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

constexpr char kMariadbd[] = "/usr/sbin/mariadbd";
constexpr char kMysqld[] = "/usr/sbin/mysqld";
constexpr char kUser[] = "sorvane";
// Quote, backslash and "=" travel as the password's own bytes.
constexpr char kPassword[] = "p'w\\x=1";
constexpr char kDb[] = "sorvane_t";

const std::set<std::string> kDirect = {"Max_used_connections", "Slow_queries", "Aborted_Connects",
                                       "Aborted_Clients"};
const std::vector<std::string> kGateNames = {"mysqld", "mysqld.bin", "mariadbd"};

// A client connection of the test's own, with the same transport as the collector's unless `tls`.
class Conn {
 public:
  // An empty `socket` means TCP to 127.0.0.1:3306.
  Conn(const std::string& user, const std::string& password, const std::string& socket = "",
       bool tls = false)
      : m_(mysql_init(nullptr)) {
    const unsigned int timeout = 10;
    mysql_options(m_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m_, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(m_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    if (socket.empty()) {
      const unsigned int tcp = MYSQL_PROTOCOL_TCP;
      mysql_options(m_, MYSQL_OPT_PROTOCOL, &tcp);
    }
    if (tls) {
      const my_bool on = 1, off = 0;
      mysql_options(m_, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(m_, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    }
    const char* host = socket.empty() ? "127.0.0.1" : "localhost";
    if (mysql_real_connect(m_, host, user.c_str(), password.c_str(), nullptr,
                           socket.empty() ? 3306 : 0, socket.empty() ? nullptr : socket.c_str(),
                           0) == nullptr) {
      error_ = mysql_error(m_);
    }
  }
  ~Conn() { mysql_close(m_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  MYSQL* raw() { return m_; }

  // Runs a statement; the rows of its result, or nullopt (and error()) on failure.
  std::optional<std::vector<std::vector<std::string>>> Query(const std::string& sql) {
    if (!ok()) return std::nullopt;
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
      error_ = mysql_error(m_);
      return std::nullopt;
    }
    std::vector<std::vector<std::string>> rows;
    MYSQL_RES* res = mysql_store_result(m_);
    if (res == nullptr) return rows;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::vector<std::string> r;
      for (unsigned i = 0; i < n; ++i) r.emplace_back(row[i] != nullptr ? row[i] : "");
      rows.push_back(std::move(r));
    }
    mysql_free_result(res);
    return rows;
  }

  std::string Escape(const std::string& s) {
    std::string out(s.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(m_, out.data(), s.data(), s.size()));
    return out;
  }

 private:
  MYSQL* m_;
  std::string error_;
};

// The server's global values of the sixteen counters, under the names the server spells.
std::map<std::string, uint64_t> ServerStatus(Conn& c) {
  std::map<std::string, uint64_t> out;
  auto rows = c.Query(
      "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select','Com_insert','Com_update',"
      "'Com_delete','Slow_queries','Bytes_sent','Bytes_received','Connections',"
      "'Max_used_connections','Aborted_Connects','Aborted_Clients','Qcache_queries_in_cache',"
      "'Qcache_hits','Qcache_inserts','Qcache_not_cached','Qcache_lowmem_prunes')");
  if (!rows) return out;
  for (const auto& r : *rows) out[r.at(0)] = std::stoull(r.at(1));
  return out;
}

uint64_t GlobalStatus(Conn& c, const std::string& name) {
  auto rows = c.Query("SHOW GLOBAL STATUS LIKE '" + name + "'");
  if (!rows || rows->empty()) return UINT64_MAX;
  return std::stoull(rows->at(0).at(1));
}

class MysqlCollector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    dir_ = new testsupport::TempDir();
    setupError_ = install();
    if (setupError_.empty()) setupError_ = start(kMariadbd);
    if (setupError_.empty()) setupError_ = createAccounts();
  }

  static void TearDownTestSuite() {
    stop();
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server under its own user";
    ASSERT_TRUE(setupError_.empty()) << setupError_;
  }

  static std::string datadir() { return dir_->path() + "/data"; }
  static std::string socket() { return dir_->path() + "/mysqld.sock"; }

  static std::string install() {
    auto r = testsupport::Run(
        {"mariadb-install-db", "--no-defaults", "--datadir=" + datadir(), "--user=root",
         "--auth-root-authentication-method=normal", "--skip-test-db"},
        120s);
    if (r.status != 0) return "mariadb-install-db failed: " + r.out + r.err;
    // A certificate, so that the server offers TLS and a client that wanted it would get it.
    auto cert = testsupport::Run(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", dir_->path() + "/key.pem", "-out", dir_->path() + "/cert.pem",
         "-subj", "/CN=localhost", "-days", "2"},
        60s);
    if (cert.status != 0) return "openssl failed: " + cert.err;
    // Started through this link, the server's process is named "mysqld.bin".
    std::filesystem::create_directories(dir_->path() + "/bin");
    std::error_code ec;
    std::filesystem::create_symlink(kMariadbd, dir_->path() + "/bin/mysqld.bin", ec);
    if (ec) return "symlink: " + ec.message();
    return "";
  }

  // Starts the server through `program` (a path to the MariaDB server or a link to it).
  static std::string start(const std::string& program) {
    stop();
    server_ = new Process(
        {{program, "--no-defaults", "--datadir=" + datadir(), "--socket=" + socket(), "--port=3306",
          "--bind-address=127.0.0.1", "--user=root", "--pid-file=" + dir_->path() + "/mysqld.pid",
          "--skip-log-bin", "--innodb-buffer-pool-size=32M",
          "--ssl-cert=" + dir_->path() + "/cert.pem", "--ssl-key=" + dir_->path() + "/key.pem"},
         {},
         "",
         "/dev/null"});
    program_ = program;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!server_->Running()) return "server exited: " + server_->Stderr();
      Conn probe("root", "", socket());
      if (probe.ok()) return "";
      std::this_thread::sleep_for(100ms);
    }
    return "server did not come up: " + server_->Stderr();
  }

  static void stop() {
    if (server_ == nullptr) return;
    server_->Stop(30s);
    delete server_;
    server_ = nullptr;
    program_.clear();
  }

  static std::string createAccounts() {
    Conn admin("root", "", socket());
    if (!admin.ok()) return admin.error();
    const std::string pw = admin.Escape(kPassword);
    for (const char* host : {"localhost", "127.0.0.1"}) {
      std::string account = std::string("'") + kUser + "'@'" + host + "'";
      for (const std::string& sql : {"CREATE USER " + account + " IDENTIFIED BY '" + pw + "'",
                                     "GRANT ALL ON " + std::string(kDb) + ".* TO " + account}) {
        if (!admin.Query(sql)) return sql + ": " + admin.error();
      }
    }
    for (const std::string& sql :
         {std::string("CREATE DATABASE ") + kDb,
          std::string("CREATE TABLE ") + kDb + ".t (id INT PRIMARY KEY)"}) {
      if (!admin.Query(sql)) return sql + ": " + admin.error();
    }
    return "";
  }

  // Restarts the server under `program` unless it already runs under it.
  static void ensureServer(const std::string& program) {
    if (program_ == program && server_ != nullptr && server_->Running()) return;
    setupError_ = start(program);
  }

  static std::string configText(const std::string& password = kPassword) {
    return std::string("mysql_enabled: yes\nmysql_username: ") + kUser +
           "\nmysql_password: " + password + "\n";
  }

  struct Sample {
    common::Data data;
    common::Error error;
    std::string printed;
  };

  // One cycle's view of the collector: the real process table, then the collector with `config`.
  // Groups named like the gate's other names are dropped, so that only the server under test (and
  // not some other MySQL-compatible server on the machine) can open the gate.
  static Sample collect(const std::string& config, const std::string& keepName = "") {
    Sample s;
    data::GetDataProcessesPorts(s.data);
    if (!keepName.empty()) {
      std::erase_if(s.data.Processes, [&](const auto& p) {
        return p->Name != keepName &&
               std::find(kGateNames.begin(), kGateNames.end(), p->Name) != kGateNames.end();
      });
    }
    common::Config c;
    c.readConfigFileImpl(config);
    agent::HttpClient client;
    testsupport::CaptureStdout out;
    s.error = data::GetDataAppMysql(client, c, s.data);
    s.printed = out.Finish();
    return s;
  }

  // A cycle whose process table names the server, whatever listens on the port (or nothing): the
  // server has just gone away, hangs, or something else took its port.
  static Sample collectWithGateOpen() {
    Sample s;
    auto p = std::make_unique<common::DataProcess>();
    p->Name = "mysqld";
    s.data.Processes.push_back(std::move(p));
    common::Config c;
    c.readConfigFileImpl(configText());
    agent::HttpClient client;
    testsupport::CaptureStdout out;
    s.error = data::GetDataAppMysql(client, c, s.data);
    s.printed = out.Finish();
    return s;
  }

  static testsupport::TempDir* dir_;
  static Process* server_;
  static std::string program_;
  static std::string setupError_;
};

testsupport::TempDir* MysqlCollector::dir_ = nullptr;
Process* MysqlCollector::server_ = nullptr;
std::string MysqlCollector::program_;
std::string MysqlCollector::setupError_;

TEST_F(MysqlCollector, CountersLandInTheirMapsAndMatchTheServer) {
  ensureServer(kMariadbd);
  ASSERT_TRUE(setupError_.empty()) << setupError_;
  Conn admin("root", "", socket());
  ASSERT_TRUE(admin.ok()) << admin.error();

  Sample s = collect(configText(), "mariadbd");
  ASSERT_TRUE(s.data.HasProcess("mariadbd"));
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.printed, "");
  ASSERT_NE(s.data.AppMysql, nullptr);
  const common::DataAppMysql& m = *s.data.AppMysql;

  std::map<std::string, uint64_t> server = ServerStatus(admin);
  ASSERT_EQ(server.size(), 16u) << "the server should know all sixteen counters";
  // MariaDB spells two of the four directly sent names with a lower-case c; those are growth
  // counters like the rest.
  EXPECT_EQ(server.count("Aborted_clients"), 1u);
  EXPECT_EQ(server.count("Aborted_connects"), 1u);

  std::set<std::string> seen;
  for (const auto& [name, value] : server) {
    const bool direct = kDirect.count(name) > 0;
    const auto& in = direct ? m.Instant : m.Cumulative;
    const auto& other = direct ? m.Cumulative : m.Instant;
    ASSERT_EQ(in.count(name), 1u) << name << " missing from "
                                  << (direct ? "Instant" : "Cumulative");
    EXPECT_EQ(other.count(name), 0u) << name << " in both maps";
    // The collector's own traffic moves the byte counters after it read them; nothing else
    // changes between its read and ours.
    if (name == "Bytes_sent" || name == "Bytes_received") {
      EXPECT_GT(in.at(name), 0u) << name;
      EXPECT_LE(in.at(name), value) << name;
    } else {
      EXPECT_EQ(in.at(name), value) << name;
    }
    seen.insert(name);
  }
  EXPECT_EQ(m.Instant.size() + m.Cumulative.size(), seen.size());
  EXPECT_EQ(m.Instant.size(), 2u);                      // Max_used_connections and Slow_queries
  EXPECT_GE(m.Instant.at("Max_used_connections"), 2u);  // the test's and the collector's

  auto version = admin.Query("SELECT VERSION()");
  ASSERT_TRUE(version && !version->empty()) << admin.error();
  EXPECT_EQ(m.Version, version->at(0).at(0));
  EXPECT_NE(m.Version.find("MariaDB"), std::string::npos) << m.Version;
}

TEST_F(MysqlCollector, GrowthBetweenTwoSamplesCountsKnownWork) {
  ensureServer(kMariadbd);
  ASSERT_TRUE(setupError_.empty()) << setupError_;
  const std::string table = std::string(kDb) + ".t";
  {
    Conn admin("root", "", socket());
    ASSERT_TRUE(admin.Query("DELETE FROM " + table)) << admin.error();  // an earlier run's rows
  }
  Sample first = collect(configText(), "mariadbd");
  ASSERT_NE(first.data.AppMysql, nullptr);
  ASSERT_EQ(first.printed, "");

  // Distinct counts per statement kind, so a counter stored under another's name shows.
  constexpr int kSelects = 7, kInserts = 2, kUpdates = 3, kDeletes = 1, kExtraConnections = 4;
  {
    Conn c(kUser, kPassword);
    ASSERT_TRUE(c.ok()) << c.error();
    for (int i = 0; i < kSelects; ++i) ASSERT_TRUE(c.Query("SELECT " + std::to_string(i)));
    for (int i = 0; i < kInserts; ++i) {
      ASSERT_TRUE(c.Query("INSERT INTO " + table + " VALUES (" + std::to_string(i) + ")"));
    }
    for (int i = 0; i < kUpdates; ++i) ASSERT_TRUE(c.Query("UPDATE " + table + " SET id = id"));
    for (int i = 0; i < kDeletes; ++i) ASSERT_TRUE(c.Query("DELETE FROM " + table));
  }
  for (int i = 0; i < kExtraConnections; ++i) {
    Conn c(kUser, kPassword);
    ASSERT_TRUE(c.ok()) << c.error();
  }

  Sample second = collect(configText(), "mariadbd");
  ASSERT_NE(second.data.AppMysql, nullptr);
  ASSERT_EQ(second.printed, "");
  second.data.CalculateInstant(first.data);
  const auto& got = second.data.AppMysql->Instant;

  // The second sample's own connection logs in and asks for max_allowed_packet with one SELECT.
  EXPECT_EQ(got.at("Com_select"), uint64_t{kSelects} + 1);
  EXPECT_EQ(got.at("Com_insert"), uint64_t{kInserts});
  EXPECT_EQ(got.at("Com_update"), uint64_t{kUpdates});
  EXPECT_EQ(got.at("Com_delete"), uint64_t{kDeletes});
  EXPECT_EQ(got.at("Connections"), uint64_t{1 + kExtraConnections + 1});
  EXPECT_GT(got.at("Bytes_received"), 0u);
  EXPECT_GT(got.at("Bytes_sent"), 0u);
  EXPECT_EQ(got.at("Aborted_connects"), 0u);
  // The directly sent counters stay as read, not as growth.
  EXPECT_EQ(got.at("Max_used_connections"),
            second.data.AppMysql->Instant.at("Max_used_connections"));
  EXPECT_GE(got.at("Max_used_connections"), 2u);
  EXPECT_EQ(got.size(), 16u);
}

TEST_F(MysqlCollector, WrongPasswordPrintsBothQueryErrorsWithTheClientsText) {
  ensureServer(kMariadbd);
  ASSERT_TRUE(setupError_.empty()) << setupError_;
  Conn probe(kUser, "wrong");
  ASSERT_FALSE(probe.ok());
  const std::string& text = probe.error();
  ASSERT_NE(text.find("Access denied"), std::string::npos) << text;

  for (int cycle = 0; cycle < 2; ++cycle) {
    Sample s = collect(configText("wrong"), "mariadbd");
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.printed, "Error executing query for rows1: " + text +
                             "\nError executing query for rows2: " + text + "\n");
    ASSERT_NE(s.data.AppMysql, nullptr);
    EXPECT_TRUE(s.data.AppMysql->Instant.empty());
    EXPECT_TRUE(s.data.AppMysql->Cumulative.empty());
    EXPECT_TRUE(s.data.AppMysql->Version.empty());
  }
}

TEST_F(MysqlCollector, EnablingAndCredentialsWithTheServerRunning) {
  ensureServer(kMariadbd);
  ASSERT_TRUE(setupError_.empty()) << setupError_;
  const std::string message =
      "Please set MySQL username and password in /etc/sorvane.conf or disable with "
      "mysql_enabled: no\n";
  struct Case {
    std::string config;
    bool section;
    std::string printed;
  } cases[] = {
      {"", false, ""},
      {"mysql_username: sorvane\nmysql_password: x\n", false, ""},
      {"mysql_enabled: no\nmysql_username: sorvane\nmysql_password: x\n", false, ""},
      {"mysql_enabled: yes\n", true, message},
      {"mysql_enabled: yes\nmysql_username: sorvane\n", true, message},
  };
  for (const auto& c : cases) {
    for (int cycle = 0; cycle < 2; ++cycle) {
      Sample s = collect(c.config, "mariadbd");
      EXPECT_EQ(s.printed, c.printed) << c.config;
      ASSERT_EQ(s.data.AppMysql != nullptr, c.section) << c.config;
      if (c.section) {
        EXPECT_TRUE(s.data.AppMysql->Instant.empty());
        EXPECT_TRUE(s.data.AppMysql->Cumulative.empty());
        EXPECT_TRUE(s.data.AppMysql->Version.empty());
      }
    }
  }
}

TEST_F(MysqlCollector, NeverAsksForTls) {
  ensureServer(kMariadbd);
  ASSERT_TRUE(setupError_.empty()) << setupError_;
  Conn admin("root", "", socket());
  ASSERT_TRUE(admin.ok()) << admin.error();
  auto haveSsl = admin.Query("SHOW GLOBAL VARIABLES LIKE 'have_ssl'");
  ASSERT_TRUE(haveSsl && !haveSsl->empty());
  ASSERT_EQ(haveSsl->at(0).at(1), "YES") << "the server should offer TLS";

  // The counter does see a client that asks for TLS.
  uint64_t before = GlobalStatus(admin, "Ssl_accepts");
  {
    Conn tls(kUser, kPassword, "", true);
    ASSERT_TRUE(tls.ok()) << tls.error();
    ASSERT_NE(mysql_get_ssl_cipher(tls.raw()), nullptr);
  }
  uint64_t afterTls = GlobalStatus(admin, "Ssl_accepts");
  ASSERT_EQ(afterTls, before + 1);

  Sample s = collect(configText(), "mariadbd");
  ASSERT_NE(s.data.AppMysql, nullptr);
  EXPECT_FALSE(s.data.AppMysql->Version.empty()) << s.printed;
  EXPECT_EQ(GlobalStatus(admin, "Ssl_accepts"), afterTls);
}

TEST_F(MysqlCollector, EveryServerNameOpensTheGate) {
  // The third name is how Debian's own service runs the server.
  struct Case {
    std::string program;
    std::string name;
  } cases[] = {
      {kMysqld, "mysqld"},
      {dir_->path() + "/bin/mysqld.bin", "mysqld.bin"},
      {kMariadbd, "mariadbd"},
  };
  for (const auto& c : cases) {
    ensureServer(c.program);
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    EXPECT_EQ(testsupport::ReadFile("/proc/" + std::to_string(server_->pid()) + "/comm"),
              c.name + "\n");
    Sample s = collect(configText(), c.name);
    ASSERT_TRUE(s.data.HasProcess(c.name)) << c.name;
    for (const auto& other : kGateNames) {
      if (other != c.name) {
        EXPECT_FALSE(s.data.HasProcess(other)) << other;
      }
    }
    EXPECT_EQ(s.printed, "") << c.name;
    ASSERT_NE(s.data.AppMysql, nullptr) << c.name;
    EXPECT_FALSE(s.data.AppMysql->Version.empty()) << c.name;
    EXPECT_EQ(s.data.AppMysql->Instant.size() + s.data.AppMysql->Cumulative.size(), 16u) << c.name;

    // The same sample without the server's group: the gate stays shut.
    std::erase_if(s.data.Processes, [&](const auto& p) { return p->Name == c.name; });
    s.data.AppMysql.reset();
    common::Config config;
    config.readConfigFileImpl(configText());
    agent::HttpClient client;
    testsupport::CaptureStdout out;
    data::GetDataAppMysql(client, config, s.data);
    EXPECT_EQ(out.Finish(), "");
    EXPECT_EQ(s.data.AppMysql, nullptr) << c.name;
  }
}

TEST_F(MysqlCollector, AgentUploadsCarryTheSection) {
  ensureServer(kMariadbd);
  ASSERT_TRUE(setupError_.empty()) << setupError_;
  std::string version;
  {
    Conn admin("root", "", socket());
    auto rows = admin.Query("SELECT VERSION()");
    ASSERT_TRUE(rows && !rows->empty()) << admin.error();
    version = rows->at(0).at(0);
  }
  testsupport::AgentRun run =
      testsupport::RunAgentAgainstReceiver("node_id db-node\n" + configText(), 3);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("MySQL"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("rows1"), std::string::npos) << run.out;
  ASSERT_EQ(run.payloads.size(), 3u) << run.out;
  for (size_t i = 0; i < run.payloads.size(); ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    const nlohmann::json& m = run.payloads[i]["app_mysql"];
    ASSERT_TRUE(m.is_object()) << run.payloads[i].dump().substr(0, 300);
    EXPECT_EQ(m["version"], version);
    const nlohmann::json& values = m["values"];
    EXPECT_TRUE(values.contains("Max_used_connections"));
    EXPECT_TRUE(values.contains("Slow_queries"));
    if (i == 0) {
      // Nothing to compare the first sample with: only the directly sent counters.
      EXPECT_EQ(values.size(), 2u) << values.dump();
    } else {
      EXPECT_EQ(values.size(), 16u) << values.dump();
      // Between two samples the server saw only the agent's own next login and its one SELECT.
      EXPECT_EQ(values["Com_select"], 1) << values.dump();
      EXPECT_EQ(values["Connections"], 1) << values.dump();
      EXPECT_EQ(values["Com_insert"], 0) << values.dump();
      EXPECT_GT(values["Bytes_received"].get<uint64_t>(), 0u) << values.dump();
    }
  }
}

TEST_F(MysqlCollector, UnreachableOrSilentServerCostsAtMostTheTimeLimits) {
  stop();

  {
    Conn probe(kUser, kPassword);
    ASSERT_FALSE(probe.ok());
    Sample s = collectWithGateOpen();
    EXPECT_EQ(s.printed, "Error executing query for rows1: " + probe.error() +
                             "\nError executing query for rows2: " + probe.error() + "\n");
    ASSERT_NE(s.data.AppMysql, nullptr);
    EXPECT_TRUE(s.data.AppMysql->Cumulative.empty());
  }
  {
    testsupport::SilentListener silent("127.0.0.1", 3306);
    ASSERT_TRUE(silent.ok());
    auto t0 = std::chrono::steady_clock::now();
    Sample s = collectWithGateOpen();
    auto took = std::chrono::steady_clock::now() - t0;
    // Without limits the collector would wait for the greeting forever.
    EXPECT_LT(took, 20s);
    EXPECT_EQ(s.printed.rfind("Error executing query for rows1: ", 0), 0u) << s.printed;
    EXPECT_NE(s.printed.find("\nError executing query for rows2: "), std::string::npos)
        << s.printed;
  }
  ensureServer(kMariadbd);
  ASSERT_TRUE(setupError_.empty()) << setupError_;
}

// One MySQL protocol packet: three bytes of length, the sequence number, the payload.
std::string Packet(uint8_t seq, const std::string& payload) {
  const size_t n = payload.size();
  std::string p = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                   static_cast<char>((n >> 16) & 0xff), static_cast<char>(seq)};
  return p + payload;
}

std::string Le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// A stand-in on 127.0.0.1:3306 for one connection: it greets the client asking for the password in
// clear (mysql_clear_password), asks for it once more by an authentication switch, refuses the
// login and keeps every byte the client sent. Every wait is bounded.
class ClearTextServer {
 public:
  ClearTextServer() {
    if (listener_.ok()) thread_ = std::thread([this] { serve(); });
  }
  ~ClearTextServer() {
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_.ok(); }
  // What the client sent; waits for the conversation to end first.
  const std::string& Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  bool Accepted() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
  }

 private:
  void serve() {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1) return;
    testsupport::Fd conn(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return;
    accepted_ = true;
    constexpr char kClear[] = "mysql_clear_password";
    std::string greeting = "\x0a" + std::string("8.0.0-stand-in") + '\0';
    greeting += std::string("\x07\x00\x00\x00", 4) + "abcdefgh" + '\0';
    // Long password, long flag, 4.1 protocol, transactions, 4.1 authentication, plugin
    // authentication; character set utf8mb4; autocommit.
    const uint32_t caps = 0x1 | 0x4 | 0x200 | 0x2000 | 0x8000 | 0x80000;
    greeting += Le16(caps & 0xffff) + '\x2d' + Le16(0x0002) + Le16(caps >> 16);
    greeting += '\x15' + std::string(10, '\0') + "ijklmnopqrst" + '\0' + kClear + '\0';
    if (!send(conn.get(), Packet(0, greeting)) || !receive(conn.get())) return;
    std::string authSwitch = "\xfe" + std::string(kClear) + '\0';
    if (send(conn.get(), Packet(2, authSwitch))) receive(conn.get());
    send(conn.get(), Packet(4, "\xff" + Le16(1045) + "#28000Access denied"));
  }

  static bool send(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads one packet of the client's into received_; false on time-out or end of stream.
  bool receive(int fd) {
    std::string header;
    if (!readExactly(fd, 4, &header)) return false;
    const size_t n = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                     static_cast<uint8_t>(header[2]) << 16;
    return readExactly(fd, n, &received_);
  }

  static bool readExactly(int fd, size_t n, std::string* out) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (n > 0) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
      if (got <= 0) return false;
      out->append(buf, static_cast<size_t>(got));
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  testsupport::SilentListener listener_{"127.0.0.1", 3306};
  bool accepted_ = false;
  std::string received_;
  std::thread thread_;
};

TEST_F(MysqlCollector, AServerAskingForTheClearPasswordGetsNone) {
  stop();
  {
    ClearTextServer impostor;
    ASSERT_TRUE(impostor.ok());
    Sample s = collectWithGateOpen();
    ASSERT_TRUE(impostor.Accepted());
    EXPECT_EQ(impostor.Received().find(kPassword), std::string::npos)
        << "the password went out in clear";
    EXPECT_EQ(s.printed.rfind("Error executing query for rows1: ", 0), 0u) << s.printed;
    EXPECT_EQ(testsupport::Count(s.printed, "\n"), 2) << s.printed;
    ASSERT_NE(s.data.AppMysql, nullptr);
    EXPECT_TRUE(s.data.AppMysql->Cumulative.empty());
    EXPECT_TRUE(s.data.AppMysql->Version.empty());
  }
  ensureServer(kMariadbd);
  ASSERT_TRUE(setupError_.empty()) << setupError_;
}

TEST(AgentProgram, OpensTheMySQLClientOnlyWhenItNeedsIt) {
  // Not among the libraries the loader maps at start: the collector opens it when it connects.
  auto r = testsupport::Run({"readelf", "-d", testsupport::BinaryPath("sorvane-agent")}, 30s);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[libmariadb"), std::string::npos) << r.out;
}

}  // namespace
