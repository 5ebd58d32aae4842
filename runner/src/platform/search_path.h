// How the system writes its program search path (PATH's value) as one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform {

// The search path with the folder `first` before the entries of `path` (none
// when unset or empty); nothing when `first` cannot be written as one entry.
// Linux: `first`, ":", then `path` as it is, empty entries included; `first`
// may not hold ":". Windows: `path` is split at ";" outside double quotes (the
// quotes dropped), `first` goes before its entries, and they are joined with
// ";", an entry that holds ";" inside double quotes; an entry that holds a
// quote cannot be written.
std::optional<std::string> search_path_with_first(std::string_view first,
                                                  const std::optional<std::string>& path);

// The character whose presence in a folder's name keeps it off the search
// path: ':' on Linux, '"' on Windows.
char search_path_unwritable_char();

}  // namespace korvel::platform
