// The proxy a Windows user set in the system's settings, for curl.
//
// curl reads the proxy variables (http_proxy, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY) by itself; on Windows most users set their proxy in the system's
// settings instead, which curl never reads. Unless a variable names a proxy
// for the URL's scheme, the system's static proxy is used, with NO_PROXY's
// hosts added to its bypass list (NO_PROXY names no proxy: a developer's
// tools set it behind a mandatory system proxy); a proxy found through
// automatic configuration (a PAC script) is not. Elsewhere there is no
// system setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::platform::http {

struct ProxySetting {
  std::string proxy;     // CURLOPT_PROXY: "host:port" or "scheme://host:port"
  std::string no_proxy;  // CURLOPT_NOPROXY: comma-separated names; may be empty
  // "<local>" was in the bypass list: names without a dot go direct.
  bool bypass_local = false;
};

// The system's proxy list and bypass list, as WinHTTP gives them
// ("[scheme=][scheme://]host[:port]" entries and host patterns, each list
// separated by ';' or white space), as curl takes them for a URL of
// `scheme` ("http" or "https"): an entry for that scheme wins over one for
// every scheme; nothing when no entry applies. A bypass "*.corp.example"
// becomes "corp.example" (curl matches names below it); an address pattern
// "10.*" or "192.168.*" becomes the range it matches ("10.0.0.0/8",
// "192.168.0.0/16"); "<local>" sets bypass_local; other patterns curl cannot
// express are left out.
std::optional<ProxySetting> proxy_from_system_lists(std::string_view proxies,
                                                    std::string_view bypass,
                                                    std::string_view scheme);

// Whether a request to `host` (as url_authority reads it) goes direct although
// `setting` names a proxy, as Windows' own stack decides it beyond what curl's
// list can say: loopback always (the system never sends it through a proxy),
// and a name without a dot when the bypass list holds "<local>".
bool goes_direct(const ProxySetting& setting, std::string_view host);

// Whether one of the variables curl reads for a URL of `scheme` names a
// proxy (`value` gives a variable's value, or nothing when it is unset or
// empty): then curl's own choice stands. http_proxy and ALL_PROXY for
// "http", HTTPS_PROXY and ALL_PROXY for "https"; NO_PROXY is none of them.
bool variables_name_a_proxy(std::string_view scheme,
                            std::optional<std::string> (*value)(const char* name));

// `setting` with the hosts of a NO_PROXY value (curl's form: names and
// ranges separated by commas or blanks) added to its bypass list.
void add_to_bypass(ProxySetting& setting, std::string_view no_proxy);

// What to give curl for `url`: the system's proxy when no variable names one
// for the URL's scheme and the system has one for it; else nothing (curl's
// own rules). Read once per process.
const ProxySetting* system_proxy_for(std::string_view url);

}  // namespace korvel::platform::http
