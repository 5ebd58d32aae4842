// The proxy a Windows user set in the system's settings, for curl.
//
// curl reads the proxy variables (http_proxy, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY) by itself; on Windows most users set their proxy in the system's
// settings instead, which curl never reads. When none of those variables is
// set, the system's static proxy is used; a proxy found through automatic
// configuration (a PAC script) is not. Elsewhere there is no system setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform::http {

struct ProxySetting {
  std::string proxy;     // CURLOPT_PROXY: "host:port" or "scheme://host:port"
  std::string no_proxy;  // CURLOPT_NOPROXY: comma-separated names; may be empty
};

// The system's proxy list and bypass list, as WinHTTP gives them
// ("[scheme=][scheme://]host[:port]" entries and host patterns, each list
// separated by ';' or white space), as curl takes them for a URL of
// `scheme` ("http" or "https"): an entry for that scheme wins over one for
// every scheme; nothing when no entry applies. A bypass "*.corp.example"
// becomes "corp.example" (curl matches names below it); "<local>" and other
// patterns curl cannot express are left out.
std::optional<ProxySetting> proxy_from_system_lists(std::string_view proxies,
                                                    std::string_view bypass,
                                                    std::string_view scheme);

// What to give curl for `url`: the system's proxy when no proxy variable is
// set and the system has one for the URL's scheme; else nothing (curl's own
// rules). Read once per process.
const ProxySetting* system_proxy_for(std::string_view url);

}  // namespace korvel::platform::http
