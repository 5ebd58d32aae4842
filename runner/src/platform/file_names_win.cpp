#include "platform/case_map.h"
#include "platform/dirs.h"
#include "platform/file_names.h"
#include "util/text.h"

namespace korvel::platform {

std::string comparable_path_text(std::string text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const util::DecodedChar c = util::decode_utf8_at(text, pos);
    if (c.length == 0) break;
    util::append_utf8(folded, to_upper_case(c.code_point));
    pos += c.length;
  }
  return folded;
}

bool file_name_is_dot_git(std::string_view name) {
  name = name.substr(0, name.find(':'));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const std::string lower = util::ascii_lower(name);
  if (lower == ".git") return true;
  constexpr std::string_view kAlias = "git~";
  return lower.size() > kAlias.size() && lower.starts_with(kAlias) &&
         lower.find_first_not_of("0123456789", kAlias.size()) == std::string::npos;
}

std::optional<std::filesystem::path> resolve_existing_name(const std::filesystem::path& path) {
  // The name the system itself gives the open file: links followed, letter
  // case as stored.
  return final_path(path);
}

}  // namespace korvel::platform
