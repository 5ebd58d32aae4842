// The Linux half of backend.h: systemd's user manager when it answers, the
// direct backend otherwise, unless KORVEL_SERVICE_BACKEND decides.
#include <cstdlib>

#include "platform/daemon_process.h"
#include "service/backend.h"
#include "service/os_half.h"
#include "service/systemctl.h"
#include "util/text.h"

namespace korvel::service {

using boost::asio::awaitable;

bool detail::utf8_form_is_exact(const std::filesystem::path&, const std::string& text) {
  return util::is_valid_utf8(text);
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
