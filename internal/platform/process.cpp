#include "internal/platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace velmoras::platform {

const Error ErrNotFound = Error::Sentinel("executable file not found in $PATH");

namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int release(int& fd) { return std::exchange(fd, -1); }

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns both ends of one pipe until they are handed on.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    closeFd(fds[0]);
    closeFd(fds[1]);
  }
};

// The environment of a child that runs as `as`: HOME, USER and LOGNAME name
// that user, everything else as given.
std::vector<std::string> environmentFor(const RunAs& as, std::vector<std::string> env) {
  const std::pair<std::string, std::string> names[] = {{"HOME=", as.home}, {"USER=", as.name}, {"LOGNAME=", as.name}};
  std::erase_if(env, [&](const std::string& e) {
    for (const auto& [prefix, value] : names) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  });
  for (const auto& [prefix, value] : names) env.push_back(prefix + value);
  return env;
}

// The groups that initgroups would give `as`, looked up before the fork: the
// child may call nothing that could take a lock another thread holds.
Result<std::vector<gid_t>> groupsOf(const RunAs& as) {
  int n = 32;
  std::vector<gid_t> groups;
  for (;;) {
    groups.resize(static_cast<size_t>(n));
    int want = n;
    if (::getgrouplist(as.name.c_str(), as.gid, groups.data(), &want) >= 0) {
      groups.resize(static_cast<size_t>(want));
      return groups;
    }
    if (want <= n) want = n * 2;
    if (want > 65536) return Fail("run as " + as.name + ": too many groups");
    n = want;
  }
}

std::string currentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

// What the child of startAs reports over its close-on-exec pipe when a step
// before exec fails; nothing arrives when the exec succeeded.
enum class Step : int { Session, Streams, Groups, Group, User, Dir, Exec };
struct ChildFailure {
  Step step;
  int err;
};

[[noreturn]] void childFail(int reportFd, Step step, int err) {
  const ChildFailure f{step, err};
  ssize_t ignored = ::write(reportFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Everything the child of startAs needs, prepared before the fork.
struct Prepared {
  const Stdio* modes;
  Pipe* pipes;
  const char* path;
  char** argv;
  char** envp;
  const gid_t* groups;
  size_t groupCount;
  uid_t uid;
  gid_t gid;
  const char* dir;   // asked for; nullptr: cwd, else home, else "/"
  const char* cwd;
  const char* home;
  int reportFd;
  int fdLimit;  // descriptors below it are made close-on-exec when close_range cannot
};

// The largest number of descriptors this process may have open.
int descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > INT_MAX) return 1 << 20;
  return static_cast<int>(rl.rlim_cur);
}

// Every descriptor from 3 up is closed by the exec: descriptors opened without
// close-on-exec, by us or by a library, must not reach the user's program.
void closeOnExecFrom3(int fdLimit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < fdLimit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void childRunAs(const Prepared& p) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  // A session of its own, without our controlling terminal: the user's code
  // could otherwise push input into root's shell through /dev/tty.
  if (::setsid() < 0) childFail(p.reportFd, Step::Session, errno);

  for (int fd = 0; fd < 3; ++fd) {
    switch (p.modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null: {
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n < 0) childFail(p.reportFd, Step::Streams, errno);
        if (n != fd) {
          if (::dup2(n, fd) < 0) childFail(p.reportFd, Step::Streams, errno);
          ::close(n);
        }
        break;
      }
      case Stdio::Pipe: {
        int end = p.pipes[fd].fds[fd == 0 ? 0 : 1];
        if (end == fd ? ::fcntl(fd, F_SETFD, 0) < 0 : ::dup2(end, fd) < 0) childFail(p.reportFd, Step::Streams, errno);
        break;
      }
      case Stdio::Stdout:
        if (fd == 2 && ::dup2(1, 2) < 0) childFail(p.reportFd, Step::Streams, errno);
        break;
    }
  }

  // Groups first: once the user is changed, they can no longer be.
  if (::setgroups(p.groupCount, p.groups) != 0) childFail(p.reportFd, Step::Groups, errno);
  if (::setgid(p.gid) != 0) childFail(p.reportFd, Step::Group, errno);
  if (::setuid(p.uid) != 0) childFail(p.reportFd, Step::User, errno);

  // Entered as the user, so the user's own rights decide.
  if (p.dir != nullptr) {
    if (::chdir(p.dir) != 0) childFail(p.reportFd, Step::Dir, errno);
  } else if (::chdir(p.cwd) != 0 && ::chdir(p.home) != 0 && ::chdir("/") != 0) {
    childFail(p.reportFd, Step::Dir, errno);
  }

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  closeOnExecFrom3(p.fdLimit);
  ::execve(p.path, p.argv, p.envp);
  childFail(p.reportFd, Step::Exec, errno);
}

