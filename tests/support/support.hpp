#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velmoras::testsupport {

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
// A shell script: "#!/bin/sh\n" + body, executable.
void WriteScript(const std::string& path, const std::string& body);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// $PATH with `dir` first.
std::string PathWith(const std::string& dir);

// The source tree and build tree, as the test runner passes them.
std::string SourceDir();
std::string BinaryDir();

// Polls `pred` (processing Qt events when a Qt application exists) until it is
// true or the deadline passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

// True when this process may create private mount namespaces (root, unshare).
bool CanUnshareMounts();

}  // namespace velmoras::testsupport
