/*
 * Tests the process layer by running real /bin/sh children: exit and signal texts, collecting
 * piped and joined streams, the grace period after exit, start failures, PATH lookup, writes to a
 * closed pipe and running as another user. The RunAs tests need root, run inside the support
 * mount-namespace macro, add a test user through the support helpers and are skipped otherwise.
 * WithoutCapability and InDir change thread or process state around one Start or RunCollect and
 * restore it, so each loop case starts from the same state.
 */
#include "internal/platform/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"

namespace velmoras::platform {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteScript;

// Identity follows the sentinel object, not its text: two wraps join the contexts with ": " and Is
// still finds the original, while a new sentinel or a plain Error with equal text does not match.
TEST(ErrorTest, WrapKeepsMessageAndIdentity) {
  const Error sentinel = Error::Sentinel("token required");
  Error wrapped = Error::Wrap("remove", Error::Wrap("request", sentinel));
  EXPECT_EQ(wrapped.Message(), "remove: request: token required");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_TRUE(sentinel.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::Sentinel("token required")));  // same text, other identity
  EXPECT_FALSE(Error("token required").Is(sentinel));
}

// A shell that kills itself through $$ reaches the signal branch, so both halves of the outcome
// text are covered.
TEST(ProcessTest, ExitOutcomes) {
  struct Case {
    std::string script;
    std::optional<std::string> want;
  } cases[] = {
      {"exit 0", std::nullopt},
      {"exit 2", "exit status 2"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    Status s = platform::Run({.path = "/bin/sh", .args = {"-c", c.script}});
    // Presence is compared first so an unexpected success or failure reports the script instead of
    // dereferencing an empty want.
    ASSERT_EQ(s.has_value(), c.want.has_value()) << c.script;
    if (s) {
      EXPECT_EQ(s->Message(), *c.want) << c.script;
    }
  }
}

// The env vector replaces the inherited environment, so $ONLY comes only from the given entry; a
// non-zero exit still yields a successful Result with the status in exit.
TEST(ProcessTest, CollectsBothStreamsWithExplicitEnvironment) {
  auto r = RunCollect({.path = "/bin/sh",
                       .args = {"-c", "printf '%s' \"$ONLY\"; printf err >&2; exit 3"},
                       .env = std::vector<std::string>{"ONLY=value"},
                       .out = Stdio::Pipe,
                       .err = Stdio::Pipe});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "value");
  EXPECT_EQ(r->err, "err");
  ASSERT_TRUE(r->exit.has_value());
  EXPECT_EQ(r->exit->Message(), "exit status 3");
}

TEST(ProcessTest, StderrJoinedToStdoutKeepsWriteOrder) {
  // Many alternating small writes: two pipes read separately would reorder them.
  auto r = RunCollect({.path = "/bin/sh",
                       .args = {"-c", "i=0; while [ $i -lt 200 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"},
                       .out = Stdio::Pipe,
                       .err = Stdio::Stdout});
  ASSERT_TRUE(r.has_value());
  std::string want;
  // The expected text alternates exactly as written: o0, e0, o1, e1 and so on up to o199, e199.
  for (int i = 0; i < 200; ++i) want += "o" + std::to_string(i) + "\ne" + std::to_string(i) + "\n";
  EXPECT_EQ(r->out, want);
  // With err joined to stdout nothing reaches Output::err, and exit 0 leaves exit empty.
  EXPECT_EQ(r->err, "");
  EXPECT_FALSE(r->exit.has_value());
}

// The background sleep inherits both pipes and holds them open for 60 seconds, so RunCollect must
// return about kOutputGrace after the shell exits rather than at end of file.
TEST(ProcessTest, CollectionEndsSoonAfterTheExitWhenAProcessLeftBehindHoldsThePipes) {
  TempDir dir;
  // Starts as an error so a thread that never assigns is caught by the assertion below.
  Result<Output> r = Fail("not run");
  std::atomic<bool> returned = false;
  // A separate thread lets the test see RunCollect return while the sleep still holds the pipes.
  std::thread run([&] {
    r = RunCollect({.path = "/bin/sh",
                    .args = {"-c", "echo out; echo err >&2; sleep 60 & echo $! > '" + dir / "pid" + "'; exit 3"},
                    .out = Stdio::Pipe,
                    .err = Stdio::Pipe});
    returned = true;
  });
  // Expected to turn true before the sleep is killed, that is, before the pipes close.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return returned.load(); }));
  const std::string pid = testsupport::ReadFile(dir / "pid");
  // The sleep is killed by the pid its shell wrote in every outcome; that closes the pipes, so
  // join cannot wait out the 60 seconds.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  run.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  ASSERT_TRUE(r->exit);
  EXPECT_EQ(r->exit->Message(), "exit status 3");
}

