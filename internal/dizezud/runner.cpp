#include "internal/dizezud/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

namespace velmoras::dizezud {

namespace {

using platform::Error;
using platform::Fail;
using platform::Status;

// Runs elevated in front of the tool whenever standard input carries a
// secret. It skips the lines before the marker line, so the tool's standard
// input never holds the password: sudo leaves the password line unread when
// it needs none (cached credentials, a rule without a password). With a
// passphrase, the rest of the marker line is the passphrase as octal escapes
// for printf: it never shows in an argument list (world-readable, and logged
// by sudo), any byte, a line feed included, arrives exactly, and a sudo that
// reads the line as another password guess never sees it in clear. The "x"
// keeps trailing line feeds from the command substitution.
std::string markerPrelude(bool withPassphrase) {
  return std::string("while IFS= read -r line; do case $line in \"$1\"*) ") +
         (withPassphrase ? "p=$(printf \"${line#\"$1\"}x\"); DIZEZUD_LUKS_PASSPHRASE=${p%x}; "
                           "export DIZEZUD_LUKS_PASSPHRASE; "
                         : "") +
         "shift; exec \"$@\";; esac; done; echo '" +
         (withPassphrase ? "LUKS passphrase" : "start line") + " not received on standard input' >&2; exit 1";
}

// Every byte as a three-digit octal escape ("\101" for "A").
std::string octalEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 4);
  for (unsigned char c : text) {
    out += '\\';
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
  }
  return out;
}

platform::Result<std::string> randomMarker() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return Fail(Error::FromErrno(errno, "getrandom"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string marker;
  for (unsigned char b : bytes) {
    marker += kHex[b >> 4];
    marker += kHex[b & 0xf];
  }
  return marker;
}

// The whole environment with the passphrase in place of any inherited value:
// programs disagree on which of two equal names wins.
std::vector<std::string> environWithPassphrase(const std::string& passphrase) {
  const std::string prefix = "DIZEZUD_LUKS_PASSPHRASE=";
  std::vector<std::string> env = platform::Environ();
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + passphrase);
  return env;
}

std::string echoLine(const std::vector<std::string>& elements) {
  std::string line = "$ ";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) line += ' ';
    line += elements[i];
  }
  return line + "\n\n";
}

