#include "desktop/src/managed_runner/device_identity.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/text.h"
#include "util/uuid.h"

namespace korvel::managed_runner {

namespace {

// Two doctor calls on a fresh machine must not each create an identifier.
std::mutex device_id_mutex;

bool is_regular_file_here(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

Result<std::string> ensure_device_id(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> lock(device_id_mutex);
  std::error_code ec;
  const auto kind = std::filesystem::status(file, ec).type();
  if (kind == std::filesystem::file_type::not_found) {
    std::string id = util::Uuid::new_v4().to_string();
    TRY(write_file_atomic(file, id));
    return id;
  }
  // Whatever else is there is never replaced: a folder or an unreadable file
  // is the user's to sort out.
  if (kind == std::filesystem::file_type::directory) {
    return Err(Error("reading desktop identity: " + std::string(std::strerror(EISDIR))));
  }
  if (ec) return Err(Error("reading desktop identity: " + ec.message()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err(Error("reading desktop identity: " + std::string(std::strerror(errno))));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(Error("reading desktop identity: " + std::string(std::strerror(EIO))));
  if (!util::is_valid_utf8(text)) {
    return Err(Error("reading desktop identity: stream did not contain valid UTF-8"));
  }
  return text;
}

bool managed_config_present(const std::filesystem::path& config_dir) {
  if (is_regular_file_here(config_dir / "config.toml")) return true;
  std::error_code ec;
  std::filesystem::directory_iterator it(config_dir, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
    if (is_regular_file_here(it->path() / "config.toml")) return true;
  }
  return false;
}

Result<ManagedDoctorReport> managed_doctor(const AppFolders& folders) {
  const ManagedPaths paths = resolve_managed_paths(folders);
  TRY(create_managed_dirs(paths));
  auto id = ensure_device_id(paths.root / "device-id");
  if (!id.ok()) return Err(id.error());
  ManagedDoctorReport report;
  report.codex_home = util::decode_utf8_lossy(paths.codex_home.native());
  report.config_present = managed_config_present(paths.config_dir);
  report.engine_present = path_exists(paths.engine);
  report.enrollment_cleanup_owed = path_exists(enrollment_cleanup_marker(paths));
  report.host_label = "desktop-" + std::string(util::trim(*id));
  report.runner_present = path_exists(paths.runner);
  report.token_present = path_exists(paths.model_token_file);
  return report;
}

std::string managed_doctor_json(const ManagedDoctorReport& report) {
  // nlohmann::json keeps members in byte order of their names: the order the
  // reply promises.
  nlohmann::json out = {
      {"codex_home", report.codex_home},         {"config_present", report.config_present},
      {"engine_present", report.engine_present},
      {"enrollment_cleanup_owed", report.enrollment_cleanup_owed},
      {"host_label", report.host_label},
      {"runner_present", report.runner_present}, {"token_present", report.token_present},
  };
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvel::managed_runner