// A path that cannot be executed fails the start itself, so the Result is an error carrying the
// errno text rather than an Output.
TEST(ProcessTest, StartFailureIsAnError) {
  auto r = RunCollect({.path = "/nonexistent/program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("No such file"), std::string::npos) << r.error().Message();
}

TEST(ProcessTest, LookPathSearchesPathInOrder) {
  TempDir a, b;
  WriteScript(a / "tool", "exit 0\n");
  WriteScript(b / "tool", "exit 0\n");
  testsupport::WriteFile(a / "plain", "not executable", 0644);
  testsupport::WriteFile(b / "plain", "#!/bin/sh\n", 0755);
  TempDir cwd;
  WriteScript(cwd / "here", "exit 0\n");
  // PATH is a, an empty entry, ".", then b: both relative entries must be skipped, the earlier
  // directory wins, and a non-executable file there falls through to b.
  ScopedEnv path("PATH", a.Path() + "::.:" + b.Path());
  {
    // Moves into the directory holding "here" so that a lookup through "." or the empty entry
    // would succeed; the old directory is restored before the other lookups.
    char* old = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(cwd.Path().c_str()), 0);
    EXPECT_FALSE(LookPath("here").has_value());  // relative entries are passed over
    ASSERT_EQ(::chdir(old), 0);
    std::free(old);
  }
  EXPECT_EQ(LookPath("tool").value(), a / "tool");
  EXPECT_EQ(LookPath("plain").value(), b / "plain");  // not executable in a: skipped
  auto missing = LookPath("no-such-tool-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "exec: \"no-such-tool-here\": executable file not found in $PATH");
  // A name with a slash is returned as given, without searching PATH.
  EXPECT_EQ(LookPath(a / "tool").value(), a / "tool");
}

// The child closes its stdin and exits, so a 1 MiB write (1 << 20 bytes) meets a pipe with no
// reader; WriteAll must return the EPIPE error while the test process keeps running.
TEST(ProcessTest, WriteToAClosedPipeIsAnErrorNotSigpipe) {
  auto child = Start({.path = "/bin/sh", .args = {"-c", "exec 0<&-; exit 0"}, .in = Stdio::Pipe});
  ASSERT_TRUE(child.has_value());
  // Waiting first makes sure the read end is gone before the write starts.
  EXPECT_FALSE(child->Wait().has_value());
  Status s = WriteAll(child->StdinFd(), std::string(1 << 20, 'x'));
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->Message().find("Broken pipe"), std::string::npos);
}

// Takes `cap` out of the calling thread's effective set while it lives; the
// children that the thread forks start without it.
class WithoutCapability {
 public:
  // The destructor raises the capability again, so it is restored even when the scope ends early.
  explicit WithoutCapability(unsigned cap) : cap_(cap) { Set(false); }
  ~WithoutCapability() { Set(true); }
  WithoutCapability(const WithoutCapability&) = delete;
  WithoutCapability& operator=(const WithoutCapability&) = delete;

 private:
  void Set(bool on) {
    // Version 3 uses two 32-bit data words, so capability c lives in data[c / 32] at bit c % 32;
    // e.g. c = 40 gives data[1], bit 1u << 8.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The current sets are read first, so only the effective bit changes and the permitted set
    // lets the destructor raise it again.
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    const unsigned bit = 1u << (cap_ % 32);
    data[cap_ / 32].effective = on ? data[cap_ / 32].effective | bit : data[cap_ / 32].effective & ~bit;
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
  }
  unsigned cap_;
};

// Runs `fn` with `dir` as the working directory, then returns to the old one.
template <class Fn>
void InDir(const std::string& dir, Fn fn) {
  // getcwd with a null buffer allocates the path, which is freed once the old directory is
  // restored.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  fn();
  // A failed ASSERT inside fn returns only from fn, so the directory is still restored here.
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
}

// Used as the test user's uid and as its gid, which is why the expected id output shows 4242 three
// times.
constexpr unsigned kRunnerID = 4242;

