// What the tests of `korvel __run` as a process share beyond the daemon
// itself: their fixture, a fake agent's folder, a chat on the fake cloud, and
// the processes a daemon may leave behind. Linux's alone (/proc, signals).
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "daemon/daemon_process_test_util.h"
#include "testing/support/git_fixture.h"

namespace korvel::daemon {

class RunProcessTest : public DaemonProcessTest {
 protected:
  void real_agent_leaves_every_command_to_the_policy(config::AgentKind kind,
                                                     const std::string& program);
  // A chat turn of the runner `r` (saved by the caller) asks
  // for a command that serves on until ended, which the cloud accepts; the
  // cloud then cancels the turn, `settle` after the command started. Once
  // the cancel is reported nothing of the command runs, and the chat's next
  // turn is answered. `ask` makes the message that asks for the command.
  void cancelled_turn_leaves_nothing_of_its_command(
      const config::RunnerConfig& r, const std::function<std::string(const std::string&)>& ask,
      std::chrono::milliseconds settle, const std::vector<std::string>& env = {});

  DaemonDirs dirs_;
};

// A Codex stand-in in `dir`: the fake app server linked there as `codex`,
// serving `script`. Returns the program to configure.
inline std::filesystem::path fake_codex_in(const std::filesystem::path& dir,
                                           const std::string& script) {
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(FAKE_CODEX, dir / "codex");
  testing::write_file(dir / "script", script);
  return dir / "codex";
}

// The environment (for DaemonProcess) of a daemon that kills itself with
// SIGKILL at one write of its records: `at` is "<file name>:<n>:<before|after>"
// (testing/kill_at_rename). A sanitizer runtime that checks it is loaded first
// is told the preloaded library is meant.
inline std::vector<std::string> kill_at_record_write(const std::string& at) {
  std::string sanitizer = "verify_asan_link_order=0";
  if (const char* options = ::getenv("ASAN_OPTIONS"); options && *options) {
    sanitizer = std::string(options) + ":" + sanitizer;
  }
  return {std::string("LD_PRELOAD=") + KILL_AT_RENAME, "KORVEL_KILL_AT_RENAME=" + at,
          "ASAN_OPTIONS=" + sanitizer};
}

// The params of every request `method` a fake Codex in `dir` was sent, in
// order, over all its runs.
inline std::vector<nlohmann::json> fake_codex_requests(const std::filesystem::path& dir,
                                                       const std::string& method) {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir / "record");
  for (std::string line; std::getline(in, line);) {
    auto rec = nlohmann::json::parse(line, nullptr, false);
    if (!rec.is_object() || !rec.contains("stdin") || !rec["stdin"].is_string()) continue;
    auto msg = nlohmann::json::parse(rec["stdin"].get<std::string>(), nullptr, false);
    if (msg.is_object() && msg.value("method", "") == method) {
      out.push_back(msg.value("params", nlohmann::json::object()));
    }
  }
  return out;
}

// One chat of one runner on the fake cloud: the messages the test sends it,
// and what the runner posted for it.
class TestChat {
 public:
  TestChat(testing::FakeCloud& cloud, std::string runner_id)
      : cloud_(cloud),
        runner_id_(std::move(runner_id)),
        session_(util::Uuid::new_v4().to_string()) {}

  const std::string& session() const { return session_; }

  // Pushes a user message (naming the agent's conversation `thread`, when
  // given); returns its message id.
  std::string send(const std::string& content,
                   const std::optional<std::string>& thread = std::nullopt) {
    const std::string message = util::Uuid::new_v4().to_string();
    nlohmann::json body{{"type", "chat_user_message"},
                        {"chat_session_id", session_},
                        {"message_id", message},
                        {"content", content}};
    if (thread) body["local_thread_id"] = *thread;
    cloud_.push_server_message(runner_id_, body);
    return message;
  }

  // The body of the runner's first post `action` for this chat, and for
  // `message` when one is named.
  std::optional<nlohmann::json> posted(const std::string& action,
                                       const std::string& message = "") const {
    for (const auto& p : cloud_.runner_posts()) {
      if (p.action == action && p.chat_session_id == session_ &&
          (message.empty() || p.message_id == message)) {
        return p.body;
      }
    }
    return std::nullopt;
  }

  // How many posts `action` the runner made for this chat (for `message`
  // when one is named).
  std::size_t posts(const std::string& action, const std::string& message = "") const {
    std::size_t n = 0;
    for (const auto& p : cloud_.runner_posts()) {
      n += p.action == action && p.chat_session_id == session_ &&
           (message.empty() || p.message_id == message);
    }
    return n;
  }

  // Sends `content` and waits for its completion; a failure of the chat, or
  // no ending within `limit`, fails the test (with `daemon`'s log) and gives
  // none.
  std::optional<nlohmann::json> turn(const DaemonProcess& daemon, const std::string& content,
                                     const std::optional<std::string>& thread = std::nullopt,
                                     std::chrono::seconds limit = std::chrono::seconds(120)) {
    const std::string message = send(content, thread);
    if (!cloud_.wait_until(
            [&] { return posted("complete", message) || posted("failed").has_value(); }, limit)) {
      ADD_FAILURE() << "no ending for \"" << content << "\"\n" << daemon.log();
      return std::nullopt;
    }
    if (auto failed = posted("failed")) {
      ADD_FAILURE() << failed->dump() << "\n" << daemon.log();
      return std::nullopt;
    }
    return posted("complete", message);
  }