// Starts `cmd` as cmd.runAs with fork and exec (posix_spawn cannot change the
// user). A failure before the exec comes back as the error, with nothing run.
Result<pid_t> startAs(const Command& cmd, const Stdio* modes, Pipe* pipes, char** argv, char** envp) {
  const RunAs& as = *cmd.runAs;
  auto groups = groupsOf(as);
  if (!groups) return Fail(groups.error());
  const std::string cwd = currentDir();

  Pipe report;
  if (::pipe2(report.fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));

  const Prepared p{modes,      pipes,  cmd.path.c_str(),
                   argv,       envp,   groups->data(),
                   groups->size(), as.uid, as.gid,
                   cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                   cwd.c_str(), as.home.c_str(), report.fds[1], descriptorLimit()};

  // Signals stay blocked across the fork, so that no handler of ours runs in
  // the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  const int forkErr = errno;
  if (pid == 0) childRunAs(p);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(Error::FromErrno(forkErr, "fork/exec " + cmd.path));
  closeFd(report.fds[1]);

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report.fds[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof failure) return pid;  // the exec closed the pipe

  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  switch (failure.step) {
    case Step::Session:
      return Fail(Error::FromErrno(failure.err, "run as " + as.name + ": setsid"));
    case Step::Streams:
      return Fail(Error::FromErrno(failure.err, "fork/exec " + cmd.path + ": standard streams"));
    case Step::Groups:
      return Fail(Error::FromErrno(failure.err, "run as " + as.name + ": setgroups"));
    case Step::Group:
      return Fail(Error::FromErrno(failure.err, "run as " + as.name + ": setgid"));
    case Step::User:
      return Fail(Error::FromErrno(failure.err, "run as " + as.name + ": setuid"));
    case Step::Dir:
      return Fail(Error::FromErrno(failure.err, "chdir " + (cmd.dir.empty() ? std::string("/") : cmd.dir)));
    case Step::Exec:
      break;
  }
  return Fail(Error::FromErrno(failure.err, "fork/exec " + cmd.path));
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
  }
  return *this;
}

Child::~Child() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

int Child::ReleaseStdin() { return release(in_); }
int Child::ReleaseStdout() { return release(out_); }
int Child::ReleaseStderr() { return release(err_); }

Status Child::Wait() {
  if (pid_ < 0) return Error("wait: process not started");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::FromErrno(errno, "wait");
  pid_ = -1;
  return ExitOutcome(status);
}

std::optional<Status> Child::TryWait() {
  if (pid_ < 0) return Error("wait: process not started");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return Error::FromErrno(errno, "wait");
  pid_ = -1;
  return ExitOutcome(status);
}

Result<Child> Start(const Command& cmd) {
  Pipe pipes[3];
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  for (int fd = 0; fd < 3; ++fd) {
    // Close-on-exec, so a child started at the same time by another thread
    // never inherits our ends and keeps the pipe open.
    if (modes[fd] == Stdio::Pipe && ::pipe2(pipes[fd].fds, O_CLOEXEC) != 0) {
      return Fail(Error::FromErrno(errno, "pipe"));
    }
  }

  std::vector<std::string> argvStrings;
  argvStrings.reserve(cmd.args.size() + 1);
  argvStrings.push_back(cmd.path);
  argvStrings.insert(argvStrings.end(), cmd.args.begin(), cmd.args.end());
  auto argv = cStrings(argvStrings);
  std::vector<std::string> envStrings;
  if (cmd.runAs) {
    envStrings = environmentFor(*cmd.runAs, cmd.env ? *cmd.env : Environ());
  } else if (cmd.env) {
    envStrings = *cmd.env;
  }
  std::vector<char*> envp;
  if (cmd.env || cmd.runAs) envp = cStrings(envStrings);

  pid_t pid = -1;
  if (cmd.runAs) {
    auto started = startAs(cmd, modes, pipes, argv.data(), envp.data());
    if (!started) return Fail(started.error());
    pid = *started;
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
      posix_spawn_file_actions_t* fa;
      posix_spawnattr_t* attr;
      ~Cleanup() {
        posix_spawn_file_actions_destroy(fa);
        posix_spawnattr_destroy(attr);
      }
    } cleanup{&fa, &attr};

    for (int fd = 0; fd < 3; ++fd) {
      switch (modes[fd]) {
        case Stdio::Inherit:
          break;
        case Stdio::Null:
          posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
          break;
        case Stdio::Pipe:
          posix_spawn_file_actions_adddup2(&fa, pipes[fd].fds[fd == 0 ? 0 : 1], fd);
          break;
        case Stdio::Stdout:
          // Standard output is set up by now: the actions run in order.
          if (fd == 2) posix_spawn_file_actions_adddup2(&fa, 1, 2);
          break;
      }
    }
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

    // The child starts with default signal handling and an empty mask, whatever
    // this process ignores or blocks.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), cmd.env ? envp.data() : environ);
    if (rc != 0) return Fail(Error::FromErrno(rc, "fork/exec " + cmd.path));
  }

  Child child;
  child.pid_ = pid;
  child.in_ = release(pipes[0].fds[1]);
  child.out_ = release(pipes[1].fds[0]);
  child.err_ = release(pipes[2].fds[0]);
  return child;
}