// Closes the descriptor it owns.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads and drops everything until the end of the stream.
void discardUntilEnd(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char scrap[65536];
  for (;;) {
    const ssize_t n = ::read(fd, scrap, sizeof scrap);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// One output stream's reader, started before the child: a thread that cannot
// be made then leaves no child running.
struct Reader {
  std::promise<int> stream;     // the descriptor to read; -1 when the child did not start
  std::future<bool> delivered;  // every line handed on; true when the stream ended
  std::thread thread;
};

Status startReader(Reader& r, int cancelFd, const AppendLog& appendLog) {
  std::promise<bool> delivered;
  r.delivered = delivered.get_future();
  try {
    r.thread = std::thread(
        [stream = r.stream.get_future(), delivered = std::move(delivered), cancelFd, &appendLog]() mutable {
          const int fd = stream.get();
          if (fd < 0) {
            delivered.set_value(true);
            return;
          }
          const bool ended = detail::readLines(fd, cancelFd, appendLog);
          delivered.set_value(ended);
          // A process that the child left behind still writes here: taking
          // its output spares it a SIGPIPE, until it lets go of the pipe.
          if (!ended) discardUntilEnd(fd);
          ::close(fd);
        });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start an output reader: ") + e.what());
  }
  return std::nullopt;
}

// Echoes, starts, feeds the input, streams both outputs, waits for the exit.
Status run(const detail::PrivilegedCommand& cmd, const AppendLog& appendLog) {
  appendLog(echoLine(cmd.shown));
  OwnedFd cancel{::eventfd(0, EFD_CLOEXEC)};
  if (cancel.fd < 0) return Error::FromErrno(errno, "eventfd");
  Reader out, err;
  Status failed = startReader(out, cancel.fd, appendLog);
  if (!failed) failed = startReader(err, cancel.fd, appendLog);
  platform::Child child;
  if (!failed) {
    auto started = platform::Start(cmd.command);
    if (started) {
      child = std::move(*started);
    } else {
      failed = started.error();
    }
  }
  if (failed) {
    for (Reader* r : {&out, &err}) {
      if (!r->thread.joinable()) continue;
      r->stream.set_value(-1);
      r->thread.join();
    }
    return failed;
  }
  out.stream.set_value(child.ReleaseStdout());
  err.stream.set_value(child.ReleaseStderr());

  // After the readers run: a child that writes before it reads cannot block
  // us both. A child that went away makes this fail; its outcome decides.
  if (child.StdinFd() >= 0) {
    (void)platform::WriteAll(child.StdinFd(), cmd.input);
    ::close(child.ReleaseStdin());
  }
  Status outcome = child.Wait();

  const auto deadline = std::chrono::steady_clock::now() + platform::kOutputGrace;
  out.delivered.wait_until(deadline);
  err.delivered.wait_until(deadline);
  const std::uint64_t one = 1;
  (void)!::write(cancel.fd, &one, sizeof one);
  for (Reader* r : {&out, &err}) {
    // A reader still taking a stream's leftovers goes on alone.
    if (r->delivered.get()) {
      r->thread.join();
    } else {
      r->thread.detach();
    }
  }
  return outcome;
}

// The first CR or LF. memchr over steps of a few KiB: quick on one long line
// and on many short ones alike.
size_t findLineEnd(std::string_view data) {
  constexpr size_t kStep = 4096;
  for (size_t at = 0; at < data.size(); at += kStep) {
    std::string_view step = data.substr(at, kStep);
    const size_t lf = step.find('\n');
    const size_t i = std::min(lf, step.substr(0, lf).find('\r'));
    if (i != std::string_view::npos) return at + i;
  }
  return std::string_view::npos;
}

}  // namespace

namespace detail {

platform::Result<PrivilegedCommand> privilegedCommand(const std::string& dizezudPath,
                                                      const std::vector<std::string>& args,
                                                      const std::string& adminPassword,
                                                      const std::string& luksPassphrase) {
  PrivilegedCommand c;
  std::vector<std::string> wrapper;  // the elevating program and its options; none as root
  if (platform::EffectiveUID() != 0) {
    if (!adminPassword.empty()) {
      auto sudo = platform::LookPath("sudo");
      if (!sudo) return Fail("sudo not found: install sudo or run GUI as root");
      wrapper = {*sudo, "-S", "-p", ""};
      c.input = adminPassword + "\n";
    } else if (auto sudo = PasswordlessSudo()) {
      wrapper = {*sudo};
    } else if (auto pkexec = platform::LookPath("pkexec")) {
      wrapper = {*pkexec};
    } else {
      return Fail("neither sudo nor pkexec found: install sudo/polkit or run GUI as root");
    }
  }

  std::vector<std::string> tool = {dizezudPath};
  tool.insert(tool.end(), args.begin(), args.end());
  c.shown = wrapper;
  c.shown.insert(c.shown.end(), tool.begin(), tool.end());

  std::vector<std::string> argv = wrapper;
  if (wrapper.empty()) {
    if (!luksPassphrase.empty()) c.command.env = environWithPassphrase(luksPassphrase);
  } else if (!adminPassword.empty() || !luksPassphrase.empty()) {
    auto marker = randomMarker();
    if (!marker) return Fail(marker.error());
    argv.insert(argv.end(), {"/bin/sh", "-c", markerPrelude(!luksPassphrase.empty()), "sh", *marker});
    c.input += *marker + octalEscaped(luksPassphrase) + "\n";
  }
  argv.insert(argv.end(), tool.begin(), tool.end());

  c.command.path = argv.front();
  c.command.args.assign(argv.begin() + 1, argv.end());
  c.command.in = c.input.empty() ? platform::Stdio::Null : platform::Stdio::Pipe;
  c.command.out = platform::Stdio::Pipe;
  c.command.err = platform::Stdio::Pipe;
  return c;
}

Scan scanLinesOrCR(std::string_view data, bool atEOF) {
  const size_t i = findLineEnd(data);
  if (i == std::string_view::npos) {
    if (atEOF && !data.empty()) return {data.size(), data};
    return {};
  }
  if (data[i] == '\n') return {i + 1, data.substr(0, i)};
  if (i + 1 < data.size()) return {data[i + 1] == '\n' ? i + 2 : i + 1, data.substr(0, i)};
  if (atEOF) return {i + 1, data.substr(0, i)};
  return {};
}

LineSplitter::LineSplitter(const AppendLog& appendLog) : appendLog_(appendLog), buf_(kInitialBuffer + 1) {}

std::span<char> LineSplitter::Space() {
  const size_t capacity = buf_.size() - 1;
  if (end_ == capacity && start_ == 0) {
    if (capacity < kMaxBuffer) {
      buf_.resize(2 * capacity + 1);
    } else {
      // Full and no line end in it: hand it on as a piece. A CR at the very
      // end may begin a CR LF, so it stays to end the line after more input.
      const size_t piece = buf_[end_ - 1] == '\r' ? end_ - 1 : end_;
      const char kept = std::exchange(buf_[piece], '\n');
      appendLog_.Lines({buf_.data(), piece + 1});
      buf_[piece] = kept;
      afterPiece_ = true;
      start_ = piece;
    }
  }
  if (end_ == buf_.size() - 1) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - 1 - end_};
}

void LineSplitter::Commit(size_t n) {
  end_ += n;
  emitLines(false);
}

void LineSplitter::Finish() { emitLines(true); }

void LineSplitter::emitLines(bool atEOF) {
  // The lines found are gathered in place, each ended by one "\n" (a CR or
  // CR LF becomes a LF), and handed on in one call.
  const size_t first = start_;
  size_t gathered = start_;
  for (;;) {
    Scan s = scanLinesOrCR({buf_.data() + start_, end_ - start_}, atEOF);
    if (s.advance == 0) break;
    // The terminator right after a piece ends that long line; it is no line of its own.
    if (!(afterPiece_ && s.line->empty())) {
      if (gathered != start_) std::memmove(buf_.data() + gathered, s.line->data(), s.line->size());
      gathered += s.line->size();
      buf_[gathered++] = '\n';  // the terminator's place, or the spare byte at the end of input
    }
    afterPiece_ = false;
    start_ += s.advance;
  }
  if (gathered > first) appendLog_.Lines({buf_.data() + first, gathered - first});
}

namespace {

// One read into the splitter: the bytes read, 0 at the end, -1 on an error.
ssize_t readInto(int fd, LineSplitter& lines, size_t most) {
  std::span<char> space = lines.Space();
  ssize_t n;
  do {
    n = ::read(fd, space.data(), std::min(space.size(), most));
  } while (n < 0 && errno == EINTR);
  if (n > 0) lines.Commit(static_cast<size_t>(n));
  return n;
}

// A pipe of 1 MiB in place of the usual 64 KiB lets a child that prints a
// lot run ahead of the reader instead of waiting for it at every 64 KiB. A
// pipe that cannot grow (a limit of the system) stays as it is.
void widenPipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(LineSplitter::kMaxBuffer)); }