// Each case runs one shell as runner that prints its ids, groups, four variables, session,
// terminal, whether our descriptor leaked and its physical directory, all compared as a single
// text.
TEST(RunAsTest, ChildTakesTheUsersGroupsIDsNamesADirectoryItMayEnterAndNothingOfOurs) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // Changing groups and user needs root; without it the test is skipped instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // home is given to runner and open made 0755, so together with closed they decide which
  // directory fallback each case reaches.
  TempDir home, open, closed;  // closed: root's, mode 0700
  testsupport::AddTestUser({"runner", kRunnerID, home.Path(), {{"first", 4300}, {"second", 4301}}});
  ASSERT_EQ(::chown(home.Path().c_str(), kRunnerID, kRunnerID), 0);
  ASSERT_EQ(::chmod(open.Path().c_str(), 0755), 0);
  // HOME, USER and LOGNAME are set to root's values so the expected runner values prove they were
  // replaced, while KEEP proves that other variables are inherited.
  ScopedEnv keep("KEEP", "kept"), rootHome("HOME", "/root"), user("USER", "root"), logname("LOGNAME", "root");
  // Opened without close-on-exec, as a library may do in another thread.
  const int ours = ::open("/", O_RDONLY | O_DIRECTORY);
  // At least 3 means it is not a standard stream; the child checks whether this number is still
  // open in its own /proc entry.
  ASSERT_GE(ours, 3);
  // $$ is expanded by the child's shell, so the path names the child's descriptor table, not ours.
  const std::string oursPath = "/proc/$$/fd/" + std::to_string(ours);

  struct Case {
    std::string name;
    std::string cwd;   // ours at the start
    std::string dir;   // asked for
    std::string home;  // the user's
    std::string want;  // the child's working directory
  } cases[] = {
      {"ours, open to the user", open.Path(), "", home.Path(), open.Path()},
      {"ours closed to the user: the home", closed.Path(), "", home.Path(), home.Path()},
      {"neither: the root", closed.Path(), "", "/nonexistent", "/"},
      {"asked for", closed.Path(), open.Path(), home.Path(), open.Path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Our directory changes per case because, with no dir asked for, the fallback starts from the
    // parent's working directory.
    InDir(c.cwd, [&] {
      auto r = RunCollect({.path = "/bin/sh",
                           .args = {"-c",
                                    "id -u; id -g; id -G; printf '%s\\n' \"$HOME\" \"$USER\" \"$LOGNAME\" \"$KEEP\"; "
                                    // Fields 6 and 7: session and controlling terminal.
                                    "set -- $(cat /proc/$$/stat); [ \"$6\" = $$ ] && echo own session; echo terminal $7; "
                                    "[ -e " + oursPath + " ] && echo inherited " + oursPath + "; pwd -P"},
                           .dir = c.dir,
                           .out = Stdio::Pipe,
                           .err = Stdio::Stdout,
                           .runAs = RunAs{"runner", kRunnerID, kRunnerID, c.home}});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // The output is shown on failure, since err is joined into out.
      EXPECT_FALSE(r->exit) << r->out;
      // Expected: uid, gid, groups 4242 4300 4301 from the user database, runner's home and names,
      // KEEP kept, a new session, terminal 0, no "inherited" line, then the chosen directory.
      EXPECT_EQ(r->out, "4242\n4242\n4242 4300 4301\n" + c.home + "\nrunner\nrunner\nkept\nown session\nterminal 0\n" +
                            c.want + "\n");
    });
  }
  ::close(ours);
}

// Every case must fail Start with the given text and leave no "ran" marker in home, showing that
// no tool ran as runner.
TEST(RunAsTest, FailedChangeRunsNothingAndIsTheError) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir home, closed;
  testsupport::AddTestUser({"runner", kRunnerID, home.Path(), {}});
  // World-writable so runner could create the marker if a tool ever ran.
  ASSERT_EQ(::chmod(home.Path().c_str(), 0777), 0);
  // This copy lies in root's closed directory, so runner cannot execute it even though root could.
  WriteScript(closed / "tool", ": >\"$HOME/ran\"\n");  // in root's 0700 directory
  WriteScript(home / "tool", ": >\"$HOME/ran\"\n");

  struct Case {
    std::string name;
    int withoutCap;  // -1: all of root's
    std::string path;
    std::string want;
  } cases[] = {
      {"groups cannot change", CAP_SETGID, home / "tool", "run as runner: setgroups: Operation not permitted"},
      {"user cannot change", CAP_SETUID, home / "tool", "run as runner: setuid: Operation not permitted"},
      {"the user may not run it", -1, closed / "tool", "fork/exec " + closed / "tool" + ": Permission denied"},
      {"no such program", -1, home / "none", "fork/exec " + home / "none" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty unless the case names a capability; reset right after Start restores it.
    std::optional<WithoutCapability> drop;
    if (c.withoutCap >= 0) drop.emplace(static_cast<unsigned>(c.withoutCap));
    auto child = Start({.path = c.path, .runAs = RunAs{"runner", kRunnerID, kRunnerID, home.Path()}});
    // Restored before the checks, so later cases start with all of root's capabilities.
    drop.reset();
    ASSERT_FALSE(child.has_value());
    // The text names the failing step: a change of user shows setgroups or setuid, and an exec
    // failure is prefixed with "fork/exec PATH".
    EXPECT_EQ(child.error().Message(), c.want);
    EXPECT_FALSE(testsupport::Exists(home / "ran"));
  }
}

}  // namespace
}  // namespace velmoras::platform
