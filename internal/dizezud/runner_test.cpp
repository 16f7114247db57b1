#include "internal/dizezud/runner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/support/support.hpp"

namespace velmoras::dizezud {
namespace {

using testsupport::PathWith;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteScript;

// Equal to the splitter's cap, so each piece in the expectations is exactly one full buffer.
constexpr size_t kMiB = detail::LineSplitter::kMaxBuffer;
// Leading and trailing blanks, a backslash and a multi-byte character catch any quoting or
// trimming on the way to sudo.
const std::string kPassword = " admin pw \\ ✓";
// Blanks, shell and printf specials, a line feed and a trailing line feed.
const std::string kPassphrase = " luks pass \\phrase $HOME %s \"q\" ✓ \nsecond line\n";

// Collects the log; the readers call it concurrently.
class Log {
 public:
  // The callback captures this Log by pointer, so the Log must outlive every run that uses it.
  AppendLog Callback() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      texts_.emplace_back(text);
    };
  }
  // Returns a copy taken under the lock, never a reference to the vector the readers append to.
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  // Mutable so that the const Texts can still lock it.
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// Long runs of 'x' shown by their length, so a failure stays readable.
std::string describe(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    // Counts the leading x's; a run longer than 16 prints as x*count followed by the rest, e.g. a
    // full MiB of x then LF prints as x*1048576"\n".
    size_t xs = t.find_first_not_of('x');
    if (xs > 16) {
      out += "x*" + std::to_string(xs) + testing::PrintToString(t.substr(xs)) + " ";
    } else {
      out += testing::PrintToString(t) + " ";
    }
  }
  return out;
}

// The texts a LineSplitter delivers when `in` arrives in reads of the given
// sizes: one per line, or with `manyLines` one per call.
std::vector<std::string> splitReads(std::string_view in, const std::vector<size_t>& reads, bool manyLines = false) {
  std::vector<std::string> got;
  // With manyLines the collector is wrapped by AppendLog::ManyLines; the expectations below then
  // count one text per Commit rather than one per line.
  AppendLog::Fn collect = [&](std::string_view t) { got.emplace_back(t); };
  const AppendLog log = manyLines ? AppendLog::ManyLines(collect) : AppendLog(collect);
  detail::LineSplitter lines(log);
  // Each size is one simulated read; a chunk larger than the free space is copied over several
  // Space and Commit rounds.
  for (size_t size : reads) {
    // substr clamps, so a size past the input takes only what is left, and a size of 0 leaves the
    // inner loop at once.
    std::string_view chunk = in.substr(0, size);
    in.remove_prefix(chunk.size());
    while (!chunk.empty()) {
      std::span<char> space = lines.Space();
      size_t n = std::min(space.size(), chunk.size());
      std::memcpy(space.data(), chunk.data(), n);
      lines.Commit(n);
      chunk.remove_prefix(n);
    }
  }
  // Finish emits an unterminated last line or a trailing CR, which Commit alone holds back.
  lines.Finish();
  return got;
}

TEST(ScanLinesOrCRTest, AsksForMoreOnlyWhenTheLineMayGoOn) {
  struct Case {
    std::string data;
    bool atEOF;
    size_t advance;
    std::optional<std::string> line;
  } cases[] = {
      {"ab\ncd", false, 3, "ab"},    {"ab\r\ncd", false, 4, "ab"}, {"ab\rcd", false, 3, "ab"},
      {"ab\r", false, 0, {}},        {"ab\r", true, 3, "ab"},      {"ab", false, 0, {}},
      {"ab", true, 2, "ab"},         {"", true, 0, {}},            {"\r\n", false, 2, ""},
      // terminators in a later step of the search, CR before LF
      {std::string(5000, 'a') + "\rb\n", false, 5001, std::string(5000, 'a')},
  };
  // Covers the three terminators, a trailing CR that waits unless at EOF, empty input at EOF
  // giving nothing, and a CR beyond the first 4096-byte search step: 5000 a's then CR give advance
  // 5001, leaving "b\n" unread.
  for (const auto& c : cases) {
    detail::Scan s = detail::scanLinesOrCR(c.data, c.atEOF);
    EXPECT_EQ(s.advance, c.advance) << testing::PrintToString(c.data) << " atEOF=" << c.atEOF;
    // A case expecting no line must get none, so presence is compared before contents.
    EXPECT_EQ(s.line.has_value(), c.line.has_value()) << testing::PrintToString(c.data);
    if (s.line && c.line) {
      EXPECT_EQ(*s.line, *c.line) << testing::PrintToString(c.data);
    }
  }
}

