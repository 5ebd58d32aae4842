/*
 * Builds a desktop entry that starts the program and makes it the default handler of its URL
 * schemes in the user's mimeapps.list. register_url_schemes does the disk work and takes both
 * contents from functions that touch no files, desktop_entry_text and merge_mimeapps, so these can
 * be tested on plain strings. The entry is written before the list that names it, and the first
 * step that fails ends the run with its error.
 */
#include "desktop/src/shell/scheme_registration.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "util/text.h"

namespace korvel::desktop {
namespace {

// One argument of an Exec line. Quoted only when it holds a character the
// desktop-entry rules reserve: simple readers of the line (xdg-open's generic
// mode takes its first word as the program) do not unquote. Inside quotes the
// reserved characters are escaped; "%" is doubled either way (field codes).
std::string exec_quote(const std::string& arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument takes the quoted path too and comes out as a pair of quotes; bare, it would
  // vanish from the line.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) {
    std::string plain;
    for (char c : arg) {
      if (c == '%') plain += '%';
      plain += c;
    }
    return plain;
  }
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  // The desktop-entry reader unescapes backslashes once more for string values.
  std::string doubled;
  // With both passes the path /opt/a"b becomes "/opt/a\"b" and then "/opt/a\\"b" in the file; one
  // level alone would be used up before the Exec rules are applied.
  for (char c : out) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  return doubled;
}

// A missing file gives empty text, as on a first start. A file that can't be opened is an error,
// which stops the caller before it replaces the list.
Result<std::string> read_file_or_empty(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return std::string();
  std::ifstream in(p, std::ios::binary);
  if (!in) return Err(Error(fmt::format("reading {}", p.string())));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string desktop_entry_text(const std::filesystem::path& executable,
                               const std::vector<std::string>& schemes,
                               std::string_view app_identifier) {
  std::string mime;
  for (const std::string& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Korvel\nComment=URL:{} protocol\nExec={} %u\n"
      "Icon=korvel-desktop\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
      app_identifier, exec_quote(executable.string()), mime);
}

std::string merge_mimeapps(std::string_view existing, const std::vector<std::string>& schemes) {
  std::vector<std::string> lines;
  std::string_view rest = existing;
  while (!rest.empty()) {
    // A final newline adds no empty last line, while blank lines inside the text survive as empty
    // strings.
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  auto is_ours = [&](const std::string& line) {
    // The "=" ends the match, so registering "korvel" leaves a line for "korvel-x" alone.
    for (const std::string& s : schemes)
      if (line.starts_with("x-scheme-handler/" + s + "=")) return true;
    return false;
  };
  std::vector<std::string> ours;
  for (const std::string& s : schemes)
    ours.push_back("x-scheme-handler/" + s + "=" + std::string(kDesktopEntryName));

  std::vector<std::string> out;
  bool in_defaults = false, placed = false;
  for (const std::string& line : lines) {
    if (line.starts_with("[")) {
      in_defaults = line == "[Default Applications]";
      out.push_back(line);
      // Our lines go in once, under the first such group; old ones are dropped in every group of
      // that name.
      if (in_defaults && !placed) {
        out.insert(out.end(), ours.begin(), ours.end());
        placed = true;
      }
      continue;
    }
    if (in_defaults && is_ours(line)) continue;
    out.push_back(line);
  }
  if (!placed) {
    // A blank line sets the new group apart, unless the text is empty or already ends in one.
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.emplace_back("[Default Applications]");
    out.insert(out.end(), ours.begin(), ours.end());
  }
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

bool in_managed_package_folder(const std::filesystem::path& executable) {
  // Compares whole path components, so a folder that merely begins with the name doesn't count.
  for (const auto& part : executable)
    if (util::ascii_lower(part.string()) == "windowsapps") return true;
  return false;
}

Status register_url_schemes(const std::filesystem::path& executable,
                            const std::vector<std::string>& schemes,
                            std::string_view app_identifier) {
  // Both base folders are resolved before anything is written, so an unusable environment leaves
  // no half registration.
  auto data = platform::data_home();
  if (!data.ok()) return std::move(data).error();
  auto config = platform::config_home();
  if (!config.ok()) return std::move(config).error();
  std::filesystem::path apps = data.value() / "applications";
  if (Status s = platform::create_dir_all(apps, platform::Access::others_read); !s.ok()) return s;
  if (Status s = platform::write_atomic(apps / kDesktopEntryName,
                                        desktop_entry_text(executable, schemes, app_identifier),
                                        platform::Access::others_read);
      !s.ok())
    return s;
  if (Status s = platform::create_dir_all(config.value(), platform::Access::owner_only); !s.ok())
    return s;
  std::filesystem::path list = config.value() / "mimeapps.list";
  auto existing = read_file_or_empty(list);
  if (!existing.ok()) return std::move(existing).error();
  return platform::write_atomic(list, merge_mimeapps(existing.value(), schemes),
                                platform::Access::others_read);
}

}  // namespace korvel::desktop
