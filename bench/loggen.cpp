// Writes a tool's worth of log output as fast as it can: lines of about 100
// bytes, alternating between standard output and standard error, one in ten
// in colour. With --progress most lines are progress redraws ended by a lone
// CR, as a tool that redraws its progress bar in place writes them.
// --line-bytes makes every line that long (plain, with its terminator), and
// --no-final-newline leaves the last one unended. --rate writes N lines a
// second, each with its own write, as a line-buffered tool does.
//
//   loggen [--lines N] [--progress] [--line-bytes B] [--no-final-newline] [--rate N]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kLineBytes = 100;  // with its terminator; colour codes come on top

// One output stream with its own buffer, written in whole blocks.
struct Stream {
  int fd;
  char buf[kBlock + 512];
  size_t used = 0;

  void flush() {
    size_t done = 0;
    while (done < used) {
      ssize_t n = ::write(fd, buf + done, used - done);
      if (n < 0) std::exit(1);  // the reader went away
      done += static_cast<size_t>(n);
    }
    used = 0;
  }
  void put(std::string_view s) {
    std::memcpy(buf + used, s.data(), s.size());
    used += s.size();
  }
  void putNumber(unsigned long v, int width) {
    char tmp[24];
    auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
    for (int pad = width - static_cast<int>(end - tmp); pad > 0; --pad) buf[used++] = '0';
    put({tmp, static_cast<size_t>(end - tmp)});
  }
  void fillTo(size_t lineStart, size_t bytes) {
    static constexpr std::string_view kFiller =
        " lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore"
        " lorem ipsum dolor sit amet";
    const size_t have = used - lineStart;
    if (have < bytes) put(kFiller.substr(0, bytes - have));
  }
};

Stream out{STDOUT_FILENO, {}};
Stream err{STDERR_FILENO, {}};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) std::exit(1);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Lines of `bytes` bytes each, written in blocks of up to 64 KiB.
void longLines(unsigned long lines, size_t bytes, bool finalNewline) {
  std::string block(kBlock, 'x');
  for (size_t i = 0; i < kBlock; i += 80) block[i] = ' ';
  for (unsigned long i = 0; i < lines; ++i) {
    const int fd = (i % 2 == 0) ? STDOUT_FILENO : STDERR_FILENO;
    const bool ended = finalNewline || i + 1 < lines;
    size_t left = ended ? bytes - 1 : bytes;
    while (left > 0) {
      const size_t n = std::min(left, kBlock);
      writeAll(fd, std::string_view(block).substr(0, n));
      left -= n;
    }
    if (ended) writeAll(fd, "\n");
  }
}

// `rate` lines a second, paced in 1 ms steps, each line its own write.
void trickle(unsigned long lines, unsigned long rate) {
  timespec next;
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  std::string line;
  unsigned long due = 0;
  for (unsigned long i = 0; i < lines;) {
    due += rate;  // thousandths of a line per 1 ms step
    for (; due >= 1000 && i < lines; due -= 1000, ++i) {
      line = (i % 2 == 0 ? "out " : "err ") + std::to_string(i) + ":";
      line.resize(kLineBytes - 1, '.');
      line += '\n';
      writeAll(i % 2 == 0 ? STDOUT_FILENO : STDERR_FILENO, line);
    }
    next.tv_nsec += 1'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long lines = 1'000'000;
  bool progress = false;
  size_t lineBytes = 0;
  bool finalNewline = true;
  unsigned long rate = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--lines" && i + 1 < argc) {
      lines = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--progress") {
      progress = true;
    } else if (a == "--line-bytes" && i + 1 < argc) {
      lineBytes = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--no-final-newline") {
      finalNewline = false;
    } else if (a == "--rate" && i + 1 < argc) {
      rate = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: loggen [--lines N] [--progress] [--line-bytes B] [--no-final-newline] [--rate N]\n");
      return 2;
    }
  }
  if (lineBytes > 1) {
    longLines(lines, lineBytes, finalNewline);
    return 0;
  }
  if (rate > 0) {
    trickle(lines, rate);
    return 0;
  }

  for (unsigned long i = 0; i < lines; ++i) {
    Stream& s = (i % 2 == 0) ? out : err;
    const bool colour = i % 10 == 3;
    // In the progress variant nine lines in ten are redraws of one line.
    const bool redraw = progress && i % 10 != 9;
    if (colour) s.put("\x1b[1;32m");
    const size_t textStart = s.used;
    if (redraw) {
      s.put("progress ");
      s.putNumber(i * 100 / lines, 3);
      s.put("% [");
      s.putNumber(i, 7);
      s.put("/");
      s.putNumber(lines, 7);
      s.put("]");
    } else {
      s.put(s.fd == STDOUT_FILENO ? "out " : "err ");
      s.putNumber(i, 7);
      s.put(":");
    }
    s.fillTo(textStart, kLineBytes - 1);
    if (colour) s.put("\x1b[0m");
    s.put(redraw ? "\r" : "\n");
    if (s.used >= kBlock) s.flush();
  }
  out.flush();
  err.flush();
  return 0;
}
