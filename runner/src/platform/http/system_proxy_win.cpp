// WinHTTP's reading of the user's proxy settings (what the system's settings
// page writes), taken once per process.
#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/http/system_proxy.h"
#include "platform/http/url.h"
#include "util/path_text.h"

namespace korvel::platform::http {
namespace {

// A variable's value (the environment is case-blind here); nothing when unset.
std::optional<std::string> variable(const char* name) {
  const std::wstring wide = util::path_from_utf8(name).wstring();
  // Without a buffer the call returns the size needed, terminator included, or 0 when the variable
  // is unset.
  const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  // On success the count leaves out the terminator, so it is below `n`; a larger one means the
  // value grew between the two calls. A variable set to nothing gives 0 and counts as unset.
  if (got == 0 || got >= n) return std::nullopt;
  value.resize(got);
  return util::path_to_utf8(std::filesystem::path(value));
}

// Takes ownership of a string WinHTTP allocated: copies it as UTF-8, then frees it, so `text` must
// not be used afterwards. Null gives an empty string.
std::string take(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = util::path_to_utf8(std::filesystem::path(text));
  ::GlobalFree(text);
  return out;
}

struct SystemLists {
  std::string proxies;
  std::string bypass;
};

SystemLists read_system_lists() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  // On failure both lists stay empty, from which proxy_from_system_lists makes no setting.
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  // Called only to free the string; the script's address is not used.
  take(config.lpszAutoConfigUrl);
  SystemLists out;
  out.proxies = take(config.lpszProxy);
  out.bypass = take(config.lpszProxyBypass);
  return out;
}

}  // namespace

const ProxySetting* system_proxy_for(std::string_view url) {
  struct Settings {
    std::optional<ProxySetting> http;
    std::optional<ProxySetting> https;
  };
  // Initialised by the first call, with other threads waiting until it is done. Later changes to
  // the settings or variables go unseen.
  static const Settings settings = [] {
    Settings s;
    const SystemLists lists = read_system_lists();
    const std::optional<std::string> no_proxy = variable("NO_PROXY");
    auto for_scheme = [&](const char* scheme) {
      std::optional<ProxySetting> chosen;
      // Left empty, so that system_proxy_for returns null for this scheme and curl follows its
      // variables.
      if (variables_name_a_proxy(scheme, &variable)) return chosen;
      chosen = proxy_from_system_lists(lists.proxies, lists.bypass, scheme);
      if (chosen && no_proxy) add_to_bypass(*chosen, *no_proxy);
      return chosen;
    };
    s.http = for_scheme("http");
    s.https = for_scheme("https");
    return s;
  }();
  // Any URL that does not start with "https:" in lower case gets the http setting.
  const std::optional<ProxySetting>& chosen =
      url.starts_with("https:") ? settings.https : settings.http;
  if (!chosen) return nullptr;
  // A URL whose host cannot be read fails in curl, where it says why.
  const Result<UrlAuthority> where = url_authority(url);
  if (where.ok() && goes_direct(*chosen, where->host)) return nullptr;
  // Points into the static settings, so the caller may keep it but does not own it.
  return &*chosen;
}

}  // namespace korvel::platform::http