// Takes only what is in the pipe now: a process that keeps writing into it
// must not keep the reader.
void drain(int fd, LineSplitter& lines) {
  int left = 0;
  if (::ioctl(fd, FIONREAD, &left) < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (left > 0) {
    ssize_t n = readInto(fd, lines, static_cast<size_t>(left));
    if (n <= 0) return;
    left -= static_cast<int>(n);
  }
}

}  // namespace

bool readLines(int fd, int cancelFd, const AppendLog& appendLog) {
  widenPipe(fd);
  LineSplitter lines(appendLog);
  pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
  bool ended = true;
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      drain(fd, lines);
      ended = false;
      break;
    }
    if (readInto(fd, lines, SIZE_MAX) <= 0) break;
  }
  lines.Finish();
  return ended;
}

}  // namespace detail

std::optional<std::string> PasswordlessSudo() {
  auto sudo = platform::LookPath("sudo");
  if (!sudo) return std::nullopt;
  platform::Status probe =
      platform::Run({.path = *sudo, .args = {"-n", "true"}, .out = platform::Stdio::Null, .err = platform::Stdio::Null});
  if (probe) return std::nullopt;
  return *sudo;
}

platform::Status CLIAdapter::RunPrivileged(const std::string& dizezudPath, const std::vector<std::string>& args,
                                           const std::string& adminPassword, const std::string& luksPassphrase,
                                           const AppendLog& appendLog) const {
  auto cmd = detail::privilegedCommand(dizezudPath, args, adminPassword, luksPassphrase);
  if (!cmd) return cmd.error();
  return run(*cmd, appendLog);
}

}  // namespace velmoras::dizezud