TEST(LineSplitterTest, EveryReadBoundary) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a\rb\r\nc\n", {"a\n", "b\n", "c\n"}},
      {"x\r\r\n", {"x\n", "\n"}},
      {"one\r\ntwo", {"one\n", "two\n"}},
      {"a\r", {"a\n"}},
      {"\n\r\n\r", {"\n", "\n", "\n"}},
      {"a\n\rb\r\r", {"a\n", "\n", "b\n", "\n"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Every two-read split is tried, cut 0 and cut at the end included, so a CR LF split across
    // reads must still count as one terminator.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      EXPECT_EQ(splitReads(c.in, {cut, c.in.size()}), c.want) << testing::PrintToString(c.in) << " cut at " << cut;
    }
    // One-byte reads leave every CR at the end of the buffer, where the splitter cannot yet know
    // whether an LF follows.
    EXPECT_EQ(splitReads(c.in, std::vector<size_t>(c.in.size(), 1)), c.want)
        << testing::PrintToString(c.in) << " byte by byte";
  }
}

TEST(LineSplitterTest, LongLinesGoOutInPiecesOfAtMostOneMiB) {
  // Fills the splitter's whole maximum buffer, so anything longer has to go out as a piece.
  const std::string x(kMiB, 'x');
  struct Case {
    std::string name;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"several MiB", x + x + x + std::string(123, 'x') + "\nafter\n", {x + "\n", x + "\n", x + "\n",
                                                                         std::string(123, 'x') + "\n", "after\n"}},
      {"exactly 1 MiB then LF", x + "\nnext\n", {x + "\n", "next\n"}},
      {"exactly 1 MiB then CR LF at the end", x + "\r\n", {x + "\n"}},
      {"CR LF across the full buffer", x.substr(1) + "\r\nnext", {x.substr(1) + "\n", "next\n"}},
      {"CR, then CR LF, across the full buffer", x.substr(1) + "\r\r\nz", {x.substr(1) + "\n", "\n", "z\n"}},
      {"lone CR ends the input at the full buffer", x.substr(1) + "\r", {x.substr(1) + "\n"}},
  };
  for (const auto& c : cases) {
    // Reads of 64 KiB each; the count rounds up to cover the tail, and the last read is clamped by
    // splitReads.
    std::vector<size_t> pipeReads(c.in.size() / 65536 + 1, 65536);
    std::vector<std::string> got = splitReads(c.in, pipeReads);
    // describe keeps the failure message short instead of printing strings of several MiB.
    EXPECT_TRUE(got == c.want) << c.name << ": got " << describe(got) << "want " << describe(c.want);
  }
}

TEST(LineSplitterTest, AReceiverOfManyLinesGetsTheLinesOfEachReadInOneCall) {
  const std::string x(kMiB, 'x');
  struct Case {
    std::string name;
    std::string in;
    std::vector<size_t> reads;
    std::vector<std::string> want;
  } cases[] = {
      {"one call per read", "1\n2\n3\n4\n", {4, 4}, {"1\n2\n", "3\n4\n"}},
      {"every terminator becomes one LF", "a\rb\r\nc\r\n\r\nd\n", {13}, {"a\nb\nc\n\nd\n"}},
      {"the unended last line at the end", "a\r\nb", {4}, {"a\n", "b\n"}},
      {"a CR LF across two reads", "x\r\ny\n", {2, 3}, {"x\ny\n"}},
      {"the LF after a piece is no line", x + "\nz\r\nw\n", std::vector<size_t>(17, 65536), {x + "\n", "z\nw\n"}},
  };
  // In the last case, 17 reads of 64 KiB cover a full-MiB line: the piece goes out alone, and its
  // LF is dropped rather than delivered as an empty line before z.
  for (const auto& c : cases) {
    std::vector<std::string> got = splitReads(c.in, c.reads, true);
    EXPECT_TRUE(got == c.want) << c.name << ": got " << describe(got) << "want " << describe(c.want);
  }
}

