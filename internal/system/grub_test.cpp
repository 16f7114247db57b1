/*
 * Tests marker parsing, block replacement and the whole edit in a real temporary directory. The
 * fixture keeps 40_custom in a directory of its own and hands out generators that count their
 * runs. It also lists the directory, so each test can prove that no temporary file or unexpected
 * backup is left. Every failure case checks both the message and that the file on disk still holds
 * its old text.
 */
#include "internal/system/grub.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "tests/support/support.hpp"

namespace velmoras::system {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A complete block whose default body is an empty menuentry; each marker line ends in a line feed.
std::string block(const std::string& name, const std::string& body = "menuentry \"x\" {\n}\n") {
  return "# >>> velmoras-narvels start: " + name + " <<<\n" + body + "# >>> velmoras-narvels end: " + name + " <<<\n";
}

// In "one block", "a\n" puts the block at offset 2. In "two blocks", "mid\n" adds 4 bytes, and
// both blocks have the same size because their names have the same length.
TEST(DizezudBlocksTest, Texts) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<grubBlock> want;
    std::string error;
  } cases[] = {
      {"no markers", "#!/bin/sh\nexec tail -n +3 $0\n", {}, ""},
      {"empty", "", {}, ""},
      {"one block", "a\n" + block("live.iso"), {{2, 2 + block("live.iso").size(), "live.iso"}}, ""},
      {"empty body, no final line feed",
       "# >>> velmoras-narvels start: x <<<\n# >>> velmoras-narvels end: x <<<",
       {{0, 69, "x"}},
       ""},
      {"two blocks",
       block("a") + "mid\n" + block("b"),
       {{0, block("a").size(), "a"}, {block("a").size() + 4, 2 * block("a").size() + 4, "b"}},
       ""},
      {"NAME taken verbatim", block(" spaced  name "), {{0, block(" spaced  name ").size(), " spaced  name "}}, ""},
      {"indented marker", " " + block("a"), {}, "unrecognized Velmoras' Dizezud GRUB marker"},
      {"other marker word", "# >>> velmoras-narvels middle: a <<<\n", {}, "unrecognized Velmoras' Dizezud GRUB marker"},
      {"marker without blank", "# >>> velmoras-narvels start:a <<<\n", {}, "unrecognized Velmoras' Dizezud GRUB marker"},
      {"carriage return",
       "# >>> velmoras-narvels start: a <<<\r\n# >>> velmoras-narvels end: a <<<\r\n",
       {},
       "invalid Velmoras' Dizezud GRUB marker"},
      {"empty NAME", "# >>> velmoras-narvels start:  <<<\n", {}, "invalid Velmoras' Dizezud GRUB marker"},
      {"text after the suffix", "# >>> velmoras-narvels end: a <<< x\n", {}, "invalid Velmoras' Dizezud GRUB marker"},
      {"nested",
       "# >>> velmoras-narvels start: a <<<\n" + block("b") + "# >>> velmoras-narvels end: a <<<\n",
       {},
       "nested Velmoras' Dizezud GRUB markers"},
      {"end without start", "# >>> velmoras-narvels end: a <<<\n", {}, "unmatched Velmoras' Dizezud GRUB marker"},
      {"other NAME",
       "# >>> velmoras-narvels start: a <<<\n# >>> velmoras-narvels end: a.iso <<<\n",
       {},
       "unmatched Velmoras' Dizezud GRUB marker"},
      {"open at the end", "# >>> velmoras-narvels start: a <<<\nbody\n", {}, "incomplete Velmoras' Dizezud GRUB block"},
  };
  for (const auto& c : cases) {
    auto got = dizezudBlocks(c.content);
    // An error case expects only the message, never a partial list.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].start, c.want[i].start) << c.name << " #" << i;
      EXPECT_EQ((*got)[i].end, c.want[i].end) << c.name << " #" << i;
      EXPECT_EQ((*got)[i].name, c.want[i].name) << c.name << " #" << i;
    }
  }
}

