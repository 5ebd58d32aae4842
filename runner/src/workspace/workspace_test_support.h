// Small git repositories for the tests of this folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvel::workspace::test {

inline int sh(const std::string& cmd) {
  std::string full = "GIT_TERMINAL_PROMPT=0 " + cmd + " >/dev/null 2>&1";
  return std::system(full.c_str());
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A bare origin with one commit on main, and a clone of it.
inline void make_origin_and_clone(const std::filesystem::path& root) {
  auto origin = root / "origin.git";
  auto seed = root / "seed";
  sh("git init -q --bare -b main " + q(origin));
  sh("git init -q -b main " + q(seed));
  write_file(seed / "README", "hello\n");
  write_file(seed / ".gitignore", "ignored/\n");
  sh("cd " + q(seed) +
     " && git -c user.email=t@t -c user.name=t add -A && git -c user.email=t@t -c user.name=t "
     "commit -qm init && git push -q " +
     q(origin) + " main");
  sh("git clone -q " + q(origin) + " " + q(root / "clone"));
  sh("cd " + q(root / "clone") + " && git config user.email t@t && git config user.name t");
}

}  // namespace korvel::workspace::test
