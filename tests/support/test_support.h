#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the tests: fixture paths, temporary directories, and child processes that are
// always bounded in time and ended by their PID.
namespace testsupport {

// SORVANE_SOURCE_DIR/tests/fixtures/`rel`.
std::string FixturePath(const std::string& rel);
// The build directory, where the programs are.
std::string BinaryPath(const std::string& name);

// The wall clock in whole seconds since the epoch, as agents stamp their samples.
int64_t NowSeconds();

// Polls `done` until it holds or `limit` passes; whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/`rel` (creating parent directories) and returns the full path.
  std::string Write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// A child process with standard output and standard error captured into files.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::string cwd;
    std::string stdinFile = "/dev/null";
  };
  explicit Process(const Options& options);
  ~Process();  // kills the child (SIGKILL) if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits at most `limit`; returns the exit status, 128+signal when killed by a signal, or -1 on
  // time-out (the child then keeps running).
  int Wait(std::chrono::milliseconds limit);
  bool Running();
  // SIGTERM, then SIGKILL after `grace`; returns the exit status as Wait does.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains `text` or `limit` passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  TempDir dir_;
};

// Runs a command to completion (at most `limit`) and returns its exit status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
              const std::map<std::string, std::string>& env = {});

// `argv` run in a private mount namespace whose system certificate store /etc/ssl/certs is a fresh
// directory under `dir` holding only the CA certificate `caPem`, found by its subject hash: there
// the program trusts that CA and no other. Both unshare and the shell exec, so the PID started is
// the program's own. Mounting takes root.
std::vector<std::string> TrustingOnly(const TempDir& dir, const std::string& caPem,
                                      const std::vector<std::string>& argv);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A descriptor of the test (a socket, say), closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The inode of what it refers to; 0 when that cannot be told.
  uint64_t inode() const;

 private:
  int fd_;
};

// Everything written to file descriptor 1 between construction and Finish(), through a pipe.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture() { Finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string Finish();

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// The lines of `text`, without their line feeds (no final empty line).
std::vector<std::string> SplitLines(const std::string& text);
// The agent's own lines of its output. The web-server collectors point at a closed loopback port
// in the agent tests, and their failure lines (requests by GET) appear only when such a server
// happens to run on the host, so they are left out.
std::vector<std::string> AgentLines(const std::string& out);
// `s` with every `from` replaced by `to`.
std::string Replace(std::string s, const std::string& from, const std::string& to);
// How many times `what` occurs in `text`, overlaps included.
int Count(const std::string& text, const std::string& what);
// Seconds since the epoch of an HTTP date in the one form senders must use (IMF-fixdate, "Sun, 06
// Nov 1994 08:49:37 GMT", the day of the week right); -1 when `text` is anything else.
int64_t ParseHttpDate(const std::string& text);
// The text of one gzip member (as an upload's body); empty when `gz` is not a whole member.
std::string Gunzip(std::string_view gz);

}  // namespace testsupport