// Adjacent blocks collapse into one entry. After a final block without a line feed, the entry's
// own line feed ends the text.
TEST(ReplaceDizezudBlocksTest, Texts) {
  const std::string entry = block("new.iso");
  struct Case {
    const char* name;
    std::string content, want;
  } cases[] = {
      {"empty file", "", entry},
      {"appended", "#!/bin/sh\n", "#!/bin/sh\n" + entry},
      {"line feed inserted", "#!/bin/sh", "#!/bin/sh\n" + entry},
      {"one block replaced in place", "head\n" + block("old.iso") + "tail\n", "head\n" + entry + "tail\n"},
      {"two blocks: first replaced, second gone",
       "head\n" + block("a") + "between\n" + block("b") + "tail",
       "head\n" + entry + "between\ntail"},
      {"adjacent blocks", block("a") + block("b"), entry},
      {"last block without line feed",
       "x\n# >>> velmoras-narvels start: a <<<\n# >>> velmoras-narvels end: a <<<",
       "x\n" + entry},
  };
  for (const auto& c : cases) {
    auto got = replaceDizezudBlocks(c.content, entry);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An indented marker makes the whole replacement fail instead of being copied as text.
  auto bad = replaceDizezudBlocks(" # >>> velmoras-narvels start: a <<<\n", entry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unrecognized Velmoras' Dizezud GRUB marker");
}

// A custom GRUB file in a directory of its own.
class ConfigureGRUBTest : public testing::Test {
 protected:
  // A 40_custom-style script with an administrator's own entry that every edit must keep.
  const std::string header = "#!/bin/sh\nexec tail -n +3 $0\n# Administrator's own entry\nmenuentry \"Mine\" {\n}\n";
  TempDir dir;
  std::string path = dir / "40_custom";
  std::string backup = path + ".velmoras-gui.bak";
  // One counter serves every generator made by tool(), so a test can assert that the tool never
  // ran.
  int generated = 0;

  // A generator that counts its runs and returns `output`.
  EntryGenerator tool(const std::string& output) {
    // The output is captured by value, so the generator outlives the argument.
    return [this, output]() -> platform::Result<std::string> {
      ++generated;
      return output;
    };
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    // File names only, so the assertions see every temporary file and backup.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.insert(e.path().filename());
    return names;
  }
};

// The old file has two blocks with text between them. The coloured output has a plain line outside
// any block, ends without a line feed, and uses "\x1b[m" without parameters.
TEST_F(ConfigureGRUBTest, ReplacesOldBlocksWithTheColouredToolOutput) {
  const std::string old = header + block("old.iso") + "# after\n" + block("older.iso");
  WriteFile(path, old);
  const std::string output =
      "\x1b[1;32mGenerating entry\x1b[0m\n"
      "\x1b[36m# >>> velmoras-narvels start: live.iso <<<\x1b[0m\n"
      "menuentry \"Live ISO\" {\n  loopback loop /home/dizezud/live.iso\n}\n"
      "\x1b[36m# >>> velmoras-narvels end: live.iso <<<\x1b[m";  // no final line feed
  ASSERT_EQ(configureDizezudGRUB(path, "/home/dizezud/live.iso", tool(output)), std::nullopt);
  EXPECT_EQ(generated, 1);
  const std::string entry =
      "# >>> velmoras-narvels start: live.iso <<<\nmenuentry \"Live ISO\" {\n  loopback loop "
      "/home/dizezud/live.iso\n}\n# >>> velmoras-narvels end: live.iso <<<\n";
  // The entry takes the first block's place, the second block is gone, and "# after" between them
  // stays.
  EXPECT_EQ(ReadFile(path), header + entry + "# after\n");
  EXPECT_EQ(ReadFile(backup), old);
  // Only the file and its backup remain; each temporary file was renamed away.
  EXPECT_EQ(entries(), (std::set<std::string>{"40_custom", "40_custom.velmoras-gui.bak"}));

  // A second run keeps the file as it was before that run as the backup.
  const std::string again = block("live.iso", "other\n");
  // A bare name as the ISO path is its own base name.
  ASSERT_EQ(configureDizezudGRUB(path, "live.iso", tool(again)), std::nullopt);
  EXPECT_EQ(ReadFile(backup), header + entry + "# after\n");
  EXPECT_EQ(ReadFile(path), header + again + "# after\n");
}

// Each broken file must fail with its marker message before the tool runs, leaving the file
// unchanged and writing no backup.
TEST_F(ConfigureGRUBTest, MarkerErrorsOfTheFileStopBeforeTheToolRuns) {
  struct Case {
    std::string content, error;
  } cases[] = {
      {header + " " + block("a"), "unrecognized Velmoras' Dizezud GRUB marker"},
      {header + "# >>> velmoras-narvels start: a <<<\r\n", "invalid Velmoras' Dizezud GRUB marker"},
      {"# >>> velmoras-narvels start: a <<<\n" + block("b"), "nested Velmoras' Dizezud GRUB markers"},
      {"# >>> velmoras-narvels end: a <<<\n", "unmatched Velmoras' Dizezud GRUB marker"},
      {header + "# >>> velmoras-narvels start: a <<<\n", "incomplete Velmoras' Dizezud GRUB block"},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.content);
    auto err = configureDizezudGRUB(path, "live.iso", tool(block("live.iso")));
    ASSERT_TRUE(err.has_value()) << c.error;
    EXPECT_EQ(err->Message(), c.error);
    EXPECT_EQ(ReadFile(path), c.content) << c.error;
    EXPECT_EQ(entries(), std::set<std::string>{"40_custom"}) << c.error;
  }
  // Counted over all cases: none of them ran the generator.
  EXPECT_EQ(generated, 0);
}

// The file itself is valid, so each failure comes from the generator. A wrong block count or name
// gives one message, a broken marker keeps the parser's message, and a failed run is wrapped.
TEST_F(ConfigureGRUBTest, RejectsWrongToolOutput) {
  const std::string wrongEntry = "Dizezud did not return exactly one marked entry for the selected ISO";
  struct Case {
    const char* name;
    EntryGenerator generate;
    std::string error;
  } cases[] = {
      {"no block", tool("nothing to see\n"), wrongEntry},
      {"two blocks", tool(block("live.iso") + block("live.iso")), wrongEntry},
      {"another NAME", tool(block("other.iso")), wrongEntry},
      {"the whole path as NAME", tool(block("/home/dizezud/live.iso")), wrongEntry},
      {"broken marker", tool("# >>> velmoras-narvels start: live.iso <<<\n"), "incomplete Velmoras' Dizezud GRUB block"},
      {"tool failed", [] { return platform::Result<std::string>(platform::Fail("exit status 3")); },
       "generate ISO boot entry: exit status 3"},
  };
  const std::string old = header + block("old.iso");
  for (const auto& c : cases) {
    WriteFile(path, old);
    auto err = configureDizezudGRUB(path, "/home/dizezud/live.iso", c.generate);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Message(), c.error) << c.name;
    EXPECT_EQ(ReadFile(path), old) << c.name;
    EXPECT_EQ(entries(), std::set<std::string>{"40_custom"}) << c.name;
  }
}

