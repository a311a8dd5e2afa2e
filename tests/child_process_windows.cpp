// The child-process runner on Windows: CreateProcessW with anonymous pipes
// on the child's standard handles, one thread per output pipe that collects
// what arrives, and TerminateProcess for kills and timeouts.
#include "child_process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace trawld::testutil {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds blanks or quotes (or is empty), backslashes doubled
// only where they precede a quote.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd.push_back(L'"');
  size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      cmd.append(2 * slashes + 1, L'\\');
    } else {
      cmd.append(slashes, L'\\');
    }
    slashes = 0;
    cmd.push_back(c);
  }
  cmd.append(2 * slashes, L'\\');
  cmd.push_back(L'"');
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) cmd.push_back(L' ');
    appendQuoted(cmd, wide(argv[i]));
  }
  return cmd;
}

// The name part of an environment entry, upper-cased: names are compared
// ignoring case. (Entries such as "=C:=C:\x" start with '='.)
std::wstring envName(const std::wstring& entry) {
  const size_t eq = entry.find(L'=', 1);
  std::wstring name = entry.substr(0, eq);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// The test's environment with `env` added or replacing entries of the same
// name, as a sorted UTF-16 environment block.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> added;
  for (const std::string& e : env) added.push_back(wide(e));
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring entry = p;
      const std::wstring name = envName(entry);
      if (std::none_of(added.begin(), added.end(), [&](const std::wstring& a) { return envName(a) == name; })) {
        entries.push_back(entry);
      }
    }
    FreeEnvironmentStringsW(block);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return envName(a) < envName(b); });
  std::wstring out;
  for (const std::wstring& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

void closeHandle(HANDLE& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

bool writeAll(HANDLE h, const char* p, size_t n) {
  while (n > 0) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
    if (!WriteFile(h, p, chunk, &done, nullptr)) return false;
    p += done;
    n -= done;
  }
  return true;
}

// Child ends of the pipes become inheritable only between their creation
// and the CreateProcessW that hands them over; one child at a time, so
// that no child inherits another's pipes.
std::mutex spawnMu;

}  // namespace

struct Child::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr;  // our end of the child's standard input

  std::mutex mu;
  std::condition_variable cv;
  std::string outBuf;  // read from standard output, not yet returned
  std::string errText;
  bool outEnded = false, errEnded = false;
  std::thread outReader, errReader;

  // Collects what arrives on `h` until the pipe ends, then closes it.
  void pump(HANDLE h, bool isOut) {
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      // A zero-byte read is a zero-byte write, not the end.
      if (!ReadFile(h, buf, sizeof(buf), &n, nullptr)) break;
      std::lock_guard<std::mutex> lock(mu);
      (isOut ? outBuf : errText).append(buf, n);
      cv.notify_all();
    }
    CloseHandle(h);
    std::lock_guard<std::mutex> lock(mu);
    (isOut ? outEnded : errEnded) = true;
    cv.notify_all();
  }

  void joinReaders() {
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
  }
};

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : impl_(std::make_unique<Impl>()) {
  if (argv.empty()) throw std::runtime_error("CreateProcess: no program");
  std::wstring cmd = commandLine(argv);
  std::wstring envBlock = environmentBlock(env);
  const std::wstring program = wide(argv[0]);

  std::lock_guard<std::mutex> lock(spawnMu);
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  HANDLE pipes[3][2] = {};  // [stdin, stdout, stderr][read, write]
  for (auto& p : pipes) {
    if (!CreatePipe(&p[0], &p[1], &sa, 1 << 16)) {
      const DWORD code = GetLastError();
      for (auto& q : pipes) {
        closeHandle(q[0]);
        closeHandle(q[1]);
      }
      throw std::runtime_error("CreatePipe: error " + std::to_string(code));
    }
  }
  // Our ends stay with us.
  SetHandleInformation(pipes[0][1], HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(pipes[1][0], HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(pipes[2][0], HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = pipes[0][0];
  si.hStdOutput = pipes[1][1];
  si.hStdError = pipes[2][1];
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, envBlock.data(), nullptr, &si, &pi);
  const DWORD code = GetLastError();
  closeHandle(pipes[0][0]);
  closeHandle(pipes[1][1]);
  closeHandle(pipes[2][1]);
  if (!ok) {
    closeHandle(pipes[0][1]);
    closeHandle(pipes[1][0]);
    closeHandle(pipes[2][0]);
    throw std::runtime_error("CreateProcess " + argv[0] + ": error " + std::to_string(code));
  }
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
  impl_->pid = pi.dwProcessId;
  impl_->in = pipes[0][1];
  Impl* impl = impl_.get();
  HANDLE out = pipes[1][0], err = pipes[2][0];
  impl_->outReader = std::thread([impl, out] { impl->pump(out, true); });
  impl_->errReader = std::thread([impl, err] { impl->pump(err, false); });
}

Child::~Child() {
  closeHandle(impl_->in);
  if (impl_->process != nullptr) {
    if (WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) Kill();
    WaitForSingleObject(impl_->process, INFINITE);
  }
  // The pipes end with the child.
  impl_->joinReaders();
  closeHandle(impl_->process);
}

int64_t Child::pid() const { return impl_->pid; }

bool Child::Signal(int) const { return false; }

void Child::Kill() const {
  if (impl_->process != nullptr) TerminateProcess(impl_->process, kKilledExitCode);
}

bool Child::Exited() const {
  return impl_->process == nullptr || WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0;
}

bool Child::Write(const std::string& data) {
  return impl_->in != nullptr && writeAll(impl_->in, data.data(), data.size());
}

void Child::CloseInput() { closeHandle(impl_->in); }

bool Child::ReadLine(std::string* line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait_until(lock, deadline,
                       [&] { return impl_->outBuf.find('\n') != std::string::npos || impl_->outEnded; });
  const size_t nl = impl_->outBuf.find('\n');
  if (nl == std::string::npos) return false;
  line->assign(impl_->outBuf, 0, nl);
  impl_->outBuf.erase(0, nl + 1);
  return true;
}

std::string Child::Err() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->errText;
}

ProcessResult Child::Finish(const std::string& input, int timeoutMs) {
  ProcessResult result;
  // Input goes from a thread of its own while both outputs drain, so no
  // pipe fills up; it ends when the child reads all of it or goes away.
  std::thread writer;
  HANDLE in = impl_->in;
  impl_->in = nullptr;
  if (in != nullptr) {
    if (input.empty()) {
      CloseHandle(in);
    } else {
      writer = std::thread([in, &input] {
        writeAll(in, input.data(), input.size());
        CloseHandle(in);
      });
    }
  }
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    const auto ended = [&] { return impl_->outEnded && impl_->errEnded; };
    if (timeoutMs >= 0 &&
        !impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended)) {
      // Its outputs close as it dies.
      Kill();
      result.timedOut = true;
    }
    impl_->cv.wait(lock, ended);
  }
  impl_->joinReaders();
  if (writer.joinable()) writer.join();
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  result.exitCode = static_cast<int>(code);
  std::lock_guard<std::mutex> lock(impl_->mu);
  result.out = std::move(impl_->outBuf);
  result.err = std::move(impl_->errText);
  impl_->outBuf.clear();
  impl_->errText.clear();
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env, int timeoutMs) {
  Child child(argv, env);
  return child.Finish(input, timeoutMs);
}

}  // namespace trawld::testutil
