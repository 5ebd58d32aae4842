#include "platform/http/system_proxy.h"

#include <vector>

namespace korvel::platform::http {
namespace {

std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of("; \t\r\n", at);
    const std::string_view entry = list.substr(at, end == std::string_view::npos ? end : end - at);
    if (!entry.empty()) out.push_back(entry);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

std::string bypass_for_curl(std::string_view bypass) {
  std::string out;
  for (std::string_view pattern : entries(bypass)) {
    if (pattern.starts_with("*.")) pattern.remove_prefix(2);
    // "<local>" (names without a dot) and wild cards inside a name have no
    // curl form.
    if (pattern.empty() || pattern.find_first_of("*<>,") != std::string_view::npos) continue;
    if (!out.empty()) out += ',';
    out += pattern;
  }
  return out;
}

}  // namespace

std::optional<ProxySetting> proxy_from_system_lists(std::string_view proxies,
                                                    std::string_view bypass,
                                                    std::string_view scheme) {
  std::optional<std::string_view> for_scheme;
  std::optional<std::string_view> for_all;
  for (std::string_view entry : entries(proxies)) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!for_all) for_all = entry;
    } else if (entry.substr(0, eq) == scheme && eq + 1 < entry.size()) {
      if (!for_scheme) for_scheme = entry.substr(eq + 1);
    }
  }
  const std::optional<std::string_view> chosen = for_scheme ? for_scheme : for_all;
  if (!chosen) return std::nullopt;
  return ProxySetting{std::string(*chosen), bypass_for_curl(bypass)};
}

}  // namespace korvel::platform::http