TEST_F(ConfigureGRUBTest, RefusesWhatIsNoRegularFile) {
  WriteFile(dir / "real", header);
  // A symlink to a regular file is refused, and its target keeps its text.
  ASSERT_EQ(::symlink((dir / "real").c_str(), path.c_str()), 0);
  auto err = configureDizezudGRUB(path, "live.iso", tool(block("live.iso")));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), path + " must be a regular file");
  EXPECT_EQ(ReadFile(dir / "real"), header);

  std::filesystem::remove(path);
  // A directory at the path is refused the same way.
  std::filesystem::create_directory(path);
  err = configureDizezudGRUB(path, "live.iso", tool(block("live.iso")));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), path + " must be a regular file");

  // A missing file fails at lstat; like the two cases above, it stops before the tool runs.
  err = configureDizezudGRUB(dir / "missing", "live.iso", tool(block("live.iso")));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "lstat " + dir / "missing" + ": No such file or directory");
  EXPECT_EQ(generated, 0);
}

// Each change happens inside the generator, that is, between the first read and the recheck.
TEST_F(ConfigureGRUBTest, NoticesAChangeWhileTheToolRuns) {
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"content edited", [&] { WriteFile(path, header + "# edited\n"); }},
      {"file replaced with the same content",
       [&] {
         // A new file renamed over the path has a new inode but the same text, so only the device
         // and inode check can notice it.
         WriteFile(dir / "new", ReadFile(path));
         std::filesystem::rename(dir / "new", path);
       }},
  };
  for (const auto& c : cases) {
    WriteFile(path, header);
    auto err = configureDizezudGRUB(path, "live.iso", [&]() -> platform::Result<std::string> {
      c.change();
      return block("live.iso");
    });
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Message(), path + " changed during ISO inspection; please retry") << c.name;
    // Nothing is written: no backup and no temporary file.
    EXPECT_EQ(entries(), std::set<std::string>{"40_custom"}) << c.name;
  }
}

