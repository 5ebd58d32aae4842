#include <windows.h>

#include <filesystem>
#include <vector>

#include "platform/process/program_lookup.h"
#include "platform/win_util.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::platform {

namespace {

namespace fs = std::filesystem;

// ERROR_SUCCESS when `path` names a regular file, otherwise the error to report.
DWORD check_file(const fs::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// The entries of a ";"-separated list; a ";" inside double quotes belongs to
// its entry and the quotes are dropped. Empty entries are skipped.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!entry.empty()) out.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  if (!entry.empty()) out.push_back(std::move(entry));
  return out;
}

// The file `base` names: itself when it has an extension, then with each of
// `extensions` appended.
std::optional<fs::path> with_extensions(const fs::path& base,
                                        const std::vector<std::string>& extensions) {
  if (base.has_extension() && check_file(base) == ERROR_SUCCESS) return base;
  for (const auto& ext : extensions) {
    fs::path candidate = base;
    candidate += util::path_from_utf8(ext);
    if (check_file(candidate) == ERROR_SUCCESS) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> find_program(std::string_view name, std::optional<std::string_view> path_value,
                                 std::optional<std::string_view> extensions_value) {
  if (name.empty()) return Err("empty program name");
  if (name.find('\0') != std::string_view::npos) {
    return Err(Error::format("program name {} contains a NUL byte", util::quoted(name)));
  }
  std::vector<std::string> extensions;
  if (extensions_value) extensions = split_list(*extensions_value);
  if (extensions.empty()) extensions = {".COM", ".EXE", ".BAT", ".CMD"};

  if (name.find_first_of("\\/:") != std::string_view::npos) {
    fs::path path = util::path_from_utf8(name);
    if (!path.is_absolute()) {
      std::error_code ec;
      path = fs::absolute(path, ec);
      if (ec) {
        return Err(Error::format("cannot run {}: {}", util::quoted(name),
                                 win::error_text(static_cast<DWORD>(ec.value()))));
      }
    }
    path = path.lexically_normal();
    if (auto found = with_extensions(path, extensions)) return util::path_to_utf8(*found);
    // Without an extension the name itself may still be a program.
    DWORD err = check_file(path);
    if (err == ERROR_SUCCESS) return util::path_to_utf8(path);
    return Err(Error::format("cannot run {}: {}", util::quoted(util::path_to_utf8(path)),
                             win::error_text(err)));
  }

  // Unlike the system's own search, neither the working directory nor the
  // program's own folder is looked in: a program is never picked up from
  // where the child happens to run.
  if (path_value) {
    for (const auto& dir : split_list(*path_value)) {
      fs::path base = util::path_from_utf8(dir) / util::path_from_utf8(name);
      if (auto found = with_extensions(base, extensions)) return util::path_to_utf8(*found);
    }
  }
  return Err(Error::format("program {} not found on PATH", util::quoted(name)));
}

}  // namespace korvel::platform
