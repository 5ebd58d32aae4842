// The desktop's identity as a managed host, and the `managed_doctor` report.
//
// The identity is a random UUID created once and kept in the managed root's
// "device-id" file; the host label the front end shows and enrolls runners
// under is "desktop-" plus that identifier. The report says which items of
// the managed setup are in place, for the front end to decide what to
// provision next.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/src/managed_runner/managed_paths.h"
#include "util/result.h"

namespace korvel::managed_runner {

// The file's text when it exists (not checked as a UUID; "reading desktop
// identity: {error}" when it cannot be read or is not UTF-8, the file left as
// it is); otherwise a new random identifier, written atomically. Calls are
// serialised, so two first calls end up with the one identifier on disk.
Result<std::string> ensure_device_id(const std::filesystem::path& file);

struct ManagedDoctorReport {
  std::string codex_home;
  bool config_present = false;
  bool engine_present = false;
  // The clean-up a sign-out owes the cloud (see enrollment_cleanup_marker).
  bool enrollment_cleanup_owed = false;
  std::string host_label;
  bool runner_present = false;
  bool token_present = false;
  bool operator==(const ManagedDoctorReport&) const = default;
};

// A managed `korvel` configuration exists: config_dir/config.toml, or
// config.toml in a folder directly inside config_dir (links passed over). A
// path that cannot be looked up counts as absent.
bool managed_config_present(const std::filesystem::path& config_dir);

// Creates the managed folders and the identity when missing, then looks the
// rest up afresh.
Result<ManagedDoctorReport> managed_doctor(const AppFolders& folders);

// The reply: the six members in the order of their names.
std::string managed_doctor_json(const ManagedDoctorReport& report);

}  // namespace korvel::managed_runner
