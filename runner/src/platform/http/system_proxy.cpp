/*
 * Turns the system's proxy and bypass lists into the strings curl takes. proxy_from_system_lists
 * picks one proxy entry and has bypass_for_curl rewrite the bypass patterns, with address_range
 * handling the numeric ones. What curl's list cannot say stays behind as the bypass_local flag,
 * which goes_direct reads later, per host. The functions keep no state, so a caller first asks
 * variables_name_a_proxy, then builds the setting and extends it with add_to_bypass.
 */
#include "platform/http/system_proxy.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/http/url.h"

namespace korvel::platform::http {
namespace {

// The pieces are views into `list`, whose text must outlive them. Runs of separators yield no
// empty pieces: "a;; b" split at "; " gives "a" and "b".
std::vector<std::string_view> entries_of(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(separators, at);
    const std::string_view entry = list.substr(at, end == std::string_view::npos ? end : end - at);
    if (!entry.empty()) out.push_back(entry);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

std::vector<std::string_view> entries(std::string_view list) { return entries_of(list, "; \t\r\n"); }

// "10.*", "192.168.*", "10.1.2.*" (and "10.*.*.*"): the address range the
// pattern matches, in curl's CIDR form; nothing for any other pattern.
std::optional<std::string> address_range(std::string_view pattern) {
  // Unlike entries_of, this split keeps empty parts, so "10..*" yields an empty octet and is
  // turned down below.
  std::vector<std::string_view> octets;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = pattern.find('.', at);
    octets.push_back(pattern.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (octets.size() > 4) return std::nullopt;
  std::size_t fixed = 0;
  while (fixed < octets.size() && octets[fixed] != "*") {
    const std::string_view o = octets[fixed];
    // The length and digit tests run before std::stoi, which therefore sees one to three digits
    // and cannot throw.
    if (o.empty() || o.size() > 3 || o.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(o)) > 255)
      return std::nullopt;
    ++fixed;
  }
  if (fixed == 0 || fixed == octets.size()) return std::nullopt;
  for (std::size_t i = fixed; i < octets.size(); ++i) {
    if (octets[i] != "*") return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += i < fixed ? std::string(octets[i]) : "0";
  }
  return out + "/" + std::to_string(8 * fixed);
}

struct CurlBypass {
  std::string no_proxy;
  bool local = false;
};

CurlBypass bypass_for_curl(std::string_view bypass) {
  CurlBypass out;
  auto add = [&out](std::string_view entry) {
    if (!out.no_proxy.empty()) out.no_proxy += ',';
    out.no_proxy += entry;
  };
  for (std::string_view pattern : entries(bypass)) {
    if (pattern == "<local>") {
      out.local = true;
      continue;
    }
    // Tried before the wild card test below, which would drop "10.*" for its star.
    if (std::optional<std::string> range = address_range(pattern)) {
      add(*range);
      continue;
    }
    if (pattern.starts_with("*.")) pattern.remove_prefix(2);
    // Wild cards inside a name have no curl form.
    if (pattern.empty() || pattern.find_first_of("*<>,") != std::string_view::npos) continue;
    add(pattern);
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
  CurlBypass direct = bypass_for_curl(bypass);
  // The chosen view is copied here, so the result does not depend on the caller's text.
  return ProxySetting{std::string(*chosen), std::move(direct.no_proxy), direct.local};
}

bool variables_name_a_proxy(std::string_view scheme,
                            std::optional<std::string> (*value)(const char* name)) {
  // Lower case for http because curl does not read HTTP_PROXY.
  const char* own = scheme == "https" ? "HTTPS_PROXY" : "http_proxy";
  for (const char* name : {own, "ALL_PROXY"}) {
    if (std::optional<std::string> v = value(name); v && !v->empty()) return true;
  }
  return false;
}

void add_to_bypass(ProxySetting& setting, std::string_view no_proxy) {
  for (std::string_view host : entries_of(no_proxy, ", \t")) {
    if (!setting.no_proxy.empty()) setting.no_proxy += ',';
    setting.no_proxy += host;
  }
}

bool goes_direct(const ProxySetting& setting, std::string_view host) {
  // setting.no_proxy is not consulted here, since curl applies that list itself.
  if (is_loopback_host(host)) return true;
  // An address literal is no name: IPv6 has colons, IPv4 dots.
  return setting.bypass_local && host.find_first_of(".:[") == std::string_view::npos;
}

}  // namespace korvel::platform::http
