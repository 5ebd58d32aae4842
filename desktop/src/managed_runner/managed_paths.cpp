#include "desktop/src/managed_runner/managed_paths.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "util/text.h"

namespace korvel::managed_runner {

namespace {

// One code point from UTF-8 at `i`, advancing it; U+FFFD for a bad sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

// Unicode letters and digits, whatever the process's own locale is.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

Result<AppFolders> desktop_app_folders(std::string_view app_identifier) {
  auto data = platform::data_home();
  if (!data.ok()) return Err(Error("resolving app data dir: " + data.error().full()));
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(Error("resolving resource dir: " + ec.message()));
  return AppFolders{*data / std::string(app_identifier), exe.parent_path()};
}

std::optional<std::string> adopt_generic_app_data_dir(const std::filesystem::path& data_home,
                                                      const std::filesystem::path& app_data_dir) {
  namespace fs = std::filesystem;
  const fs::path generic = data_home / "desktop";
  std::error_code ec;
  if (generic == app_data_dir || fs::exists(fs::symlink_status(app_data_dir, ec)) ||
      !fs::is_directory(fs::symlink_status(generic, ec)))
    return std::nullopt;
  // What this program puts in its data folder; anything else means the folder
  // belongs to some other program that chose the same plain name.
  static constexpr std::string_view kOurs[] = {"desktop.lock", "desktop.instance", "managed",
                                               "webview", "runtime"};
  bool marked = false;
  for (auto it = fs::directory_iterator(generic, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::find(std::begin(kOurs), std::end(kOurs), name) == std::end(kOurs)) return std::nullopt;
    marked = marked || name == "desktop.lock" || name == "managed";
  }
  if (ec || !marked) return std::nullopt;
  fs::rename(generic, app_data_dir, ec);
  if (ec)
    return "could not move the app data folder " + generic.string() + " to " +
           app_data_dir.string() + ": " + ec.message();
  return "moved the app data folder " + generic.string() + " to " + app_data_dir.string();
}

bool is_valid_slug(std::string_view slug) {
  if (slug.empty()) return false;
  for (std::size_t i = 0; i < slug.size();) {
    const char32_t c = next_code_point(slug, i);
    if (c == '-' || c == '_') continue;
    if (c == 0xFFFD || !is_letter_or_digit(c)) return false;
  }
  return true;
}

ManagedPaths resolve_managed_paths(const AppFolders& folders) {
  ManagedPaths p;
  p.root = folders.app_data_dir / "managed";
  p.bin_dir = folders.resource_dir / "bin";
  p.config_dir = p.root / "korvel";
  p.data_dir = p.root / "korvel/data";
  p.codex_home = p.root / "codex-home";
  p.runtime_dir = p.root / "runtime";
  p.model_token_file = p.root / "runtime/model.token";
  p.workdirs = p.root / "workdirs";
  p.chat_dir = p.root / "chat";
  p.engine = p.bin_dir / kEngineProgram;
  p.runner = p.bin_dir / kRunnerProgram;
  return p;
}

Result<ManagedPaths> resolve_workspace_paths(const AppFolders& folders, std::string_view slug) {
  if (!is_valid_slug(slug)) return Err(Error("Invalid workspace slug"));
  ManagedPaths p = resolve_managed_paths(folders);
  p.config_dir /= std::string(slug);
  p.data_dir = p.config_dir / "data";
  return p;
}

std::filesystem::path daemon_endpoint(const ManagedPaths& paths) {
  return paths.data_dir / "runtime" / "korvel.sock";
}

Result<std::filesystem::path> managed_daemon_socket_path(const AppFolders& folders,
                                                         std::string_view slug) {
  auto paths = resolve_workspace_paths(folders, slug);
  if (!paths.ok()) return Err(paths.error());
  return daemon_endpoint(*paths);
}

Status create_managed_dirs(const ManagedPaths& paths) {
  for (const auto* dir : {&paths.root, &paths.config_dir, &paths.data_dir, &paths.codex_home,
                          &paths.runtime_dir, &paths.workdirs}) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return Err(Error("creating " + dir->string() + ": " + ec.message()));
  }
  return ok_status();
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         platform::Access access) {
  const auto parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) {
    return Err(Error(target.string() + " has no parent"));
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Err(Error("creating " + parent.string() + ": " + ec.message()));
  const Status written = platform::write_atomic(target, bytes, access);
  if (!written.ok()) {
    return Err(Error("writing " + target.string() + ": " + written.error().full()));
  }
  return ok_status();
}

Result<std::string> managed_paths_json(const ManagedPaths& paths) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const std::pair<const char*, const std::filesystem::path*> fields[] = {
      {"root", &paths.root},
      {"config_dir", &paths.config_dir},
      {"data_dir", &paths.data_dir},
      {"codex_home", &paths.codex_home},
      {"runtime_dir", &paths.runtime_dir},
      {"model_token_file", &paths.model_token_file},
      {"workdirs", &paths.workdirs},
      {"chat_dir", &paths.chat_dir},
      {"engine", &paths.engine},
      {"runner", &paths.runner},
      {"bin_dir", &paths.bin_dir},
  };
  for (const auto& [name, path] : fields) {
    if (!util::is_valid_utf8(path->native())) {
      return Err(Error("path contains invalid UTF-8 characters"));
    }
    out[name] = path->native();
  }
  return out.dump();
}

}  // namespace korvel::managed_runner