Result<Output> RunCollect(const Command& cmd) {
  auto started = Start(cmd);
  if (!started) return Fail(started.error());
  Child child = std::move(*started);
  ::close(child.ReleaseStdin());
  Output result;
  struct Stream {
    int fd;
    std::string* into;
  } streams[2] = {{child.ReleaseStdout(), &result.out}, {child.ReleaseStderr(), &result.err}};
  // The exit is looked for between reads: a process that the child left
  // behind may keep the pipes open long after it.
  constexpr int kExitCheckMs = 50;
  std::optional<Status> exit;
  std::chrono::steady_clock::time_point deadline;
  char buf[65536];
  for (;;) {
    pollfd pfds[2];
    nfds_t n = 0;
    Stream* which[2];
    for (auto& s : streams) {
      if (s.fd >= 0) {
        pfds[n] = {s.fd, POLLIN, 0};
        which[n++] = &s;
      }
    }
    if (n == 0) break;
    int timeout = kExitCheckMs;
    if (exit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    if (::poll(pfds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!exit) {
      exit = child.TryWait();
      if (exit) deadline = std::chrono::steady_clock::now() + kOutputGrace;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      ssize_t got = ::read(which[i]->fd, buf, sizeof buf);
      if (got > 0) {
        which[i]->into->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(which[i]->fd);
      }
    }
  }
  for (auto& s : streams) closeFd(s.fd);
  result.exit = exit ? std::move(*exit) : child.Wait();
  return result;
}

Status Run(const Command& cmd) {
  auto started = Start(cmd);
  if (!started) return started.error();
  return started->Wait();
}

std::string SignalName(int sig) {
  const char* d = ::strsignal(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s = d;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Status ExitOutcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + SignalName(WTERMSIG(status)));
  return Error("exit status unknown");
}

Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  const std::string quoted = "exec: \"" + std::string(name) + "\": ";
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (executable(p)) return p;
    return Fail(Error::Wrap(quoted.substr(0, quoted.size() - 2), Error("no such executable file")));
  }
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "";
    size_t start = 0;
    for (;;) {
      size_t end = path.find(':', start);
      std::string_view dir = path.substr(start, end == std::string_view::npos ? end : end - start);
      // A relative entry (an empty one is the current directory) would run
      // whatever the current directory holds, also when elevated: passed over.
      if (dir.starts_with('/')) {
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (executable(candidate)) return candidate;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return Fail(Error::Wrap(quoted.substr(0, quoted.size() - 2), ErrNotFound));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  // Block SIGPIPE on this thread for the write; a SIGPIPE raised by it stays
  // pending and is taken away again before the mask is restored.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Status result;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EPIPE) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
      }
      result = Error::FromErrno(err, "write");
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

namespace {
std::atomic<long long> euidOverride{-1};
}

uid_t EffectiveUID() {
  long long v = euidOverride.load(std::memory_order_relaxed);
  return v >= 0 ? static_cast<uid_t>(v) : ::geteuid();
}

void SetEffectiveUIDForTesting(std::optional<uid_t> uid) {
  euidOverride.store(uid ? static_cast<long long>(*uid) : -1, std::memory_order_relaxed);
}

}  // namespace velmoras::platform
