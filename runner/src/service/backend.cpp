#include "service/backend.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/daemon_process.h"
#include "service/systemctl.h"
#include "util/async/co_try.h"
#include "util/text.h"
#include "util/path_text.h"

namespace korvel::service {

using boost::asio::awaitable;

Status check_service_exe_path(const std::filesystem::path& exe) {
  const std::string text = util::path_to_utf8(exe);
  if (!util::is_valid_utf8(text))
    return Err(Error::format("path is not valid UTF-8: {}", util::quoted(text)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1)
      return Err(Error::format("path contains a control character; refusing to write service: {}",
                               util::quoted(text)));
  }
  return {};
}

awaitable<Result<std::unique_ptr<ServiceBackend>>> make_service_backend(
    const config::Paths& paths, std::filesystem::path executable) {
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
}

}  // namespace korvel::service
