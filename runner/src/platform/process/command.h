// A description of a child process to start: program, arguments, working
// directory, environment edits, standard streams and termination options.
//
// Building a Command starts nothing and never fails; every check (program
// lookup, names and values of variables, files to open) happens at spawn time so
// that a failure is reported where the caller can add its context. This header
// is free of Asio so that command builders can be included widely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stop_request.h"
#include "util/path_text.h"

namespace korvel::platform {

// The environment variable that carries a child's lineage tag (orphans.h).
inline constexpr std::string_view kLineageVariable = "KORVEL_AGENT_LINEAGE";

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind {
    kInherit,     // the parent's own stream
    kNull,        // /dev/null
    kPipe,        // a pipe whose other end the Child hands out
    kAppendFile,  // a file opened for appending (created 0600); output streams only
  };

  Kind kind = Kind::kInherit;
  std::filesystem::path path;  // kAppendFile only

  static Stdio inherit() { return {Kind::kInherit, {}}; }
  static Stdio null() { return {Kind::kNull, {}}; }
  static Stdio piped() { return {Kind::kPipe, {}}; }
  static Stdio append_to(std::filesystem::path file) {
    return {Kind::kAppendFile, std::move(file)};
  }
};

// One change to the inherited environment. Edits apply in the order they were
// added to the Command, on top of the parent's environment at spawn time (or on
// an empty one after kClear).
struct EnvEdit {
  enum class Kind { kSet, kRemove, kClear, kPrependPath };
  Kind kind;
  std::string name;   // kSet, kRemove
  std::string value;  // kSet; the folder for kPrependPath
};

// How a Windows command line is written for the child, which splits it into
// its arguments again by its own runtime's rules: the C runtime's (what
// programs built with a Windows compiler read), or MSYS2's (the programs of
// Git for Windows' shell, sh.exe among them, whose runtime reads backslashes
// and quotes otherwise). A Linux child gets its arguments as they are.
enum class CommandLineRules { kCRuntime, kMsys2 };

class Command {
 public:
  // `program` is a bare name (looked up on PATH, see spawn) or a path containing
  // a "/" (on Windows also "\\" or a drive's ":"; a relative path is taken from
  // the parent's working directory).
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
  }
  Command& args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
  }

  Command& current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }

  Command& env(std::string name, std::string value) {
    env_.push_back({EnvEdit::Kind::kSet, std::move(name), std::move(value)});
    return *this;
  }
  Command& env_remove(std::string name) {
    env_.push_back({EnvEdit::Kind::kRemove, std::move(name), {}});
    return *this;
  }
  // Starts from an empty environment; later edits still apply.
  Command& env_clear() {
    env_.push_back({EnvEdit::Kind::kClear, {}, {}});
    return *this;
  }
  // PATH becomes `dir`, then ":" (";" on Windows) and the PATH as it stands at this point of the
  // edits (just `dir` when that is unset or empty).
  Command& path_prepend(std::filesystem::path dir) {
    env_.push_back({EnvEdit::Kind::kPrependPath, {}, util::path_to_utf8(dir)});
    return *this;
  }

  Command& set_stdin(Stdio s) {
    stdin_ = std::move(s);
    return *this;
  }
  Command& set_stdout(Stdio s) {
    stdout_ = std::move(s);
    return *this;
  }
  Command& set_stderr(Stdio s) {
    stderr_ = std::move(s);
    return *this;
  }

  // When the handle of a still running child is destroyed, its whole process
  // group is sent SIGKILL (default). Off: the child is left running. Either way
  // the child is reaped in the background once it exits.
  Command& kill_on_drop(bool on) {
    kill_on_drop_ = on;
    return *this;
  }

  // The child belongs to the lineage `tag` (orphans.h): it carries the tag in
  // its environment (kLineageVariable), and what it starts, however it
  // starts it, belongs to the lineage too and is ended by end_lineage. On
  // Windows a lineage is a job object that all its children run in, so the
  // kill of one child (or the drop of its handle) ends that child alone: what
  // it started serves on until its lineage is ended, or this process dies.
  Command& lineage(std::string tag) {
    env(std::string(kLineageVariable), tag);
    lineage_ = std::move(tag);
    return *this;
  }

  // The child is asked to stop (`how`) when the thread that spawned it ends —
  // in a running daemon, when the daemon dies. Linux ties this to the spawning
  // thread, not the process: spawn such children only from threads that live as
  // long as the child should (the runtime's worker threads).
  Command& stop_on_parent_death(StopRequest how) {
    parent_death_stop_ = how;
    return *this;
  }

  // The rules the child's command line is written by on Windows (the C
  // runtime's unless set); Linux ignores it.
  Command& command_line_rules(CommandLineRules rules) {
    command_line_rules_ = rules;
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  const std::vector<EnvEdit>& env_edits() const { return env_; }
  const Stdio& stdin_config() const { return stdin_; }
  const Stdio& stdout_config() const { return stdout_; }
  const Stdio& stderr_config() const { return stderr_; }
  bool kills_on_drop() const { return kill_on_drop_; }
  std::optional<StopRequest> parent_death_stop() const { return parent_death_stop_; }
  const std::string& lineage_tag() const { return lineage_; }
  CommandLineRules command_line_rules() const { return command_line_rules_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  std::vector<EnvEdit> env_;
  Stdio stdin_ = Stdio::inherit();
  Stdio stdout_ = Stdio::inherit();
  Stdio stderr_ = Stdio::inherit();
  bool kill_on_drop_ = true;
  std::optional<StopRequest> parent_death_stop_;
  std::string lineage_;
  CommandLineRules command_line_rules_ = CommandLineRules::kCRuntime;
};

}  // namespace korvel::platform
