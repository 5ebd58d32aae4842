/*
 * Works out a Git installation's root from the folder names above its git.exe, then probes the
 * disk for a shell under that root.
 */
#include "workspace/setup_shell.h"

#include <cctype>
#include <system_error>

namespace korvel::workspace {

namespace fs = std::filesystem;

namespace {

// Only the folder's side is lowered, so `name` must be lower case: "CMD" matches "cmd", never the
// reverse.
bool names(const fs::path& folder, std::string_view name) {
  std::string text = folder.filename().string();
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != name[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> shell_beside_git(const fs::path& git_program) {
  fs::path folder = git_program.parent_path();
  fs::path root;
  if (names(folder, "cmd")) {
    root = folder.parent_path();
  } else if (names(folder, "bin")) {
    // From Git/mingw64/bin the root is Git, one level further up than from Git/bin.
    root = names(folder.parent_path(), "mingw64") ? folder.parent_path().parent_path()
                                                  : folder.parent_path();
  } else {
    return std::nullopt;
  }
  for (const fs::path& shell : {root / "bin" / "sh.exe", root / "usr" / "bin" / "sh.exe"}) {
    std::error_code ec;
    // With `ec` a missing candidate is passed over instead of throwing.
    if (fs::is_regular_file(shell, ec)) return shell;
  }
  return std::nullopt;
}

}  // namespace korvel::workspace
