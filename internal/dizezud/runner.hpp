#pragma once

// The inside of CLIAdapter::RunPrivileged, open to its tests.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dizezud/adapter.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/process.hpp"

namespace velmoras::dizezud::detail {

// One privileged run, ready to start.
struct PrivilegedCommand {
  platform::Command command;       // what is started, streams and environment included
  std::vector<std::string> shown;  // the echo line's elements: no secret, no plumbing
  std::string input;               // written to standard input, which then ends
};

// Chooses how to elevate: directly as root, sudo with the password, sudo when
// its probe needs none, else pkexec.
platform::Result<PrivilegedCommand> privilegedCommand(const std::string& dizezudPath,
                                                      const std::vector<std::string>& args,
                                                      const std::string& adminPassword,
                                                      const std::string& luksPassphrase);

struct Scan {
  std::size_t advance = 0;               // bytes consumed; 0 asks for more input
  std::optional<std::string_view> line;  // without its terminator
};

// Splits at LF, CR LF or a lone CR. A CR at the end of `data` waits for more
// input unless `atEOF`, so a CR LF split between two reads is one terminator.
Scan scanLinesOrCR(std::string_view data, bool atEOF);

// Buffers one stream and hands the complete lines of each read, each ended by
// one "\n", to appendLog at once, straight from the buffer. A line that does
// not fit in kMaxBuffer goes out in pieces of that size.
class LineSplitter {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxBuffer = 1024 * 1024;

  explicit LineSplitter(const AppendLog& appendLog);
  // Room for the next read; never empty.
  std::span<char> Space();
  // `n` bytes were read into Space().
  void Commit(std::size_t n);
  // The input ended: the rest becomes the last line.
  void Finish();

 private:
  void emitLines(bool atEOF);

  const AppendLog& appendLog_;
  std::vector<char> buf_;  // one byte more than is read into: room for the "\n" of a piece or the last line
  std::size_t start_ = 0, end_ = 0;
  bool afterPiece_ = false;  // the last delivery was a piece of a longer line
};

// Reads `fd` into lines until its end or, once `cancelFd` is readable, until
// what is already in the pipe is taken. True when the stream ended; `fd`
// stays open either way.
bool readLines(int fd, int cancelFd, const AppendLog& appendLog);

}  // namespace velmoras::dizezud::detail
