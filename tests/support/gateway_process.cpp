/*
 * Runs a gateway binary as a child process and talks to it over HTTP. Start() learns the scheme
 * and port from the child's own output, and the URL, connection and metrics helpers build on those
 * two values. Kill() and Term() move the ended run's output into the saved log and drop the
 * process, after which Start() may be called again. The free functions supply credentials,
 * one-shot curl requests, uploads through the agent's own client and short-lived certificates.
 */
#include "tests/support/gateway_process.h"

#include <crypt.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "agent/http_client.h"
#include "common/base64.h"
#include "common/util_config.h"

namespace testsupport {

using namespace std::chrono_literals;

GatewayProcess::GatewayProcess(std::vector<std::string> args, bool start) : args_(std::move(args)) {
  // Remembered so that Start() does not add a second --listen to the caller's own.
  listenGiven_ = std::find(args_.begin(), args_.end(), "--listen") != args_.end();
  if (start) Start();
}

GatewayProcess::~GatewayProcess() {
  if (process_) Kill();
}

bool GatewayProcess::Start(std::chrono::milliseconds limit) {
  // On the first start port_ is still 0, which asks the system for a free port; the number is read
  // back from the output below.
  std::vector<std::string> argv = {BinaryPath("sorvane-gateway")};
  // Once it has listened, a restart takes the same port, so that what points at it still does.
  if (!listenGiven_) argv.insert(argv.end(), {"--listen", "127.0.0.1:" + std::to_string(port_)});
  argv.insert(argv.end(), args_.begin(), args_.end());
  process_ = std::make_unique<Process>(Process::Options{argv, {}, "", "/dev/null"});
  // On failure process_ stays set, so Log() still shows what it wrote, and Kill() or the
  // destructor ends it.
  if (!process_->WaitForOutput(" as gateway ", limit)) return false;
  std::smatch m;
  const std::string out = process_->Stdout();
  // The space after the digits ensures that the port was written out in full before it is used.
  if (!std::regex_search(out, m, std::regex("listening on (https?)://127\\.0\\.0\\.1:(\\d+) "))) {
    return false;
  }
  tls_ = m[1] == "https";
  port_ = std::stoi(m[2]);
  return true;
}

void GatewayProcess::Kill() {
  if (!process_) return;
  ::kill(process_->pid(), SIGKILL);
  process_->Wait(10s);
  // Must come before the reset, which drops the object that the output is read from.
  log_ += process_->Stdout();
  process_.reset();
}

int GatewayProcess::Term(std::chrono::milliseconds limit) {
  // The same -1 as for a run that outlived its limit, so a caller cannot tell the two apart by the
  // status.
  if (!process_) return -1;
  ::kill(process_->pid(), SIGTERM);
  const int status = process_->Wait(limit);
  if (status < 0) process_->Stop(1s);
  log_ += process_->Stdout();
  process_.reset();
  return status;
}

void GatewayProcess::Reload() {
  ASSERT_TRUE(process_);
  // Counted before the signal, because the output also holds earlier reloads: with two already
  // there, the loop waits for a third. Counting afterwards could include the new one and wait in
  // vain.
  const int before = Count(process_->Stdout(), "reloaded");
  ASSERT_EQ(::kill(process_->pid(), SIGHUP), 0);
  // 200 rounds of 50 ms, so about ten seconds at most.
  for (int i = 0; i < 200 && Count(process_->Stdout(), "reloaded") == before; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(Count(process_->Stdout(), "reloaded"), before) << process_->Stdout();
}

std::string GatewayProcess::Url(const std::string& path, const std::string& host) const {
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::unique_ptr<Fd> GatewayProcess::Connect() const {
  auto fd = std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  return fd;
}

std::string GatewayProcess::Log() const {
  return log_ + (process_ ? process_->Stdout() + process_->Stderr() : "");
}

std::string GatewayProcess::Metrics() const {
  HttpReply r = HttpCall({.url = Url("/metrics")});
  return r.status == 200 ? r.body : "";
}

double GatewayProcess::Metric(const std::string& series) const {
  for (const std::string& line : SplitLines(Metrics())) {
    // The space keeps a longer name from matching: "jobs" takes "jobs 2" but not "jobs_total 9".
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

double GatewayProcess::Sum(const std::string& family) const {
  double sum = 0;
  for (const std::string& line : SplitLines(Metrics())) {
    if (!line.starts_with(family) || line.size() <= family.size()) continue;
    const char next = line[family.size()];
    // A family's name ends at a space or at its labels. For "jobs", the lines jobs 2 and
    // jobs{kind="a"} 3 add up to 5, while jobs_total 9 is left out.
    if (next != ' ' && next != '{') continue;
    // The value is taken after the last space, since label values may contain spaces themselves.
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  // An absent family gives 0, unlike Metric(), which reports -1.
  return sum;
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Basic " + common::Base64Encode(user + ":" + password);
}

std::string HashPassword(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt itself, so hashing one password
  // twice gives two different strings.
  crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting);
  auto data = std::make_unique<crypt_data>();
  // crypt_r() returns a pointer into `data`; the conversion to std::string copies it before `data`
  // is freed.
  return crypt_r(password.c_str(), setting, data.get());
}

namespace {

// Serves both the headers and the body. curl takes a return value other than the number of bytes
// offered as an error and aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpReply HttpCall(const HttpAsk& ask) {
  HttpReply r;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_slist* headers = nullptr;
  if (!ask.authorization.empty()) {
    headers = curl_slist_append(headers, ("Authorization: " + ask.authorization).c_str());
  }
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Content-Encoding: gzip");
  curl_easy_setopt(curl, CURLOPT_URL, ask.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, ask.method.c_str());
  if (ask.method == "POST") {
    // curl keeps the pointer without copying, so the body must outlive the transfer. The size is
    // given explicitly because gzip data may contain zero bytes, where a string length would stop.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ask.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ask.body.size()));
  }
  // Changing the method's name alone would leave curl waiting for the body that a HEAD answer
  // announces but does not carry.
  if (ask.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // The "host!" prefix makes curl read the value as an address or host name, not as a network
  // interface.
  if (!ask.from.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + ask.from).c_str());
  if (!ask.cacert.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ask.cacert.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(ask.limit.count()));
  // Keeps curl from using signals for its timeouts, which matters when several threads make calls.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  // Includes the connection and, for https, the handshake, as the handle is new for this call.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  // Read even after an error: an answer cut off in its body leaves both a status and an error
  // text.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // curl does not copy the list, so it is freed after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

agent::SendResult UploadAsAgent(const std::string& url, const std::string& node,
                                const common::Data& data,
                                std::optional<agent::UploadIdentity> identity) {
  common::Config config;
  // The node's name is passed as configuration text, so no file has to be written.
  config.readConfigFileImpl("node_id " + node + "\n");
  agent::HttpClient client(5s);
  return agent::sendDataToServer(client, url, config, data, identity);
}

// Works in three steps that build on each other's files: a self-signed CA, then a key and signing
// request for the server, then the CA's signature on that request. The CA's key and the request
// stay in `dir` too.
void MakeServerCertificate(const TempDir& dir, const std::string& name) {
  const std::string d = dir.path() + "/" + name;
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    RunResult r = Run(args, 30s);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", d + "-ca.key", "-out", d + "-ca.pem", "-days", "2", "-subj",
           "/CN=sorvane throwaway " + name, "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           d + ".key", "-out", d + ".csr", "-subj", "/CN=127.0.0.1"});
  // The address is listed as a subject alternative name of type IP, which is where clients look
  // when the host is numeric.
  std::string ext = dir.Write(name + ".cnf",
                              "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                              "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", d + ".csr", "-CA", d + "-ca.pem", "-CAkey", d + "-ca.key",
           "-CAcreateserial", "-out", d + ".pem", "-days", "2", "-extfile", ext});
}

}  // namespace testsupport
