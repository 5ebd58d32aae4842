#include "service/backend.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/daemon_process.h"
#include "service/systemctl.h"
#include "util/async/co_try.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::service {

using boost::asio::awaitable;

namespace {

// Whether the path's own form turns into UTF-8 as it stands. A Windows name is
// UTF-16 and can hold an unpaired surrogate, which path_to_utf8 replaces.
bool converts_to_utf8(const std::filesystem::path& path, [[maybe_unused]] const std::string& text) {
#ifdef _WIN32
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
#else
  (void)path;
  return util::is_valid_utf8(text);
#endif
}

}  // namespace

Status check_service_exe_path(const std::filesystem::path& exe, std::string_view what) {
  const std::string text = util::path_to_utf8(exe);
  if (!converts_to_utf8(exe, text))
    return Err(Error::format("path is not valid UTF-8: {}", util::quoted(text)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1)
      return Err(Error::format("path contains a control character; refusing to write {}: {}", what,
                               util::quoted(text)));
  }
  return {};
}

awaitable<Result<std::unique_ptr<ServiceBackend>>> make_service_backend(
    const config::Paths& paths, std::filesystem::path executable) {
#ifdef _WIN32
  // The task scheduler is the only service manager there is; only installing
  // needs the executable's path, and looks it up then.
  co_return make_schtasks_backend(paths, std::move(executable));
#else
  if (executable.empty()) {
    auto exe = platform::current_executable();
    if (!exe.ok()) co_return Err(std::move(exe).error().context("resolving current korvel path"));
    executable = std::move(*exe);
  }
  const char* forced = std::getenv("KORVEL_SERVICE_BACKEND");
  std::string_view choice = forced ? util::trim(forced) : std::string_view();
  if (choice == "systemd") co_return make_systemd_backend(paths, std::move(executable));
  if (choice == "direct") co_return make_direct_backend(paths, std::move(executable));
  if (!choice.empty())
    co_return Err(
        Error::format("unknown KORVEL_SERVICE_BACKEND value {}; expected `systemd` or `direct`",
                      util::quoted(choice)));
  // A user manager that answers means units work; anything else (no
  // systemctl, no user bus, a container) means the direct backend.
  std::vector<std::string> args{"--user", "show-environment"};
  auto probe = co_await run_service_tool("systemctl", std::move(args));
  if (probe.ok() && probe->exit_code == 0)
    co_return make_systemd_backend(paths, std::move(executable));
  co_return make_direct_backend(paths, std::move(executable));
#endif
}

}  // namespace korvel::service