TEST(ReadLinesTest, CancelTakesWhatIsAlreadyInThePipeAndStops) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string data;
  std::vector<std::string> want;
  // 2000 short lines plus an unterminated tail stay small enough to sit in the pipe before anyone
  // reads.
  for (int i = 0; i < 2000; ++i) {
    data += "line " + std::to_string(i) + "\n";
    want.push_back("line " + std::to_string(i) + "\n");
  }
  data += "tail";
  want.push_back("tail\n");
  // Status is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(platform::WriteAll(p[1], data));  // fits the pipe: nobody reads yet
  // An eventfd created with a count of 1 is readable at once, so readLines sees the cancellation
  // on its first poll.
  const int cancel = ::eventfd(1, EFD_CLOEXEC);  // already signalled
  ASSERT_GE(cancel, 0);

  Log log;
  std::atomic<bool> returned = false;
  // The write end stays open, like a pipe held by a process left behind.
  std::thread reader([&] {
    // readLines must return while the write end is still open: drain reads only the bytes FIONREAD
    // reported, then stops.
    detail::readLines(p[0], cancel, log.Callback());
    returned = true;
  });
  // WaitUntil bounds the wait, so a reader that hangs fails the test instead of blocking it.
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  ::close(p[1]);  // lets a faulty reader end
  reader.join();
  ::close(p[0]);
  ::close(cancel);
  // The tail arrives ending in LF because Finish turns the rest of the buffer into a last line.
  EXPECT_EQ(log.Texts(), want);
}

class RunnerTest : public ::testing::Test {
 protected:
  // Clears the forced effective UID so that no later test inherits it.
  void TearDown() override { platform::SetEffectiveUIDForTesting(std::nullopt); }

  platform::Status runShell(const std::string& script, Log& log) {
    // UID 0 means no wrapper, so /bin/sh runs directly with no secrets, and the echo line is just
    // "$ /bin/sh -c " plus the script.
    platform::SetEffectiveUIDForTesting(0);
    return CLIAdapter{}.RunPrivileged("/bin/sh", {"-c", script}, "", "", log.Callback());
  }
};

// The texts that begin with `prefix`, in log order.
std::vector<std::string> withPrefix(const std::vector<std::string>& texts, std::string_view prefix) {
  // Texts from the two readers interleave in any order, so tests compare each stream separately by
  // its first letter.
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (t.starts_with(prefix)) out.push_back(t);
  }
  return out;
}

TEST_F(RunnerTest, StreamsBothOutputsAndReportsTheOutcomeAfterThem) {
  struct Case {
    std::string script;
    std::optional<std::string> err;
    std::vector<std::string> out, errOut;
  } cases[] = {
      {"printf 'o1\\ro2\\r\\no3'; printf 'e1\\ne2\\n' >&2", {}, {"o1\n", "o2\n", "o3\n"}, {"e1\n", "e2\n"}},
      {"echo o1; echo e1 >&2; echo o2; exit 2", "exit status 2", {"o1\n", "o2\n"}, {"e1\n"}},
      {"echo o1; echo e1 >&2; kill -TERM $$", "signal: terminated", {"o1\n"}, {"e1\n"}},
      {"true", {}, {}, {}},
  };
  // Covers CR and CR LF on stdout with an unterminated last text, a nonzero exit, death by signal,
  // and no output at all.
  for (const auto& c : cases) {
    Log log;
    platform::Status s = runShell(c.script, log);
    ASSERT_EQ(s.has_value(), c.err.has_value()) << c.script;
    if (s) {
      EXPECT_EQ(s->Message(), *c.err) << c.script;
    }
    std::vector<std::string> texts = log.Texts();
    ASSERT_FALSE(texts.empty());
    // The echo is always the first text because run logs it before starting either reader.
    EXPECT_EQ(texts[0], "$ /bin/sh -c " + c.script + "\n\n");
    // The count guards against extra texts, such as an empty line from the CR LF, and against a
    // lost unterminated o3.
    EXPECT_EQ(texts.size(), 1 + c.out.size() + c.errOut.size()) << c.script;
    EXPECT_EQ(withPrefix(texts, "o"), c.out) << c.script;
    EXPECT_EQ(withPrefix(texts, "e"), c.errOut) << c.script;
  }
}

