/*
 * Tests the ISO helpers, with table cases for HumanSize and HasISOExtension and real temporary
 * directories for NewestISO and ListISOs. The NewestISOTest fixture records a start time and seeds
 * an old image, an image inside the two-second window, a directory named like an image and an
 * unrelated file. Each test shifts modification times or adds links to probe the window edge,
 * ordering by time, links and a missing directory.
 */
#include "internal/dizezud/iso.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "internal/dizezud/adapter.hpp"
#include "tests/support/support.hpp"

namespace velmoras::dizezud {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testsupport::TempDir;
using testsupport::WriteFile;

// Sets the modification time of `path` itself (a link is not followed).
void SetModTime(const std::string& path, Clock::time_point t) {
  // Nanoseconds since the epoch are split into whole seconds and a remainder for the timespec.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is, so only the modification time is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
// A relative target resolves against the link's directory, so old.iso names the image beside the
// link.
void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// 3 GiB plus 256 MiB is 3.25 GiB, printed as 3.2 by the same halfway rule; the int64 maximum
// climbs to exp 5 and prints 8.0 EiB.
TEST(HumanSizeTest, Table) {
  struct Case {
    std::int64_t size;
    std::string want;
  } cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25: halfway goes to the even digit
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {(std::int64_t{3} << 30) + (std::int64_t{1} << 28), "3.2 GiB"},
      {std::int64_t{1} << 40, "1.0 TiB"},
      {std::numeric_limits<std::int64_t>::max(), "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanSize(c.size), c.want) << c.size;
}

TEST(ISOExtensionTest, LastDotAnyCase) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"a.iso", true},       {"a.ISO", true},       {"a.Iso", true},      {".iso", true},
      {"live.tar.iso", true}, {"a.i\u017Fo", true},  // the long s folds to s
      {"a.iso.part", false}, {"iso", false},        {"a.isoo", false},    {"a.is", false},
      {"a_iso", false},      {"", false},           {"a.iso/b", false},   {"a.\u0130so", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasISOExtension(c.name), c.want) << c.name;
}

// Members are built before SetUp, so start is read before any file is written; old.iso lies an
// hour outside the window and new.ISO 1.5 s inside it.
class NewestISOTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "old.iso", "old");
    SetModTime(dir / "old.iso", start - 1h);
    WriteFile(dir / "new.ISO", "new image");
    SetModTime(dir / "new.ISO", start - 1500ms);
    MakeDir(dir / "dir.iso");  // a fresh directory named like an image never counts
    WriteFile(dir / "notes.txt", "");
  }

  TempDir dir;
  const Clock::time_point start = Clock::now();
  CLIAdapter adapter;
};

TEST_F(NewestISOTest, FindsTheImageOfTheRun) {
  auto got = adapter.NewestISO(dir.Path() + "/", start);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Path, dir / "new.ISO");  // joined and cleaned
  // 9 is the byte length of the content "new image".
  EXPECT_EQ(got->Size, 9);
  EXPECT_EQ(got->ModTime, start - 1500ms);
}

TEST_F(NewestISOTest, TwoSecondWindow) {
  // 2.5 s before start is outside the window, which leaves no candidate.
  SetModTime(dir / "new.ISO", start - 2500ms);
  auto none = adapter.NewestISO(dir.Path(), start);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no new ISO found");

  SetModTime(dir / "new.ISO", start - 2s);  // exactly on the edge still counts
  auto edge = adapter.NewestISO(dir.Path(), start);
  ASSERT_TRUE(edge.has_value()) << edge.error().Message();
  EXPECT_EQ(edge->Path, dir / "new.ISO");
}

// No upper bound applies: an image three seconds after start is the newest and is the one picked.
TEST_F(NewestISOTest, NewestByTimeNotByName) {
  WriteFile(dir / "a.iso", "a");
  SetModTime(dir / "a.iso", start + 3s);  // written after the call began: still the run's
  auto got = adapter.NewestISO(dir.Path(), start);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Path, dir / "a.iso");
}

TEST_F(NewestISOTest, LinksCountWithTheirOwnData) {
  // A link to an old image, itself new: the link is the candidate, with the
  // link's size; a dangling link named like an image counts just the same.
  MakeLink("old.iso", dir / "link.iso");
  // The link's own time, 1 s before start, beats new.ISO at 1.5 s before.
  SetModTime(dir / "link.iso", start - 1s);
  auto got = adapter.NewestISO(dir.Path(), start);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Path, dir / "link.iso");
  EXPECT_EQ(got->Size, 7);  // strlen("old.iso")

  MakeLink("missing", dir / "zz.iso");
  // A dangling link at 1 s after start wins, since lstat never follows it.
  SetModTime(dir / "zz.iso", start + 1s);
  got = adapter.NewestISO(dir.Path(), start);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Path, dir / "zz.iso");
}

TEST_F(NewestISOTest, MissingDirectoryGivesTheListingError) {
  // The ReadDir error is passed through unchanged.
  auto got = adapter.NewestISO(dir / "missing", start);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "open " + (dir / "missing") + ": No such file or directory");
}

TEST(ListISOsTest, RegularFilesThroughLinks) {
  TempDir dir;
  WriteFile(dir / "b.iso", "b");
  WriteFile(dir / "A.ISO", "a");
  WriteFile(dir / "notes.txt", "");
  MakeLink("gone.iso", dir / "c.iso");  // dangling
  MakeDir(dir / "d.iso");
  MakeLink("b.iso", dir / "e.iso");  // a link to an image is an image
  MakeLink("d.iso", dir / "f.iso");  // a link to a directory is not
  auto got = ListISOs(dir.Path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // c.iso, d.iso and f.iso are dropped because stat fails or finds no regular file, and notes.txt
  // lacks the extension.
  EXPECT_EQ(*got, (std::vector<std::string>{"A.ISO", "b.iso", "e.iso"}));

  // An existing but empty directory gives success with no names, not an error.
  auto empty = ListISOs(dir / "d.iso");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto missing = ListISOs(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace velmoras::dizezud
