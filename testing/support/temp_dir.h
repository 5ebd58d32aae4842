// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace korvel::testing {

class TempDir {
 public:
  TempDir();
  // Under `base` instead (which must exist).
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
// Reads the whole file; empty if it does not exist.
std::string read_file(const std::filesystem::path& path);

// A scratch file open for reading and writing, as std::tmpfile() gives, or
// null. Under wine tmpfile() makes its files in the drive's root and fails now
// and then with many tests at once, so there it is a file in a folder of the
// process's own, removed at exit.
std::FILE* scratch_file();

}  // namespace korvel::testing