TEST_F(RunnerTest, LineOfSeveralMiBFromAChild) {
  Log log;
  // 3145851 bytes is three full MiB plus 123, so the splitter emits three pieces, then the
  // 123-byte rest ended by the LF printed before "after".
  const std::string script = "head -c 3145851 /dev/zero | tr '\\0' x; printf '\\nafter\\n'; echo err >&2";
  ASSERT_FALSE(runShell(script, log));
  std::vector<std::string> texts = log.Texts();
  // The stderr line may land anywhere between the pieces, so it is removed before the order is
  // compared.
  std::erase(texts, "err\n");
  const std::string x(kMiB, 'x');
  const std::vector<std::string> want = {"$ /bin/sh -c " + script + "\n\n", x + "\n", x + "\n", x + "\n",
                                         std::string(123, 'x') + "\n", "after\n"};
  EXPECT_TRUE(texts == want) << "got " << describe(texts);
}

TEST_F(RunnerTest, StartFailureIsReturnedUnchangedAfterTheEcho) {
  platform::SetEffectiveUIDForTesting(0);
  Log log;
  // With UID 0 there is no wrapper, so the missing path goes straight to platform::Start.
  platform::Status s = CLIAdapter{}.RunPrivileged("/nonexistent/dizezud", {"kill"}, "", "", log.Callback());
  ASSERT_TRUE(s);
  // The error must be Start's own message, compared against a second direct Start of the same
  // path.
  EXPECT_EQ(s->Message(), platform::Start({.path = "/nonexistent/dizezud"}).error().Message());
  // The echo is still logged because run writes the command line before it tries to start the
  // command.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"$ /nonexistent/dizezud kill\n\n"});
}

