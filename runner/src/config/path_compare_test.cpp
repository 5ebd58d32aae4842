#include "config/path_compare.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"

namespace korvel::config {
namespace path_compare_test {
namespace fs = std::filesystem;

TEST(NormalizePath, OneFormForExistingAndMissingPaths) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kSymlinks);
  korvel::testing::TempDir dir;  // already canonical
  const fs::path real = dir / "real";
  fs::create_directories(real / "repo");
  fs::create_symlink(real, dir / "link");
  korvel::testing::write_file(real / "file", "x");

  struct Case {
    fs::path input;
    fs::path expected;
  };
  const Case cases[] = {
      {"", ""},
      {dir / "link" / "repo", real / "repo"},
      {dir / "link" / "repo" / ".", real / "repo"},
      {dir / "link" / "repo" / "new" / "deeper", real / "repo" / "new" / "deeper"},
      {dir / "link" / "new" / ".." / "repo", real / "repo"},
      // ".." after an existing link goes to the link target's parent.
      {dir / "link" / ".." / "real", real},
      {dir / "link" / "gone" / ".." / ".." / "link", real},
      {dir / "link" / "file" / "below", real / "file" / "below"},
      {dir / "missing" / "a" / "..", dir / "missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path(c.input), c.expected) << c.input;
  }

  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(normalize_path(dir / "dangling" / "x"), dir / "dangling" / "x");
}

TEST(PathsOverlap, ComponentWise) {
  struct Case {
    fs::path a, b;
    bool overlap;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b", "/a", true},      {"/a", "/a/b/", true},
      {"/a/bc", "/a/b", false}, {"/a//b", "/a/b/.", true}, {"/x", "/y", false},
      {"", "/anything", true},  {"/", "/anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
    EXPECT_EQ(paths_overlap(c.b, c.a), c.overlap) << c.b << " / " << c.a;
  }
  EXPECT_EQ(relate_resolved("/a/b", "/a"), PathRelation::FirstInsideSecond);
  EXPECT_EQ(relate_resolved("/a", "/a/b"), PathRelation::SecondInsideFirst);
  EXPECT_EQ(relate_resolved("/", "/a"), PathRelation::SecondInsideFirst);
  EXPECT_EQ(relate_resolved("/a/b", "/a/b"), PathRelation::Equal);
  EXPECT_EQ(relate_resolved("", "/a"), PathRelation::SecondInsideFirst);
  EXPECT_EQ(relate_resolved("/a/bc", "/a/b"), PathRelation::Disjoint);
}

}  // namespace path_compare_test
}  // namespace korvel::config
