#include "config/path_compare.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/path_text.h"

namespace korvel::config {
namespace path_compare_test {
namespace fs = std::filesystem;

// Where links cannot be made (this Windows build), "link" is the real folder
// itself and the rows still show "..", missing names and existing prefixes.
TEST(NormalizePath, OneFormForExistingAndMissingPaths) {
  korvel::testing::TempDir temp;
#ifdef _WIN32
  const fs::path dir = normalize_path(temp.path());  // the stored form
  const fs::path real = dir / "real";
  const fs::path link = real;
  fs::create_directories(real / "repo");
#else
  const fs::path dir = temp.path();  // already canonical
  const fs::path real = dir / "real";
  const fs::path link = dir / "link";
  fs::create_directories(real / "repo");
  fs::create_symlink(real, link);
#endif
  korvel::testing::write_file(real / "file", "x");

  struct Case {
    fs::path input;
    fs::path expected;
  };
  const Case cases[] = {
      {"", ""},
      {link / "repo", real / "repo"},
      {link / "repo" / ".", real / "repo"},
      {link / "repo" / "new" / "deeper", real / "repo" / "new" / "deeper"},
      {link / "new" / ".." / "repo", real / "repo"},
      // ".." after an existing link goes to the link target's parent.
      {link / ".." / "real", real},
      {link / "gone" / ".." / ".." / link.filename(), real},
      {link / "file" / "below", real / "file" / "below"},
      {dir / "missing" / "a" / "..", dir / "missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path(c.input), c.expected) << c.input;
  }

#ifndef _WIN32
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(normalize_path(dir / "dangling" / "x"), dir / "dangling" / "x");
#endif
}

#ifdef _WIN32
// Drive and UNC roots, both separators, letter case ignored; an existing
// path in the form the system stores it.
TEST(NormalizePath, WindowsRootsSeparatorsAndCase) {
  korvel::testing::TempDir dir;
  fs::create_directories(dir / "Real" / "Repo");
  const fs::path real = normalize_path(dir / "Real");  // the stored form
  struct Case {
    fs::path input;
    fs::path expected;
  };
  const Case cases[] = {
      {"", ""},
      {"C:\\windows-not-here\\x", "C:\\windows-not-here\\x"},
      {"c:/missing//a/./b/", "C:\\missing\\a\\b"},
      {"C:\\missing\\a\\..\\b", "C:\\missing\\b"},
      {"C:\\..\\missing", "C:\\missing"},
      {"C:\\", "C:\\"},
      {dir / "real" / "REPO", real / "Repo"},
      {dir / "REAL" / "new" / ".." / "repo" / "deeper", real / "Repo" / "deeper"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::path_to_utf8(normalize_path(c.input)), util::path_to_utf8(c.expected))
        << c.input;
  }
  EXPECT_TRUE(util::path_to_utf8(real).ends_with("\\Real")) << real;
}

TEST(PathsOverlap, WindowsPathsNestAcrossSeparatorsAndCase) {
  struct Case {
    fs::path a, b;
    bool overlap;
  };
  const Case cases[] = {
      {"C:\\work\\repo", "C:\\work\\repo\\sub", true},
      {"C:\\work\\repo", "c:/WORK/Repo/sub/", true},
      {"C:\\work\\repo", "C:\\work\\repository", false},
      {"C:\\work", "D:\\work", false},
      {"C:\\", "C:\\anything", true},
      {"\\\\server\\share\\a", "\\\\SERVER\\share\\a\\b", true},
      {"\\\\server\\share\\a", "\\\\server\\other\\a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
    EXPECT_EQ(paths_overlap(c.b, c.a), c.overlap) << c.b << " / " << c.a;
  }
}
#endif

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
