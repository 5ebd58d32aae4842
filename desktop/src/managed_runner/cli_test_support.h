// Shared by the tests of the command-line tool's detection, login and
// install: small shell-script programs and a recorder of install-log events.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/src/managed_runner/cli_runner.h"
#include "testing/support/temp_dir.h"

namespace korvel::managed_runner::test {

// An executable shell script at `path` with `body` after the "#!/bin/sh" line.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
  korvel::testing::write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

// Every event the code under test emitted, in emission order.
class EventLog {
 public:
  EmitEvent emitter() {
    return [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mu_);
      names_.emplace_back(name);
      payloads_.push_back(nlohmann::ordered_json::parse(payload));
    };
  }
  std::vector<nlohmann::ordered_json> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  // The `line` of each notice (a payload without `stream`).
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& p : payloads()) {
      if (!p.contains("stream")) out.push_back(p["line"].get<std::string>());
    }
    return out;
  }
  // The lines of one stream in emission order.
  std::vector<std::string> lines(const std::string& stream) const {
    std::vector<std::string> out;
    for (const auto& p : payloads()) {
      if (p.contains("stream") && p["stream"] == stream)
        out.push_back(p["line"].get<std::string>());
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<nlohmann::ordered_json> payloads_;
};

}  // namespace korvel::managed_runner::test