TEST_F(ConfigureGRUBTest, KeepsModeAndOwner) {
  // The file must keep 0755, and the backup gets 0755 & 0666 = 0644.
  WriteFile(path, header, 0755);
  // Only root can set another owner; otherwise the owner checks still hold with the test's own
  // IDs.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 12345, 23456), 0);  // an owner other than ours
  }
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(configureDizezudGRUB(path, "live.iso", tool(block("live.iso"))), std::nullopt);
  struct stat file, bak;
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(backup.c_str(), &bak), 0);
  EXPECT_EQ(file.st_mode & 07777, 0755u);
  EXPECT_EQ(bak.st_mode & 07777, 0644u);
  EXPECT_EQ(file.st_uid, before.st_uid);
  EXPECT_EQ(file.st_gid, before.st_gid);
  EXPECT_EQ(bak.st_uid, before.st_uid);
  EXPECT_EQ(bak.st_gid, before.st_gid);
  EXPECT_NE(file.st_ino, before.st_ino);  // replaced, not rewritten in place
}

TEST_F(ConfigureGRUBTest, RemovesTemporaryFilesAKillLeftBehind) {
  WriteFile(path, header);
  // A one-digit suffix and 4294967295, the longest suffix a 32-bit number can give; both must be
  // removed.
  for (const char* name : {".velmoras-grub-7", ".velmoras-grub-4294967295"}) WriteFile(dir / name, "partial");
  // Not of our naming, or no plain file: kept.
  const std::set<std::string> others = {".velmoras-grub-", ".velmoras-grub-12a", "velmoras-grub-3", ".velmoras-grub-8"};
  WriteFile(dir / ".velmoras-grub-", "");
  WriteFile(dir / ".velmoras-grub-12a", "");
  WriteFile(dir / "velmoras-grub-3", "");
  // The name matches, but the entry is a symlink, not a regular file.
  std::filesystem::create_symlink(dir / "40_custom", dir / ".velmoras-grub-8");
  ASSERT_EQ(configureDizezudGRUB(path, "live.iso", tool(block("live.iso"))), std::nullopt);
  std::set<std::string> want = others;
  want.insert({"40_custom", "40_custom.velmoras-gui.bak"});
  EXPECT_EQ(entries(), want);
}

// The backup path is a non-empty directory, so renaming the backup's temporary file onto it fails.
// The error names that temporary file, and 40_custom keeps its text.
TEST_F(ConfigureGRUBTest, AFailedWriteLeavesNoTemporaryFile) {
  // The backup cannot replace a directory: the edit stops at the backup.
  WriteFile(path, header);
  std::filesystem::create_directories(backup + "/kept");
  auto err = configureDizezudGRUB(path, "live.iso", tool(block("live.iso")));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Message().starts_with("rename " + dir.Path() + "/.velmoras-grub-")) << err->Message();
  EXPECT_EQ(ReadFile(path), header);
  // The directory at the backup path remains, and the temporary file is gone.
  EXPECT_EQ(entries(), (std::set<std::string>{"40_custom", "40_custom.velmoras-gui.bak"}));

  // Nor does a write into the temporary file that fails half-way, as on a
  // full disk: here files may not grow past 4 KiB for the moment.
  {
    struct SmallFiles {
      rlimit old{};
      // Set before the constructor body runs. With SIGXFSZ ignored, an oversize write returns
      // EFBIG instead of ending the process.
      void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed test
      SmallFiles() {
        ::getrlimit(RLIMIT_FSIZE, &old);
        // Only the soft limit drops to 4096 bytes; the hard limit is kept, so the old limit can be
        // restored.
        const rlimit small{4096, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      // Restores the limit and the signal handler at the end of the block, so later tests write
      // normally.
      ~SmallFiles() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
      }
    } smallFiles;
    // 65536 bytes exceed the 4096-byte limit, so WriteAll fails part-way; nullptr skips the owner
    // change.
    err = writeGRUBFile(dir / "other", std::string(65536, 'x'), nullptr, 0644);
  }
  ASSERT_TRUE(err.has_value());
  // WriteAll's message carries no path.
  EXPECT_EQ(err->Message(), "write: " + std::string(std::strerror(EFBIG)));
  // Neither "other" nor its temporary file exists afterwards.
  EXPECT_EQ(entries(), (std::set<std::string>{"40_custom", "40_custom.velmoras-gui.bak"}));
}

}  // namespace
}  // namespace velmoras::system
