/*
 * Turns a null-terminated array of "NAME=value" strings plus a list of edits into the owned list a
 * child is started with. The base is copied first, one entry per name, then the edits run in order
 * over that copy, so each sees the result of those before it. Lookup, replacement and removal
 * share one name comparison, which ignores ASCII case on Windows and is exact elsewhere. The first
 * invalid edit ends the build with an error and the partial list is discarded.
 */
#include "platform/process/environment.h"

#include <algorithm>

#include "util/text.h"

namespace korvel::platform::detail {

namespace {

#ifdef _WIN32
// Windows compares variable names without regard to case: "Path" is PATH.
constexpr char kPathSeparator = ';';
bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}
// Entries such as "=C:=C:\\work" (a drive's current folder) start with "=".
constexpr std::size_t kNameStart = 1;
#else
constexpr char kPathSeparator = ':';
bool same_name(std::string_view a, std::string_view b) { return a == b; }
constexpr std::size_t kNameStart = 0;
#endif

// The size test comes first so that indexing at name.size() stays in range. Requiring "=" right
// there rejects longer names: for "PATH", the entry "PATHX=1" has "X" at index 4.
bool matches(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' &&
         same_name(std::string_view(entry).substr(0, name.size()), name);
}

Status check_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Err(Error::format("invalid environment variable name {}", util::quoted(name)));
  }
  return {};
}

// Overwriting in place keeps the entry's position and the one-entry-per-name rule; the name takes
// the spelling given here.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return matches(e, name); });
  if (it != env.end()) {
    *it = std::move(entry);
  } else {
    env.push_back(std::move(entry));
  }
}

}  // namespace

// The view points into `env` and is valid only until that entry changes. A variable set to nothing
// yields an empty view, not nullopt.
std::optional<std::string_view> find_variable(const std::vector<std::string>& env,
                                              std::string_view name) {
  for (const auto& e : env) {
    if (matches(e, name)) return std::string_view(e).substr(name.size() + 1);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> build_environment(const std::vector<EnvEdit>& edits,
                                                   const char* const* base) {
  std::vector<std::string> env;
  // A null `base` is accepted and gives an empty starting list.
  for (const char* const* p = base; p && *p; ++p) {
    std::string_view entry(*p);
    size_t eq = entry.find('=', kNameStart);
    if (eq == 0 || eq == std::string_view::npos) continue;
    // Keep only the first of duplicate names, as getenv would see it.
    if (find_variable(env, entry.substr(0, eq))) continue;
    env.emplace_back(entry);
  }

  for (const auto& edit : edits) {
    switch (edit.kind) {
      case EnvEdit::Kind::kSet: {
        TRY(check_name(edit.name));
        if (edit.value.find('\0') != std::string::npos) {
          return Err(Error::format("value of environment variable {} contains a NUL byte",
                                   util::quoted(edit.name)));
        }
        set_variable(env, edit.name, edit.value);
        break;
      }
      case EnvEdit::Kind::kRemove: {
        TRY(check_name(edit.name));
        std::erase_if(env, [&](const auto& e) { return matches(e, edit.name); });
        break;
      }
      case EnvEdit::Kind::kClear:
        env.clear();
        break;
      case EnvEdit::Kind::kPrependPath: {
        if (edit.value.find('\0') != std::string::npos) {
          return Err(Error::format("PATH folder {} contains a NUL byte", util::quoted(edit.value)));
        }
        std::string path = edit.value;
        auto old = find_variable(env, "PATH");
        // `old` views the entry about to be replaced, so its text is copied into `path` before
        // set_variable runs. An empty PATH adds no separator, which would otherwise leave an empty
        // trailing element.
        if (old && !old->empty()) path += kPathSeparator + std::string(*old);
        set_variable(env, "PATH", path);
        break;
      }
    }
  }
  return env;
}

}  // namespace korvel::platform::detail