TEST_F(RunnerTest, ProcessLeftBehindHoldingTheOutputDoesNotKeepTheRun) {
  TempDir dir;
  Log log;
  std::atomic<bool> returned = false;
  platform::Status s;
  std::thread run([&] {
    // The background sleep inherits the output pipes; run must still return, with the shell's exit
    // status as its outcome.
    s = runShell("echo done; sleep 60 & echo $! > " + dir / "pid", log);
    returned = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  const std::string pid = ReadFile(dir / "pid");
  // Kills the leftover sleep so it does not outlive the test; an empty pid file skips this.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  run.join();
  // Empty Status: the shell exited 0 even though a process it started still held its pipes.
  EXPECT_FALSE(s);
  EXPECT_EQ(withPrefix(log.Texts(), "done"), std::vector<std::string>{"done\n"});
}

TEST_F(RunnerTest, ProcessLeftBehindCanStillWriteAfterTheRun) {
  TempDir dir;
  const std::string go = dir / "go", result = dir / "result";
  // A FIFO lets the test release the helper only after RunPrivileged has returned.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The helper waits on the FIFO, then writes to the run's output; with
  // SIGPIPE ignored, a closed pipe shows as a failed echo.
  const std::string script = "echo done; (trap '' PIPE; read x < '" + go +
                             "'; if echo late; then r=written; else r=failed; fi; echo $r > '" + result + "') &";
  Log log;
  // RunPrivileged returns while the helper still holds stdout; the reader left behind keeps taking
  // that output.
  ASSERT_FALSE(runShell(script, log));

  int fifo = -1;
  // Opening a FIFO for writing without blocking fails until a reader has it open, so this also
  // waits until the helper is in place.
  ASSERT_TRUE(WaitUntil([&] { return (fifo = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  ASSERT_EQ(::write(fifo, "\n", 1), 1);
  ::close(fifo);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(result).ends_with('\n'); }));
  // "written" shows the pipe still had a reader after the run, because discardUntilEnd kept
  // draining it.
  EXPECT_EQ(ReadFile(result), "written\n");
  // "late" is not logged: once cancelled, the reader discards instead of appending.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"$ /bin/sh -c " + script + "\n\n", "done\n"}));
}

// Makes every thread created in its scope fail for want of memory.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_getstacksize(&attr, &old_);
    // A default stack of 2^60 bytes cannot be allocated, so creating a thread fails and
    // std::thread throws system_error.
    pthread_attr_setstacksize(&attr, size_t{1} << 60);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  // Restores the saved stack size so that later threads can start again.
  ~NoNewThreads() {
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_setstacksize(&attr, old_);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }

 private:
  size_t old_ = 0;
};

TEST_F(RunnerTest, ReaderThreadThatCannotStartIsAnErrorAndNothingRuns) {
  TempDir dir;
  const std::string script = "echo ran > '" + dir / "ran" + "'";
  Log log;
  platform::Status s;
  {
    NoNewThreads noThreads;
    // The first startReader already fails, before platform::Start, so the script never runs.
    s = runShell(script, log);
  }
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Message().starts_with("cannot start an output reader: ")) << s->Message();
  // Only the echo, because run logs it before creating the readers.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"$ /bin/sh -c " + script + "\n\n"});
  // The absent file shows that no child was started.
  EXPECT_FALSE(testsupport::Exists(dir / "ran"));
}

TEST_F(RunnerTest, InheritedPassphraseIsReplacedAsRoot) {
  ScopedEnv stale("DIZEZUD_LUKS_PASSPHRASE", "stale");
  platform::SetEffectiveUIDForTesting(0);
  Log log;
  const std::string passphrase = "one line";
  // /usr/bin/env prints its environment as output, so the passphrase variable can be read from the
  // log.
  ASSERT_FALSE(CLIAdapter{}.RunPrivileged("/usr/bin/env", {}, "", passphrase, log.Callback()));
  // Exactly one entry: the inherited stale value is removed before the new one is appended.
  EXPECT_EQ(withPrefix(log.Texts(), "DIZEZUD_LUKS_PASSPHRASE="),
            std::vector<std::string>{"DIZEZUD_LUKS_PASSPHRASE=" + passphrase + "\n"});
  // The echo line does not show the passphrase.
  EXPECT_EQ(log.Texts()[0], "$ /usr/bin/env\n\n");
}

// Stand-ins for sudo, pkexec and the tool that record what reaches them in `rec`.
struct StandIns {
  // Each StandIns gets a fresh directory, so recordings from one case cannot carry into the next.
  TempDir rec;
  std::string bin = rec / "bin";
  std::string tool = rec / "tool";

  StandIns() {
    WriteScript(bin + "/sudo", "R=" + rec.Path() + R"sh(
if [ "$1" = -n ]; then printf '%s\n' "$@" > "$R/probe.args"; exit "$(cat "$R/probe")"; fi
printf '%s\n' "$@" > "$R/wrapper.args"
env > "$R/wrapper.env"
if [ "$1" = -S ]; then
  [ -e "$R/cached" ] || { IFS= read -r pw; printf '%s' "$pw" > "$R/sudo.password"; }
  shift
fi
if [ "$1" = -p ]; then shift 2; fi
exec "$@"
)sh");
    WriteScript(bin + "/pkexec", "R=" + rec.Path() + R"sh(
printf '%s\n' "$@" > "$R/wrapper.args"
env > "$R/wrapper.env"
exec env -i PATH=/usr/bin:/bin "$@"
)sh");
    // While it runs, the tool looks for the secrets in every process's argument list.
    WriteScript(tool, "R=" + rec.Path() + R"sh(
printf '%s\n' "$@" > "$R/tool.args"
printf '%s' "${DIZEZUD_LUKS_PASSPHRASE-(unset)}" > "$R/tool.passphrase"
cat > "$R/tool.stdin"
grep -l -a -F -f "$R/secrets" /proc/[0-9]*/cmdline > "$R/leaks" 2>/dev/null
grep -l -a -F -f "$R/canary" /proc/[0-9]*/cmdline > "$R/seen" 2>/dev/null
echo out
echo err >&2
)sh");
    // One grep pattern a line; the passphrase's own lines are each a secret.
    testsupport::WriteFile(rec / "secrets", kPassword + "\n luks pass \\phrase $HOME %s\nsecond line\n");
    // The canary is a plain tool argument; finding it shows the /proc scan can read argument
    // lists, so an empty leaks file is meaningful.
    testsupport::WriteFile(rec / "canary", "canary-7f3a\n");
  }
};

// Splits on LF and drops any text after the last one; the files it reads hold one argument per
// line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST_F(RunnerTest, EveryElevationFormKeepsTheSecretsOutOfSight) {
  enum class Form { Root, SudoPassword, SudoProbe, Pkexec };
  struct Case {
    std::string name;
    Form form;
    std::string password, passphrase;
    bool cached = false;  // sudo leaves the password line unread
  } cases[] = {
      {"root", Form::Root, kPassword, kPassphrase},
      {"root, no secrets", Form::Root, "", ""},
      {"sudo password", Form::SudoPassword, kPassword, kPassphrase},
      {"sudo password, no passphrase", Form::SudoPassword, kPassword, ""},
      {"sudo password, cached credentials", Form::SudoPassword, kPassword, kPassphrase, true},
      {"sudo password, no passphrase, cached credentials", Form::SudoPassword, kPassword, "", true},
      {"sudo probe", Form::SudoProbe, "", kPassphrase},
      {"sudo probe, no passphrase", Form::SudoProbe, "", ""},
      {"pkexec", Form::Pkexec, "", kPassphrase},
      {"pkexec, no passphrase", Form::Pkexec, "", ""},
  };
  // Unsets any inherited passphrase, so tool.passphrase reads "(unset)" whenever none is passed.
  ScopedEnv unset("DIZEZUD_LUKS_PASSPHRASE", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns s;
    ScopedEnv path("PATH", PathWith(s.bin));
    // UID 1000 forces a wrapper; the password and the probe result decide which one.
    platform::SetEffectiveUIDForTesting(c.form == Form::Root ? 0 : 1000);
    // probe holds the exit code of sudo -n: 0 only for the probe form, so the other non-root forms
    // find sudo needing a password.
    testsupport::WriteFile(s.rec / "probe", c.form == Form::SudoProbe ? "0" : "1");
    if (c.cached) testsupport::WriteFile(s.rec / "cached", "");

    std::vector<std::string> options;  // the wrapper's own, before the tool
    std::string shown = "$ ";
    if (c.form == Form::SudoPassword) {
      options = {"-S", "-p", ""};
      // Two spaces: the empty prompt argument of -p joins the echo line as nothing.
      shown += s.bin + "/sudo -S -p  ";
    } else if (c.form == Form::SudoProbe) {
      shown += s.bin + "/sudo ";
    } else if (c.form == Form::Pkexec) {
      shown += s.bin + "/pkexec ";
    }
    shown += s.tool + " remaster canary-7f3a\n\n";

    Log log;
    platform::Status st =
        CLIAdapter{}.RunPrivileged(s.tool, {"remaster", "canary-7f3a"}, c.password, c.passphrase, log.Callback());
    ASSERT_FALSE(st) << st->Message();

    std::vector<std::string> texts = log.Texts();
    // The echo, then out and err from the two readers in unknown order, hence the sort.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], shown);
    std::sort(texts.begin() + 1, texts.end());
    EXPECT_EQ(texts[1], "err\n");
    EXPECT_EQ(texts[2], "out\n");

    EXPECT_EQ(ReadFile(s.rec / "tool.args"), "remaster\ncanary-7f3a\n");
    EXPECT_EQ(ReadFile(s.rec / "tool.passphrase"), c.passphrase.empty() ? "(unset)" : c.passphrase);
    // The tool's standard input must be empty: the prelude consumed the password and marker lines
    // before exec.
    EXPECT_EQ(ReadFile(s.rec / "tool.stdin"), "");
    // No process's argument list may hold the password or either passphrase line while the tool
    // runs.
    EXPECT_EQ(ReadFile(s.rec / "leaks"), "");
    EXPECT_NE(ReadFile(s.rec / "seen"), "");  // the scan does see argument lists

    if (c.form == Form::Root) {
      EXPECT_FALSE(testsupport::Exists(s.rec / "wrapper.args"));
      continue;
    }
    std::vector<std::string> argv = lines(ReadFile(s.rec / "wrapper.args"));
    const std::vector<std::string> toolArgv = {s.tool, "remaster", "canary-7f3a"};
    ASSERT_GE(argv.size(), options.size() + toolArgv.size());
    EXPECT_TRUE(std::equal(options.begin(), options.end(), argv.begin()));
    EXPECT_TRUE(std::equal(toolArgv.begin(), toolArgv.end(), argv.end() - toolArgv.size()));
    // Only a secret on standard input brings the shell in front of the tool.
    const bool secretOnInput = !c.password.empty() || !c.passphrase.empty();
    // The five extra arguments are /bin/sh, -c, the prelude script, sh as $0, and the marker.
    EXPECT_EQ(argv.size() - options.size() - toolArgv.size(), secretOnInput ? 5u : 0u);
    // The passphrase must not be in the wrapper's environment; only the prelude sets it, after
    // elevation.
    EXPECT_EQ(ReadFile(s.rec / "wrapper.env").find(kPassphrase), std::string::npos);
    if (c.form == Form::SudoPassword && !c.cached) {
      EXPECT_EQ(ReadFile(s.rec / "sudo.password"), kPassword);
    }
    if (c.form != Form::SudoPassword) {
      // Without a password, privilegedCommand probes sudo -n true before choosing between sudo and
      // pkexec.
      EXPECT_EQ(ReadFile(s.rec / "probe.args"), "-n\ntrue\n");
    }
  }
}

