// No secret of the configuration ever reaches the agent's standard output or standard error: not
// the upload password, not a password in a status-page location, not the MySQL or PostgreSQL
// password, and not an Authorization header built from any of them. Each scenario runs the real
// agent in private network and process namespaces, so the servers it meets (or does not meet) on
// 127.0.0.1 and the programs it sees running are the scenario's own and nobody else's.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::BinaryPath;
using testsupport::Count;
using testsupport::Process;
using testsupport::SplitLines;
using testsupport::TempDir;

// The user names are not secrets here: Secrets() looks for them only when encoded together with a
// password, so the agent may print them.
const std::string kUploadUser = "upload-user";
const std::string kUploadPassword = "UpZ4ifZigmzh7f1f3t";
const std::string kStatusUser = "status-user";
const std::string kNginxPassword = "NgxStatusSecret41b2";
const std::string kApachePassword = "ApcStatusSecret92d0";
// URL delimiters inside a password: the user part must still be cut off whole.
const std::string kOddPassword = "Odd/Pass#wo?rd:S3cret";
const std::string kMysqlPassword = "MyNsIutcskP4j8b4";
const std::string kPgsqlPassword = "PgWxGzaftk1c6z6d";

// Ports inside the scenario's own network namespace, where nothing else listens.
constexpr int kUploadPort = 8080;
// A receiver listens here only in scenarios that set statusReceiver.
constexpr int kStatusPort = 8081;

// Standard Base64 with padding, as HTTP basic authentication uses it. Fewer than 6 bits wait in
// acc between characters; older bits shift out at the top, which is harmless because each digit is
// masked with 63. For "M" (77) the loop emits 77 >> 2 = 19, 'T', and keeps 2 bits; the tail emits
// (77 << 4) & 63 = 16, 'Q', and padding makes it "TQ==".
std::string Base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Without the cast a byte above 127 could be sign-extended and overwrite the bits already
    // collected in acc.
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The 2 or 4 bits left over are filled up with zeros on the right to make a last digit.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Every form in which a secret could show: the passwords themselves and the header values the
// agent builds from them.
std::vector<std::string> Secrets() {
  // The two pieces of kOddPassword catch a URL cut at '#' or '?' instead of at the '@', which
  // would leave only part of the password in a message. The header name is listed in both
  // spellings, so a printed header line fails even if its value is hidden.
  std::vector<std::string> s = {kUploadPassword, kNginxPassword, kApachePassword, kMysqlPassword,
                                kPgsqlPassword,  kOddPassword,   "Odd/Pass",      "rd:S3cret",
                                "Authorization", "authorization"};
  // User and password are encoded as one string because the digits depend on each byte's position:
  // the encoding of a password alone need not occur in the header value. The database passwords
  // are left out, as no basic header is built from them here.
  for (const auto& [user, password] :
       std::vector<std::pair<std::string, std::string>>{{kUploadUser, kUploadPassword},
                                                        {kStatusUser, kNginxPassword},
                                                        {kStatusUser, kApachePassword},
                                                        {kStatusUser, kOddPassword}}) {
    s.push_back(Base64(user + ":" + password));
  }
  return s;
}

// Makes one sh word of any text. Only a single quote is special between single quotes, so each one
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The table in the test fills this by position, so the order of the fields matters: two
// neighbouring bools swapped would still compile.
struct Scenario {
  std::string name;
  std::string config;                   // lines beside node_id
  std::string serverCredentials;        // user:password the upload receiver demands; empty: none
  std::vector<std::string> programs;    // names of programs that run beside the agent
  bool statusReceiver = false;          // a second receiver on kStatusPort, for status pages
  bool receiverOnPostgresPort = false;  // a server of another protocol where PostgreSQL should be
  // Each entry must begin some line of standard output; the order of the lines is not checked.
  std::vector<std::string> printed;     // lines (or their beginnings) the agent must print
  std::vector<std::string> sections;    // sections the stored sample must hold
  // Also decides how the run ends: by the agent's own exit when true, or by the test stopping it
  // when false.
  bool accepted = true;                 // the upload is taken and the agent told to quit
};

