#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace velmoras::platform {

// Stdout is for `err` only: standard error goes wherever standard output goes,
// so a collected text keeps the order in which the child wrote both.
enum class Stdio { Inherit, Null, Pipe, Stdout };

// Another user for a child to run as: its supplementary groups (of `name` in
// the user database), group and user are taken in the child before the
// program starts, and HOME, USER and LOGNAME name that user.
struct RunAs {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// A child to start: always an explicit argument vector, never through a shell
// unless the shell is the program.
struct Command {
  std::string path;                               // the executable (argv[0] too)
  std::vector<std::string> args;                  // the arguments after argv[0]
  std::optional<std::vector<std::string>> env;    // "NAME=value" entries; none = inherit
  std::string dir;                                // working directory; empty = inherit
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // With runAs and no `dir`, the working directory is ours when that user may
  // enter it, else the user's home, else "/". A failed change of user fails
  // the start and runs nothing.
  std::optional<RunAs> runAs;
};

// A started child. Move-only; the pipe ends it holds are closed on destruction.
// The owner must Wait() for it, or it stays a zombie until the process ends.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // The parent's ends of the pipes asked for; -1 when not piped. Release hands
  // the descriptor over: the caller closes it.
  int StdinFd() const { return in_; }
  int StdoutFd() const { return out_; }
  int StderrFd() const { return err_; }
  int ReleaseStdin();
  int ReleaseStdout();
  int ReleaseStderr();

  // Waits for the exit. Empty for status 0, else "exit status N" or "signal: NAME".
  Status Wait();
  // The outcome once the child has exited, without waiting; none while it runs.
  std::optional<Status> TryWait();

 private:
  friend Result<Child> Start(const Command& cmd);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

Result<Child> Start(const Command& cmd);

struct Output {
  std::string out;  // standard output, when piped
  std::string err;  // standard error, when piped
  Status exit;      // the child's outcome
};

// How long a child's output may go on after it exited: a process it left
// behind may hold the pipes open for ever.
inline constexpr std::chrono::seconds kOutputGrace{2};

// Starts the child and reads every piped stream until its end, or until
// kOutputGrace after the child's exit. A start failure is the error; the
// child's own outcome is in Output::exit.
Result<Output> RunCollect(const Command& cmd);

// Runs the child to its end; its outcome, or the start failure.
Status Run(const Command& cmd);

// The text of a wait status: empty for exit 0, "exit status N", "signal: NAME".
Status ExitOutcome(int waitStatus);
// Lower-case signal name in the words of strsignal ("killed", "terminated").
std::string SignalName(int sig);

// Finds an executable like a shell does: a name with a slash is taken as it is,
// otherwise each absolute directory of $PATH is tried in order. Relative
// entries are passed over, so a lookup never lands in the current directory.
Result<std::string> LookPath(std::string_view name);
// The identity of LookPath's "not found" error.
extern const Error ErrNotFound;

// The current environment as "NAME=value" entries.
std::vector<std::string> Environ();

// Writes everything, retrying on EINTR and short writes. A reader that went
// away gives an error instead of SIGPIPE killing the program.
Status WriteAll(int fd, std::string_view data);

// The effective user ID. Tests may pretend to be another user.
uid_t EffectiveUID();
void SetEffectiveUIDForTesting(std::optional<uid_t> uid);

}  // namespace velmoras::platform
