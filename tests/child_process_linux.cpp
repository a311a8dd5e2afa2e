// The child-process runner on Linux: posix_spawn with pipes, poll.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace trawld::testutil {

namespace {

std::vector<std::string> mergedEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& add : env) {
      const size_t eq = add.find('=');
      if (entry.compare(0, eq + 1, add, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// The state of one child; its methods are those of Child.
struct Child::Impl {
  Impl(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Impl();
  void Signal(int sig) const;
  bool Exited() const;
  bool Write(const std::string& data);
  bool ReadLine(std::string* line, int timeoutMs);
  ProcessResult Finish(const std::string& input, int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_;  // read from standard output, not yet returned
  std::string errText_;
};

Child::Impl::Impl(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> envStrings = mergedEnv(env);
  std::vector<char*> envp = pointers(envStrings);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) {
    pid_ = -1;
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + strerror(rc));
  }
}

Child::Impl::~Impl() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::Impl::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

bool Child::Impl::Exited() const {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

bool Child::Impl::Write(const std::string& data) {
  if (in_ < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Child::Impl::ReadLine(std::string* line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (const size_t nl = outBuf_.find('\n'); nl != std::string::npos) {
      line->assign(outBuf_, 0, nl);
      outBuf_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[k].fd, buf, sizeof(buf));
      if (n > 0) {
        (k == 0 ? outBuf_ : errText_).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(k == 0 ? out_ : err_);
      }
    }
  }
}

ProcessResult Child::Impl::Finish(const std::string& input, int timeoutMs) {
  // Feed stdin and drain both outputs together so no pipe fills up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  ProcessResult result;
  result.out = std::move(outBuf_);
  result.err = std::move(errText_);
  size_t written = 0;
  if (in_ >= 0) fcntl(in_, F_SETFL, O_NONBLOCK);
  if (input.empty()) closeFd(in_);
  while (out_ >= 0 || err_ >= 0 || in_ >= 0) {
    int waitMs = -1;
    if (timeoutMs >= 0 && !result.timedOut) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Its outputs close as it dies.
        kill(pid_, SIGKILL);
        result.timedOut = true;
        closeFd(in_);
        continue;
      }
      waitMs = static_cast<int>(left.count());
    }
    struct pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
    if (poll(fds, 3, waitMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[k].fd, buf, sizeof(buf));
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(k == 0 ? out_ : err_);
      }
    }
    if (in_ >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in_, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(in_);
    }
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : impl_(std::make_unique<Impl>(argv, env)) {}
Child::~Child() = default;
int64_t Child::pid() const { return impl_->pid_; }
bool Child::Signal(int sig) const {
  if (impl_->pid_ <= 0) return false;
  impl_->Signal(sig);
  return true;
}
void Child::Kill() const { impl_->Signal(SIGKILL); }
bool Child::Exited() const { return impl_->Exited(); }
bool Child::Write(const std::string& data) { return impl_->Write(data); }
void Child::CloseInput() { closeFd(impl_->in_); }
void Child::CloseOutput() { closeFd(impl_->out_); }
bool Child::ReadLine(std::string* line, int timeoutMs) { return impl_->ReadLine(line, timeoutMs); }
std::string Child::Err() const { return impl_->errText_; }
ProcessResult Child::Finish(const std::string& input, int timeoutMs) { return impl_->Finish(input, timeoutMs); }

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env, int timeoutMs) {
  Child child(argv, env);
  return child.Finish(input, timeoutMs);
}

}  // namespace trawld::testutil
