// Test side of the fake agents: the built fake put in a test's folder under
// the agent's own name, as the adapter finds the real program.
#pragma once

#include <filesystem>
#include <string>

namespace korvel::testing {

// The built fake as the test reaches it. The build names it with the host's
// path; a Windows test under wine reaches that through its Z: drive.
inline std::filesystem::path built_fake(const std::string& built) {
#ifdef _WIN32
  return std::filesystem::path(built.starts_with("/") ? "Z:" + built : built).make_preferred();
#else
  return built;
#endif
}

// `dir`/`name`, running the built fake: a link to it on Linux; on Windows a
// copy named `name`.exe (a Windows program is a file of its own, and the fake
// learns its folder from it).
inline std::filesystem::path install_fake(const std::string& built,
                                          const std::filesystem::path& dir,
                                          const std::string& name) {
#ifdef _WIN32
  const std::filesystem::path program = dir / (name + ".exe");
  std::filesystem::copy_file(built_fake(built), program,
                             std::filesystem::copy_options::overwrite_existing);
#else
  const std::filesystem::path program = dir / name;
  std::filesystem::create_symlink(built, program);
#endif
  return program;
}

}  // namespace korvel::testing
