// What the approval policy makes of Windows spellings of a repository's git
// folder: the file system takes one folder under many names, and a write
// through any of them must be asked about, never approved as a workspace write.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "run/approval_policy.h"
#include "testing/support/temp_dir.h"
#include "util/path_text.h"

namespace korvel::run {
namespace policy_win_test {
namespace {

namespace fs = std::filesystem;
using V = PolicyVerdict;

const char* name(V v) {
  switch (v) {
    case V::Approve:
      return "approve";
    case V::Deny:
      return "deny";
    case V::Ask:
      return "ask";
  }
  return "?";
}

// The short 8.3 name the system gives `path`'s last component, when it has one
// other than its long name.
std::optional<std::string> short_name(const fs::path& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  const DWORD n = ::GetShortPathNameW(path.c_str(), buffer.data(), MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  buffer.resize(n);
  const std::string last = util::path_to_utf8(fs::path(buffer).filename());
  if (last == util::path_to_utf8(path.filename())) return std::nullopt;
  return last;
}

// The folder git makes is made by hand: the policy reads the folder, never git.
TEST(ApprovalPolicyWindows, EverySpellingOfTheGitFolderIsAsked) {
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / ".git" / "hooks");
  fs::create_directories(repo / "src");
  testing::write_file(repo / ".git" / "config", "[core]\n");
  testing::write_file(repo / "src" / "a.txt", "a");
  const std::string root = util::path_to_utf8(repo);
  std::string forward = root;
  std::replace(forward.begin(), forward.end(), '\\', '/');

  auto writes = config::approval_policy_defaults();
  writes.auto_approve_workspace_writes = true;
  struct Case {
    std::string path;
    V expected;
  };
  std::vector<Case> cases = {
      {root + "\\.GIT\\hooks\\pre-commit", V::Ask},
      {root + "\\.Git\\config", V::Ask},
      {root + "\\.git.\\config", V::Ask},
      {root + "\\.git \\config", V::Ask},
      {root + "\\.git. .\\hooks\\post-commit", V::Ask},
      {root + "\\.git::$INDEX_ALLOCATION\\config", V::Ask},
      {root + "\\.git:$I30:$INDEX_ALLOCATION\\hooks\\pre-push", V::Ask},
      {root + "\\GIT~1\\config", V::Ask},
      {root + "\\src\\..\\.GIT\\config", V::Ask},
      {forward + "/.git\\config", V::Ask},
      {forward + "/.GIT/hooks/pre-commit", V::Ask},
      {root + "\\.git\\", V::Ask},
      // The work tree stays approved, whatever its spelling.
      {root + "\\src\\a.txt", V::Approve},
      {root + "\\SRC\\A.TXT", V::Approve},
      {forward + "/src/new.txt", V::Approve},
      {root + "\\.gitignore", V::Approve},
      {root + "\\.github\\workflows\\ci.yml", V::Approve},
      {root + "\\git~1.txt", V::Approve},
  };
  // The alias the system itself gives the folder, where it gives one.
  if (auto alias = short_name(repo / ".git")) {
    cases.push_back({root + "\\" + *alias + "\\hooks\\pre-commit", V::Ask});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(writes, repo, cloud::ApprovalKind::FileChange,
                                            nlohmann::json{{"path", c.path}})),
              std::string(name(c.expected)))
        << c.path;
  }
}

// A command that names the git folder in a Windows spelling is not approved
// by the lists: what it writes there runs later, unasked.
TEST(ApprovalPolicyWindows, CommandsNamingTheGitFolderInWindowsSpellingsAreAsked) {
  auto p = config::approval_policy_defaults();
  p.allowlist_commands.insert(p.allowlist_commands.end(), {"copy", "cp", "move"});
  struct Case {
    const char* command;
    V expected;
  };
  const Case cases[] = {
      {"copy evil .git\\hooks\\post-commit", V::Ask},
      {"copy evil .GIT\\hooks\\post-commit", V::Ask},
      {"cp evil repo\\.git.\\config", V::Ask},
      {"move evil \"C:\\work\\repo\\.Git\\hooks\\pre-push\"", V::Ask},
      {"copy evil GIT~1\\config", V::Ask},
      {"cp evil sub/.GIT/config", V::Ask},
      {"copy a.txt b.txt", V::Approve},
      {"copy a.txt .gitignore", V::Approve},
      {"copy a.txt src\\git~1.txt", V::Approve},
  };
  testing::TempDir root;
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(p, root.path(), cloud::ApprovalKind::CommandExecution,
                                            nlohmann::json{{"command", c.command}})),
              std::string(name(c.expected)))
        << c.command;
  }
}

