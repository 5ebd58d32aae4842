/*
 * Creates temporary folders under unique names and tries to delete them, contents included, when
 * their object is destroyed. The default constructor picks a base and delegates to the other one,
 * which creates the folder or throws, so a constructed object starts with a folder that exists.
 * The file helpers work on any path; on Windows, scratch_file keeps its files in one such folder.
 */
#include "testing/support/temp_dir.h"

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace korvel::testing {

namespace {

std::filesystem::path default_base() {
#ifdef _WIN32
  return std::filesystem::temp_directory_path();
#else
  const char* base = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return base && *base ? base : "/tmp";
#endif
}

}  // namespace

TempDir::TempDir() : TempDir(default_base()) {}

TempDir::TempDir(const std::filesystem::path& base) {
#ifdef _WIN32
  // No mkdtemp: a random name, which create_directory refuses when taken.
  std::random_device random;
  // create_directory gives false for a taken name and for an error alike, so a missing base also
  // ends in the throw, after 100 tries.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "korvel-test-" << std::hex << random();
    std::error_code ec;
    if (std::filesystem::create_directory(base / name.str(), ec)) {
      path_ = std::filesystem::canonical(base / name.str());
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
#else
  std::string tmpl = base.string() + "/korvel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl, so it needs a writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = std::filesystem::canonical(tmpl);
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind (mode checks); make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory and permissions follow links: without the symlink test, a link could change the
    // mode of a folder outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // For an empty or missing file this inserts nothing and sets failbit on ss, but str() still
  // returns an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::FILE* scratch_file() {
#ifdef _WIN32
  static TempDir folder;
  static std::atomic<unsigned> next{0};
  const std::filesystem::path file = folder / ("scratch-" + std::to_string(next++));
  return _wfopen(file.c_str(), L"w+b");
#else
  return std::tmpfile();
#endif
}

}  // namespace korvel::testing
