// The Windows half of backend.h: the scheduled task is the one service.
#include "service/backend.h"
#include "service/os_half.h"

namespace korvel::service {

using boost::asio::awaitable;

bool detail::utf8_form_is_exact(const std::filesystem::path& path, const std::string&) {
  const std::wstring& wide = path.native();
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto c = static_cast<char16_t>(wide[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      const auto next = static_cast<char16_t>(wide[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

// The task scheduler is the only service manager there is; only installing
// needs the executable's path, and looks it up then.
awaitable<Result<std::unique_ptr<ServiceBackend>>> make_service_backend(
    const config::Paths& paths, std::filesystem::path executable) {
  co_return make_schtasks_backend(paths, std::move(executable));
}

}  // namespace korvel::service