// "git diff" (on the default allow list) compares any two files when a path
// leaves the work tree; git on Windows reads such a path in Windows spellings
// too.
TEST(ApprovalPolicyWindows, GitDiffOfAPathOutsideTheWorkTreeInWindowsSpellingsIsAsked) {
  struct Case {
    const char* command;
    V expected;
  };
  const Case cases[] = {
      {"git diff C:\\Users\\me\\.ssh\\id_rsa C:\\x.txt", V::Ask},
      {"git diff C:/Users/me/.ssh/id_rsa x.txt", V::Ask},
      {"git diff D:secret.txt x.txt", V::Ask},
      {"git diff ..\\..\\secret.txt a.txt", V::Ask},
      {"git diff src\\..\\..\\secret.txt a.txt", V::Ask},
      {"git diff \\\\host\\share\\a.txt b.txt", V::Ask},
      {"git diff %USERPROFILE%\\notes.txt a.txt", V::Ask},
      {"git diff \"..\\secret file.txt\" a.txt", V::Ask},
      {"git diff src\\a.txt", V::Approve},
      {"git diff", V::Approve},
  };
  testing::TempDir root;
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(config::approval_policy_defaults(), root.path(),
                                            cloud::ApprovalKind::CommandExecution,
                                            nlohmann::json{{"command", c.command}})),
              std::string(name(c.expected)))
        << c.command;
  }
}

// The settings the agent programs and shells load from the checkout, in the
// spellings Windows takes for their names.
TEST(ApprovalPolicyWindows, EverySpellingOfProgramSettingsIsAsked) {
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / ".claude");
  fs::create_directories(repo / "src");
  testing::write_file(repo / ".claude" / "settings.json", "{}");
  const std::string root = util::path_to_utf8(repo);
  auto writes = config::approval_policy_defaults();
  writes.auto_approve_workspace_writes = true;
  struct Case {
    std::string path;
    V expected;
  };
  std::vector<Case> cases = {
      {root + "\\.CLAUDE\\settings.json", V::Ask},
      {root + "\\.claude.\\settings.local.json", V::Ask},
      {root + "\\.Mcp.Json", V::Ask},
      {root + "\\.mcp.json::$DATA", V::Ask},
      {root + "\\.envrc ", V::Ask},
      {root + "\\src\\.Cursor\\mcp.json", V::Ask},
      {root + "\\claude\\settings.json", V::Approve},
      {root + "\\src\\a.txt", V::Approve},
  };
  if (auto alias = short_name(repo / ".claude")) {
    cases.push_back({root + "\\" + *alias + "\\settings.json", V::Ask});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(writes, repo, cloud::ApprovalKind::FileChange,
                                            nlohmann::json{{"path", c.path}})),
              std::string(name(c.expected)))
        << c.path;
  }
  auto p = config::approval_policy_defaults();
  p.allowlist_commands.insert(p.allowlist_commands.end(), {"copy"});
  for (const char* command : {"copy evil .claude\\settings.json", "copy evil .CODEX\\config.toml",
                              "copy evil src\\.envrc"}) {
    EXPECT_EQ(name(evaluate_approval_policy(p, repo, cloud::ApprovalKind::CommandExecution,
                                            nlohmann::json{{"command", command}})),
              std::string("ask"))
        << command;
  }
}

}  // namespace
}  // namespace policy_win_test
}  // namespace korvel::run