TEST(Secrets, NeverOnStandardOutputOrStandardError) {
  const std::string uploadAuth =
      "auth_username " + kUploadUser + "\nauth_password " + kUploadPassword + "\n";
  // The expected messages show the status URLs without their user part, so they check that the
  // location is still named while its password is gone. Nothing listens on port 1, so that request
  // fails to connect; 99999 is above the highest port, 65535, and "[::1" lacks its closing
  // bracket, so those two locations fail as URLs.
  const Scenario scenarios[] = {
      {"upload with basic authentication, accepted",
       uploadAuth,
       kUploadUser + ":" + kUploadPassword,
       {},
       false,
       false,
       {"Sent data to http://127.0.0.1:8080", "Server told us to quit"},
       {},
       true},
      {"upload with basic authentication, refused with 401",
       uploadAuth,
       kUploadUser + ":another-password",
       {},
       false,
       false,
       {"Status code: 401, 401 Unauthorized", "Error sending data: status code: 401"},
       {},
       false},
      {"status pages with a user part: one unreachable, one answering 405",
       uploadAuth + "nginx_location http://" + kStatusUser + ":" + kNginxPassword +
           "@127.0.0.1:1/nginx_status\napache_location http://" + kStatusUser + ":" +
           kApachePassword + "@127.0.0.1:" + std::to_string(kStatusPort) + "/server-status?auto\n",
       kUploadUser + ":" + kUploadPassword,
       {"nginx", "apache2"},
       true,
       false,
       {"Cannot get http response data: GET http://127.0.0.1:1/nginx_status: ",
        "Strange looking apache response"},
       {"app_nginx", "app_apache"},
       true},
      {"status page locations with a user part that do not parse",
       uploadAuth + "nginx_location http://" + kStatusUser + ":" + kNginxPassword +
           "@127.0.0.1:99999/nginx_status\napache_location http://" + kStatusUser + ":" +
           kApachePassword + "@[::1/server-status?auto\n",
       kUploadUser + ":" + kUploadPassword,
       {"nginx", "httpd"},
       false,
       false,
       {"Cannot get http response data: GET http://127.0.0.1:99999/nginx_status: ",
        "Cannot get http response data: GET http://[::1/server-status?auto: "},
       {"app_nginx", "app_apache"},
       true},
      {"a status page password with URL delimiters in it",
       uploadAuth + "nginx_location http://" + kStatusUser + ":" + kOddPassword +
           "@127.0.0.1:1/nginx_status\napache_location http://" + kStatusUser + ":" + kOddPassword +
           "@127.0.0.1:" + std::to_string(kStatusPort) + "/server-status?auto\n",
       kUploadUser + ":" + kUploadPassword,
       {"nginx", "apache2"},
       true,
       false,
       {"Cannot get http response data: GET http://127.0.0.1:1/nginx_status: "},
       {"app_nginx", "app_apache"},
       true},
      {"MySQL password with no server listening",
       uploadAuth + "mysql_enabled yes\nmysql_username monitor\nmysql_password " + kMysqlPassword +
           "\n",
       kUploadUser + ":" + kUploadPassword,
       {"mariadbd"},
       false,
       false,
       {"Error executing query for rows1: ", "Error executing query for rows2: "},
       {"app_mysql"},
       true},
      {"PostgreSQL password with no server listening",
       uploadAuth + "pgsql_enabled yes\npgsql_username monitor\npgsql_password " + kPgsqlPassword +
           "\n",
       kUploadUser + ":" + kUploadPassword,
       {"postgres"},
       false,
       false,
       {"Sent data to http://127.0.0.1:8080"},
       {"app_pgsql"},
       true},
      {"PostgreSQL password with an HTTP server on its port",
       uploadAuth + "pgsql_enabled yes\npgsql_username monitor\npgsql_password " + kPgsqlPassword +
           "\n",
       kUploadUser + ":" + kUploadPassword,
       {"postgres"},
       false,
       true,
       {"Sent data to http://127.0.0.1:8080"},
       {"app_pgsql"},
       true},
  };
  const std::vector<std::string> secrets = Secrets();

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const std::string d = dir.path();
    std::string conf = dir.Write("sorvane.conf", "node_id secret-node\n" + s.config);

    std::string script =
        "unset PGHOST PGHOSTADDR PGPORT PGUSER PGPASSWORD PGPASSFILE PGSERVICE PGSSLMODE\n"
        "ip link set lo up || exit 97\n";
    // A copy of sleep under the wanted name stands in for the real server in the process table.
    // copy_file throws if the target exists, so a scenario must not list a name twice.
    for (const std::string& name : s.programs) {
      std::filesystem::create_directories(d + "/bin");
      std::filesystem::copy_file("/bin/sleep", d + "/bin/" + name);
      script += Quote(d + "/bin/" + name) + " 30 &\n";
    }
    struct Listener {
      int port;
      std::vector<std::string> args;
    };
    std::vector<Listener> listeners;
    std::vector<std::string> upload = {"--store", d + "/store.jsonl", "--requests",
                                       d + "/requests.jsonl"};
    // After one upload the receiver tells the agent to quit, which lets an accepted scenario end
    // by itself.
    if (s.accepted) upload.insert(upload.end(), {"--die-after", "1"});
    if (!s.serverCredentials.empty()) {
      upload.insert(upload.end(), {"--auth-file", dir.Write("auth", s.serverCredentials + "\n")});
    }
    listeners.push_back({kUploadPort, upload});
    if (s.statusReceiver) listeners.push_back({kStatusPort, {}});
    // 5432 is PostgreSQL's default port, and the scenario's configuration names no other.
    if (s.receiverOnPostgresPort) listeners.push_back({5432, {}});
    for (const Listener& l : listeners) {
      std::string out = fmt::format("{}/receiver-{}.out", d, l.port);
      script += Quote(BinaryPath("sorvane-receiver")) +
                fmt::format(" --listen 127.0.0.1 --port {} --lifetime 30", l.port);
      for (const auto& a : l.args) script += " " + Quote(a);
      // The receivers write to files of their own, as anything they printed would otherwise mix
      // with the agent's output that is checked below.
      script += " >" + Quote(out) + " 2>&1 &\n";
      // The agent must not start before the receivers listen. The loop gives up after about 10
      // seconds, 100 waits of 0.1 s, with a status of its own.
      script += "n=0; until grep -qs 'listening on' " + Quote(out) +
                "; do n=$((n+1)); [ $n -gt 100 ] && exit 98; sleep 0.1; done\n";
    }
    // With exec the agent takes the shell's place, so its exit status is the one the test sees. It
    // also keeps the shell's place as process 1 of the namespace, so the kernel ends the receivers
    // and sleepers when it exits.
    script += "exec " + Quote(BinaryPath("sorvane-agent")) + " -f " + Quote(conf) + " -i -s " +
              fmt::format("127.0.0.1:{}", kUploadPort) + " -d 1\n";

    // -f makes the shell the first process in the new process namespace, and --mount-proc gives it
    // a matching /proc; without that the agent would read the host's process table.
    Process p({{"unshare", "-n", "-p", "-f", "--kill-child", "--mount-proc", "sh",
                dir.Write("run.sh", script)},
               {},
               "",
               "/dev/null"});
    // An accepted run is over when the agent exits. A refused agent is never told to quit, so the
    // loop waits until it has announced its sleep twice, which shows that it carries on after the
    // 401.
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (p.Running() && std::chrono::steady_clock::now() < deadline &&
           (s.accepted || Count(p.Stdout(), "Sleeping for 1 seconds") < 2)) {
      std::this_thread::sleep_for(20ms);
    }
    // The status is checked only for accepted scenarios; a refused agent is normally still running
    // here and has to be stopped.
    int status = p.Running() ? p.Stop(2s) : p.Wait(0ms);
    std::string out = p.Stdout();
    std::string err = p.Stderr();
    if (s.accepted) {
      EXPECT_EQ(status, 0) << out << err;
    } else {
      EXPECT_GE(Count(out, "Sleeping for 1 seconds"), 2) << out << err;
    }
    EXPECT_EQ(err, "");

    // The scenario really went where the secret is used.
    std::vector<std::string> lines = SplitLines(out);
    for (const std::string& want : s.printed) {
      bool found = false;
      for (const auto& l : lines) found = found || l.starts_with(want);
      EXPECT_TRUE(found) << "no line starting with: " << want << "\nagent printed:\n" << out;
    }
    std::vector<std::string> stored = SplitLines(testsupport::ReadFile(d + "/store.jsonl"));
    // A refused upload must leave nothing in the store, while an accepted one leaves exactly the
    // single sample sent before the agent quit.
    EXPECT_EQ(stored.size(), s.accepted ? 1u : 0u);
    if (!stored.empty()) {
      json payload = json::parse(stored[0])["payload"];
      for (const std::string& section : s.sections) {
        EXPECT_TRUE(payload.contains(section) && !payload[section].is_null()) << section;
      }
    }
    std::vector<std::string> requests = SplitLines(testsupport::ReadFile(d + "/requests.jsonl"));
    // An ASSERT because requests[0] is read next; a failure here also ends the remaining
    // scenarios. The log must have an entry even for a refused upload, and "basic" shows that the
    // agent did send credentials.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(json::parse(requests[0])["authorization"], "basic");

    for (const std::string& secret : secrets) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " on standard output:\n" << out;
      EXPECT_EQ(err.find(secret), std::string::npos) << secret << " on standard error:\n" << err;
    }
  }
}

}  // namespace
