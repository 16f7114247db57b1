/*
 * Small helpers shared by the tests: a directory and an environment variable bound to a scope,
 * reading and writing files, the locations the runner passes in, and a polling wait that keeps a
 * Qt event loop turning.
 */
#include "tests/support/support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmoras::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces XXXXXX in place in tmpl's buffer.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmoras-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failure leaves the directory
  // behind.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // A variable set to "" is saved and restored as "", one that was unset is unset again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  // Missing parent directories are created; the inner scope closes the stream before chmod.
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body, 0755);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  // A missing or unreadable file gives "".
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string PathWith(const std::string& dir) {
  const char* p = std::getenv("PATH");
  return dir + ":" + (p ? p : "/usr/bin:/bin");
}

std::string SourceDir() {
  const char* d = std::getenv("VELMORAS_SOURCE_DIR");
  return d ? d : ".";
}

std::string BinaryDir() {
  const char* d = std::getenv("VELMORAS_BINARY_DIR");
  return d ? d : ".";
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    // One last check after the deadline; with a zero deadline pred runs twice.
    if (std::chrono::steady_clock::now() >= end) return pred();
    // Events are processed only on the application's own thread.
    if (QCoreApplication::instance() != nullptr && QThread::currentThread() == QCoreApplication::instance()->thread()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool CanUnshareMounts() {
  if (::geteuid() != 0) return false;
  // Runs through the shell; a failure to start counts as false.
  return std::system("unshare --mount true >/dev/null 2>&1") == 0;
}

}  // namespace velmoras::testsupport
