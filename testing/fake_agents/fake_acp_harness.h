// Test side of the scripted ACP fake agent: writes the script and a launcher
// that runs fake_acp with it, and reads back what the fake saw.
//
// Needs FAKE_ACP defined to the path of the fake_acp program.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_agents/fake_install.h"
#include "testing/support/temp_dir.h"

namespace korvel::testing {

class FakeAcpAgent {
 public:
  // `script` holds fake_acp commands, one per line.
  explicit FakeAcpAgent(const std::string& script) {
    write_file(dir_ / "script", script);
#ifdef _WIN32
    // A copy of the fake, which finds "script" and writes "record.json" in
    // its own folder.
    install_fake(FAKE_ACP, dir_.path(), "agent");
#else
    std::string launcher = "#!/bin/sh\nexec '" + std::string(FAKE_ACP) + "' --fake-script '" +
                           (dir_ / "script").string() + "' --fake-record '" +
                           (dir_ / "record.json").string() + "' \"$@\"\n";
    write_file(program(), launcher);
    ::chmod(program().c_str(), 0755);
#endif
    std::filesystem::create_directories(workspace());
  }

  // The script of the Nth start that is no session command, in place of the
  // common one.
  void script(int n, const std::string& script) const {
    write_file(dir_ / ("script." + std::to_string(n)), script);
  }

  // The script of acpx's session commands (`sessions ensure`); without one
  // they fail as on an acpx that has no named sessions.
  void sessions_script(const std::string& script) const {
    write_file(dir_ / "script.sessions", script);
  }
  bool sessions_started() const { return std::filesystem::exists(dir_ / "record.json.sessions"); }
  std::vector<std::string> sessions_argv() const {
    return nlohmann::json::parse(read_file(dir_ / "record.json.sessions")).at("argv");
  }
  // The same for `cancel -s NAME`.
  void cancel_script(const std::string& script) const {
    write_file(dir_ / "script.cancel", script);
  }
  bool cancel_started() const { return std::filesystem::exists(dir_ / "record.json.cancel"); }

  // The pid of the queue owner `owner_once` started; 0 before.
  pid_t owner() const {
    const std::filesystem::path file = dir_ / "record.json.owner";
    if (!std::filesystem::exists(file)) return 0;
    return static_cast<pid_t>(std::stol(read_file(file)));
  }

  // What to configure as the agent's binary.
#ifdef _WIN32
  std::filesystem::path program() const { return dir_ / "agent.exe"; }
#else
  std::filesystem::path program() const { return dir_ / "agent.sh"; }
#endif
  // A working directory for the agent.
  std::filesystem::path workspace() const { return dir_ / "work"; }

  bool started() const { return std::filesystem::exists(dir_ / "record.json"); }
  // The agent's pid, and that of the child its `grandchild` started (0 before).
  long pid() const { return record().at("pid").get<long>(); }
  long grandchild() const {
    const std::filesystem::path file = dir_ / "record.json.grandchild";
    if (!std::filesystem::exists(file)) return 0;
    return std::stol(read_file(file));
  }
  nlohmann::json record() const { return nlohmann::json::parse(read_file(dir_ / "record.json")); }
  std::vector<std::string> argv() const { return record().at("argv"); }
  std::string cwd() const { return record().at("cwd"); }
  std::map<std::string, std::string> env() const { return record().at("env"); }
  // The arguments of every start of the fake (acpx's session commands too),
  // in order.
  std::vector<std::vector<std::string>> all_argv() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(dir_ / "record.json.all"));
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }
  // Every stdin line the fake read, in order.
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "record.json.stdin"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
};

}  // namespace korvel::testing
