/*
 * Picks the machine's name by trying sources in turn and taking the first that is set, not empty
 * and valid UTF-8. hostname_from holds the order and gets its inputs as parameters; hostname_or
 * feeds it the real environment and kernel name, and both public entry points go through
 * hostname_or.
 */
#include "cli/hostname.h"

#include <cstdlib>

#include "platform/hostname.h"
#include "util/text.h"

namespace korvel::cli {

namespace {

bool usable(const std::optional<std::string>& v) {
  return v && !v->empty() && util::is_valid_utf8(*v);
}

}  // namespace

std::string hostname_from(const std::function<std::optional<std::string>(const char*)>& getenv,
                          const std::optional<std::string>& kernel_name,
                          std::string_view fallback) {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    if (auto v = getenv(name); usable(v)) return *v;
  }
  // Login shells rarely export HOSTNAME on Linux, so the kernel's name is the
  // usual source here.
  if (usable(kernel_name)) return *kernel_name;
  return std::string(fallback);
}

namespace {

std::string hostname_or(std::string_view fallback) {
  return hostname_from(
      [](const char* name) -> std::optional<std::string> {
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      },
      platform::kernel_host_name(), fallback);
}

}  // namespace

std::string hostname() { return hostname_or("runner"); }

std::string host_label(std::string_view fallback) {
  std::string name = hostname_or(fallback);
  // The view points into name, so the result is copied out. A HOSTNAME of two spaces passes
  // usable() and is caught only here.
  std::string_view trimmed = util::trim(name);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

}  // namespace korvel::cli
