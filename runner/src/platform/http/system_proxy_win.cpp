// WinHTTP's reading of the user's proxy settings (what the system's settings
// page writes), taken once per process.
#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <filesystem>

#include "platform/http/system_proxy.h"
#include "platform/http/url.h"
#include "util/path_text.h"

namespace korvel::platform::http {
namespace {

// The variables curl itself reads (the environment is case-blind here).
bool proxy_variable_set() {
  for (const wchar_t* name : {L"http_proxy", L"HTTPS_PROXY", L"ALL_PROXY", L"NO_PROXY"}) {
    if (::GetEnvironmentVariableW(name, nullptr, 0) > 0) return true;
  }
  return false;
}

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
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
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
  static const Settings settings = [] {
    Settings s;
    if (proxy_variable_set()) return s;
    const SystemLists lists = read_system_lists();
    s.http = proxy_from_system_lists(lists.proxies, lists.bypass, "http");
    s.https = proxy_from_system_lists(lists.proxies, lists.bypass, "https");
    return s;
  }();
  const std::optional<ProxySetting>& chosen =
      url.starts_with("https:") ? settings.https : settings.http;
  if (!chosen) return nullptr;
  // A URL whose host cannot be read fails in curl, where it says why.
  const Result<UrlAuthority> where = url_authority(url);
  if (where.ok() && goes_direct(*chosen, where->host)) return nullptr;
  return &*chosen;
}

}  // namespace korvel::platform::http