  void cancel() {
    cloud_.push_server_message(runner_id_,
                               {{"type", "chat_cancel"}, {"chat_session_id", session_}});
  }

  void close() {
    cloud_.push_server_message(runner_id_, {{"type", "chat_close"}, {"chat_session_id", session_}});
  }

 private:
  testing::FakeCloud& cloud_;
  std::string runner_id_;
  std::string session_;
};

// Reaps the children handed to this process that have exited (what a daemon
// started and stopped, re-parented here); describes the ones still running
// after `grace`.
inline std::string children_left_running(
    std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::string out;
    for (pid_t child : our_children()) {
      if (::waitpid(child, nullptr, WNOHANG) == child) continue;
      std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
      std::string text(std::istreambuf_iterator<char>(cmdline), {});
      std::replace(text.begin(), text.end(), '\0', ' ');
      out += fmt::format("{} (group {}, session {}): {}\n", child, ::getpgid(child),
                         ::getsid(child), text.substr(0, 200));
    }
    if (out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Whether `pid` names a process that still runs. An exited child the daemon
// has not reaped yet (its exit is taken before the reap) is a zombie: ended.
inline bool still_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  char state = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c", &state) != 1) {
    return false;
  }
  return state != 'Z' && state != 'X';
}

// The processes below `root` that still run (zombies do not), as "pid:
// command line" lines; waits up to `grace` for them to go.
inline std::string descendants_running(pid_t root, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::map<pid_t, pid_t> parent;
    std::set<pid_t> zombies;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
      parent[std::stoi(name)] = static_cast<pid_t>(ppid);
      if (state == 'Z' || state == 'X') zombies.insert(std::stoi(name));
    }
    std::string out;
    for (const auto& [pid, ppid] : parent) {
      if (zombies.count(pid) != 0) continue;
      pid_t up = ppid;
      for (int depth = 0; depth < 64 && up > 1 && up != root; ++depth) {
        auto it = parent.find(up);
        up = it == parent.end() ? 0 : it->second;
      }
      if (up != root) continue;
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string text(std::istreambuf_iterator<char>(cmdline), {});
      std::replace(text.begin(), text.end(), '\0', ' ');
      out += std::to_string(pid) + ": " + text.substr(0, 200) + "\n";
    }
    if (out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The pids of the processes (ours, not zombies) whose environment carries
// the lineage tag `tag`, as "pid: command line" lines; waits up to `grace`
// for them to go.
inline std::string lineage_running(const std::string& tag, std::chrono::milliseconds grace) {
  const std::string wanted = "KORVEL_AGENT_LINEAGE=" + tag;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z')
        continue;
      std::ifstream environ_file(entry.path() / "environ");
      std::string env(std::istreambuf_iterator<char>(environ_file), {});
      bool tagged = false;
      for (std::size_t pos = 0; pos < env.size();) {
        std::size_t end = env.find('\0', pos);
        if (end == std::string::npos) end = env.size();
        tagged = tagged || env.compare(pos, end - pos, wanted) == 0;
        pos = end + 1;
      }
      if (!tagged) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string text(std::istreambuf_iterator<char>(cmdline), {});
      std::replace(text.begin(), text.end(), '\0', ' ');
      out += name + ": " + text.substr(0, 200) + "\n";
    }
    if (out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A runner of `kind`, named `name`, for the real agent program the variable
// `program_variable` names, saved with a repository as its working folder;
// empty when the variable is unset.
inline std::optional<config::RunnerConfig> real_agent_runner(testing::FakeCloud& cloud,
                                                             const DaemonDirs& dirs,
                                                             const char* program_variable,
                                                             config::AgentKind kind,
                                                             const std::string& name) {
  const char* program = ::getenv(program_variable);
  if (!program || !*program) return std::nullopt;
  auto a = test::enrolled_runner(cloud, dirs.paths, name);
  EXPECT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.agent.kind = kind;
  switch (kind) {
    case config::AgentKind::ClaudeCode:
      a.claude_code.binary = program;
      break;
    case config::AgentKind::OpenClaw:
      a.openclaw.binary = program;
      break;
    default:
      a.codex.binary = program;
      break;
  }
  test::save(dirs.paths, test::config_for(cloud.base_url(), {a}));
  return a;
}

// An OpenClaw runner for the real acpx (KORVEL_REAL_ACPX); empty when unset.
inline std::optional<config::RunnerConfig> real_acpx_runner(testing::FakeCloud& cloud,
                                                            const DaemonDirs& dirs) {
  return real_agent_runner(cloud, dirs, "KORVEL_REAL_ACPX", config::AgentKind::OpenClaw, "acpx");
}

// A Claude Code runner for the real program (KORVEL_REAL_CLAUDE), saved;
// empty when unset.
inline std::optional<config::RunnerConfig> real_claude_code_runner(testing::FakeCloud& cloud,
                                                                   const DaemonDirs& dirs) {
  return real_agent_runner(cloud, dirs, "KORVEL_REAL_CLAUDE", config::AgentKind::ClaudeCode,
                           "claude");
}

}  // namespace korvel::daemon