TEST_F(RunnerTest, ToolDoesNotRunWithoutThePassphraseLine) {
  StandIns s;
  ScopedEnv path("PATH", PathWith(s.bin));
  platform::SetEffectiveUIDForTesting(1000);
  testsupport::WriteFile(s.rec / "probe", "0");
  // A probe exit of 0 means passwordless sudo, so the command wraps sudo and the prelude, with a
  // marker line carrying the passphrase.
  auto cmd = detail::privilegedCommand(s.tool, {}, "", kPassphrase);
  ASSERT_TRUE(cmd);
  // The passphrase travels as octal escapes, so its clear text is nowhere in the input.
  EXPECT_EQ(cmd->input.find("luks pass"), std::string::npos);  // not in clear, even on standard input
  // With null input the prelude never sees its marker line and must exit 1 without starting the
  // tool.
  cmd->command.in = platform::Stdio::Null;
  auto out = platform::RunCollect(cmd->command);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->exit);
  EXPECT_EQ(out->exit->Message(), "exit status 1");
  EXPECT_EQ(out->err, "LUKS passphrase not received on standard input\n");
  EXPECT_FALSE(testsupport::Exists(s.rec / "tool.args"));
}

TEST_F(RunnerTest, ElevationNotFound) {
  struct Case {
    std::string password;
    std::string sudo, pkexec;  // stand-in bodies; empty: not on PATH
    std::string want;
  } cases[] = {
      {"pw", "", "", "sudo not found: install sudo or run GUI as root"},
      {"pw", "", "exec \"$@\"\n", "sudo not found: install sudo or run GUI as root"},
      {"", "", "", "neither sudo nor pkexec found: install sudo/polkit or run GUI as root"},
      {"", "exit 1\n", "", "neither sudo nor pkexec found: install sudo/polkit or run GUI as root"},
  };
  // A password requires sudo even when pkexec exists; without a password, a sudo whose probe fails
  // and no pkexec leave nothing to use.
  platform::SetEffectiveUIDForTesting(1000);
  for (const auto& c : cases) {
    TempDir bin;
    if (!c.sudo.empty()) WriteScript(bin / "sudo", c.sudo);
    if (!c.pkexec.empty()) WriteScript(bin / "pkexec", c.pkexec);
    ScopedEnv path("PATH", bin.Path());
    Log log;
    platform::Status s = CLIAdapter{}.RunPrivileged("/bin/true", {}, c.password, "", log.Callback());
    ASSERT_TRUE(s) << c.want;
    EXPECT_EQ(s->Message(), c.want);
    // Choosing the wrapper fails before run, so not even the echo is logged.
    EXPECT_TRUE(log.Texts().empty()) << c.want;
  }
}

TEST_F(RunnerTest, PasswordWrittenToAChildThatLeftIsNoCrash) {
  TempDir bin;
  WriteScript(bin / "sudo", "exit 1\n");  // never reads its input
  ScopedEnv path("PATH", PathWith(bin.Path()));
  platform::SetEffectiveUIDForTesting(1000);
  Log log;
  const std::string bigPassword(4 * kMiB, 'p');  // more than a pipe holds
  // run does not use the failed write to the departed sudo; it returns sudo's exit status instead.
  platform::Status s = CLIAdapter{}.RunPrivileged("/bin/true", {}, bigPassword, "", log.Callback());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Message(), "exit status 1");
  // The echo shows sudo with its options and the tool, but no password, shell or marker.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"$ " + bin / "sudo" + " -S -p  /bin/true\n\n"});
}

}  // namespace
}  // namespace velmoras::dizezud
