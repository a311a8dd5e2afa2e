// Runs the program under test as a child process with pipes on its standard
// input, output and error. For tests. One implementation per system:
// child_process_linux.cpp (posix_spawn, poll) and child_process_windows.cpp
// (CreateProcessW, a reader thread per output pipe). Not named process.h:
// that name belongs to the Windows C runtime, whose pthread.h includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trawld::testutil {

// The exit code of a child that Child::Kill (or a timeout) ended: 128 plus
// the number of SIGKILL, as a shell reports it on Linux; on Windows the
// code the child is terminated with.
inline constexpr int kKilledExitCode = 128 + 9;

struct ProcessResult {
  int exitCode = -1;  // the exit status, or 128 + signal number
  bool timedOut = false;  // killed because it outran its time limit
  std::string out;
  std::string err;
};

// A running child. argv[0] is the program path; `env` entries
// ("NAME=value") are added to, or replace, the test's own environment.
// Construction throws std::runtime_error when the program cannot be
// started. A child still running when the object goes away is killed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's process id.
  int64_t pid() const;
  // Sends a POSIX signal; false when it could not be sent. Windows has no
  // signals to send to another process, so there it always fails: tests
  // that need SIGINT or SIGTERM are skipped on Windows.
  bool Signal(int sig) const;
  // Ends the child at once (SIGKILL; TerminateProcess on Windows).
  void Kill() const;
  // Whether the child has ended (without reaping it).
  bool Exited() const;
  // Writes to the child's standard input (all of it, blocking).
  bool Write(const std::string& data);
  void CloseInput();
#if !defined(_WIN32)
  // Closes the read end of the child's standard output, as a host that
  // stops reading does: the child's next write fails (and raises SIGPIPE).
  void CloseOutput();
#endif
  // The next line of standard output without its line feed; false when
  // none arrived within `timeoutMs` or the output ended. Standard error is
  // collected meanwhile (see Err).
  bool ReadLine(std::string* line, int timeoutMs = 10000);
  // What the child wrote to standard error so far.
  std::string Err() const;
  // Feeds `input`, closes standard input, collects both outputs until they
  // close and waits for the exit. Output already taken by ReadLine is not
  // repeated. With `timeoutMs` of 0 or more, a child still running after
  // that long is killed (see Kill) and the result says it timed out: a test
  // of something that must not hang fails instead of hanging.
  ProcessResult Finish(const std::string& input = "", int timeoutMs = -1);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a program to completion with the given standard input; see Finish
// for `timeoutMs`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {}, int timeoutMs = -1);

}  // namespace trawld::testutil
