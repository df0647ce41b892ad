/*
 * Gives tests their temporary directories, child processes, free ports, stdout capture and small
 * text, date and gzip helpers. A Process starts its child in the constructor with output sent to
 * files, so the output can be read while the child runs and after it ends. Its exit status is
 * learned in one place, Wait, which reaps the child once and keeps the result; Running, Stop and
 * the destructor all go through it. Run wraps a whole Process lifetime, and TrustingOnly uses Run
 * to prepare a command line for a later one.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

std::string FixturePath(const std::string& rel) {
  return std::string(SORVANE_SOURCE_DIR) + "/tests/fixtures/" + rel;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that came true during the final sleep, and makes a limit of
  // zero still test once.
  return done();
}

std::string BinaryPath(const std::string& name) {
  return std::string(SORVANE_BINARY_DIR) + "/" + name;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp.
  std::string tmpl =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/sorvane-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload taking an error code does not throw when removal fails, which would end the
  // program if it left a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Process::Process(const Options& options) {
  // Going through a map gives each variable one entry, with options.env overriding what the test
  // itself inherited.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv hold pointers into envStrings and args, so both vectors must be complete before
  // the pointers are taken and stay unchanged until the spawn.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, options.stdinFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_.path() + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_.path() + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added. The files above are therefore opened before the
  // directory changes, and a relative stdinFile is resolved against the test's own directory, not
  // options.cwd.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a stray grandchild cannot outlive the test unnoticed.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  // A reaped pid may already belong to another process, so the signal goes only to a child not yet
  // waited for.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

// Polls without blocking and returns -1 if the child still runs at the limit. An exit code is
// returned as it is, and a death by signal as 128 plus its number: exit 3 gives 3, SIGKILL gives
// 128 + 9 = 137.
int Process::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The kernel hands out an exit status once, so later calls must answer from status_.
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A zero limit still makes one waitpid call, so asking whether the child runs also reaps it if it
// has ended.
bool Process::Running() { return Wait(std::chrono::milliseconds(0)) == -1; }

int Process::Stop(std::chrono::milliseconds grace) {
  if (reaped_) return status_;
  ::kill(pid_, SIGTERM);
  // A child that ends within the grace keeps its own status; otherwise it is killed, and up to 5
  // more seconds are allowed for reaping it.
  int st = Wait(grace);
  if (st != -1) return st;
  ::kill(pid_, SIGKILL);
  return Wait(std::chrono::seconds(5));
}

std::string Process::Stdout() const { return ReadFile(dir_.path() + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_.path() + "/stderr"); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole file is read again each time, so text that the child wrote in several pieces is
    // still found.
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Stdout().find(text) != std::string::npos;
}

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
              const std::map<std::string, std::string>& env) {
  Process p({argv, env, "", "/dev/null"});
  RunResult r;
  r.status = p.Wait(limit);
  // On a timeout the status comes from Stop, typically 128 + 15 = 143 for a program that SIGTERM
  // ends.
  if (r.status == -1) r.status = p.Stop(std::chrono::seconds(1));
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

std::vector<std::string> TrustingOnly(const TempDir& dir, const std::string& caPem,
                                      const std::vector<std::string>& argv) {
  // A directory per call: a program started earlier may still read the one mounted for it.
  std::string store = dir.path() + "/certs-XXXXXX";
  if (::mkdtemp(store.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  RunResult hash =
      Run({"openssl", "x509", "-hash", "-noout", "-in", caPem}, std::chrono::seconds(30));
  std::vector<std::string> lines = SplitLines(hash.out);
  if (hash.status != 0 || lines.empty() || lines[0].empty()) {
    throw std::runtime_error("openssl x509 -hash " + caPem + ": " + hash.err);
  }
  std::filesystem::copy_file(caPem, store + "/ca.pem");
  // OpenSSL finds a CA in a directory by its subject hash with the suffix .0. The link target is
  // relative, so it still resolves once the directory is mounted at /etc/ssl/certs.
  std::filesystem::create_symlink("ca.pem", store + "/" + lines[0] + ".0");
  // After sh -c the first argument, store, becomes $0 and the rest of argv becomes $@. Private
  // propagation keeps the mount inside the new namespace, so the host's certificates stay as they
  // are. The exec replaces the shell, so signals sent to the started pid reach the program itself.
  std::vector<std::string> wrapped = {"unshare",
                                      "-m",
                                      "--propagation",
                                      "private",
                                      "sh",
                                      "-c",
                                      "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
                                      store};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back its choice.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t Fd::inode() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? st.st_ino : 0;
}

StdoutCapture::StdoutCapture() {
  // Text buffered before the capture must go to the real stdout, not into the pipe.
  std::fflush(stdout);
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(fds_[1], STDOUT_FILENO);
}

std::string StdoutCapture::Finish() {
  // saved_ is -1 once finished, so a second call returns the same text without touching the
  // descriptors.
  if (saved_ < 0) return text_;
  // Pushes out text still buffered by stdio while descriptor 1 is the pipe; after the switch it
  // would miss the capture.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
  ::close(fds_[1]);
  // The read loop ends only when no write end is open, which is why stdout was restored and
  // fds_[1] closed first.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  ::close(fds_[0]);
  return text_;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, but inner ones are kept: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> AgentLines(const std::string& out) {
  std::vector<std::string> kept;
  for (const std::string& l : SplitLines(out)) {
    if (l.starts_with("Cannot get http response data: GET ")) continue;
    kept.push_back(l);
  }
  return kept;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so replacing "a" with "aa" ends. from must not be
  // empty, because an empty string matches at every position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int64_t ParseHttpDate(const std::string& text) {
  // The fixed form has 29 characters: "Thu, 01 Jan 1970 00:01:00 GMT" gives 60.
  if (text.size() != 29) return -1;
  tm parsed{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
  if (end != text.c_str() + text.size()) return -1;
  // timegm overwrites tm_wday, so the weekday from the text is saved first. It is then compared
  // with the one computed from the date, so "Fri, 01 Jan 1970 00:01:00 GMT" gives -1.
  int wday = parsed.tm_wday;
  time_t t = ::timegm(&parsed);
  tm check{};
  if (::gmtime_r(&t, &check) == nullptr || check.tm_wday != wday) return -1;
  return t;
}

std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  // 15 is zlib's largest window, and adding 16 makes it accept only the gzip format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress. Truncated or damaged input ends the loop with
  // another code and gives an empty string, not the part decoded so far. Decoding stops at the end
  // of the first gzip member.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace testsupport
