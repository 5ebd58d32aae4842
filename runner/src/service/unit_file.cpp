#include "service/unit_file.h"

#include <fmt/format.h>

#include "platform/dirs.h"
#include "service/backend.h"

namespace korvel::service {

namespace {

// A value in double quotes as systemd reads it: backslash and double quote
// escaped, and "%" doubled so that no specifier is expanded.
std::string unit_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// ExecStart also expands "$NAME": "$$" keeps a dollar sign.
std::string exec_quoted(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    if (c == '$') doubled += '$';
    doubled += c;
  }
  return unit_quoted(doubled);
}

}  // namespace

Result<std::filesystem::path> systemd_unit_path() {
  TRY_ASSIGN(std::filesystem::path base, platform::config_home());
  return base / "systemd" / "user" / std::string(kUnitName);
}

Result<std::string> render_unit_file(const std::filesystem::path& exe, const config::Paths& paths) {
  TRY(check_service_exe_path(exe));
  TRY(check_service_exe_path(paths.config_dir));
  TRY(check_service_exe_path(paths.data_dir));
  // Status 1 is the daemon refusing to start (nothing configured, a file that
  // does not load, a runner without credentials): restarting it would repeat
  // the refusal every few seconds until the user acts, and `korvel start` or
  // the next `runner add` starts it again. Crashes are still restarted.
  return fmt::format(
      "[Unit]\n"
      "Description=Korvel runner daemon\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart={} __run\n"
      "Environment={}\n"
      "Environment={}\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "RestartPreventExitStatus=1\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exec_quoted(exe.string()), unit_quoted("KORVEL_CONFIG_DIR=" + paths.config_dir.string()),
      unit_quoted("KORVEL_DATA_DIR=" + paths.data_dir.string()));
}

}  // namespace korvel::service
