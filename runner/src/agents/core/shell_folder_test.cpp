#include "agents/core/shell_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::agent {
namespace {

// The folder after each command of a sequence let through, from /w; "?" for
// not known.
struct Sequence {
  std::vector<const char*> commands;
  const char* folder;
};

TEST(ShellFolder, FollowsTheCommandsLetThrough) {
  const Sequence cases[] = {
      {{"git status"}, "/w"},
      {{"cd bareish"}, "/w/bareish"},
      {{"cd -P bareish/"}, "/w/bareish"},
      {{"cd a", "cd ../b"}, "/w/b"},
      {{"cd a", "ls -la", "git log"}, "/w/a"},
      {{"cd /tmp/x"}, "/tmp/x"},
      {{"cd .."}, "/"},
      // What may move the shell where this cannot follow.
      {{"cd \"$HOME\""}, "?"},
      {{"cd ~/x"}, "?"},
      {{"cd"}, "?"},
      {{"cd -"}, "?"},
      {{"cd a && git status"}, "?"},
      {{"ls; cd a"}, "?"},
      {{"pushd a"}, "?"},
      {{"popd"}, "?"},
      {{"source ./env.sh"}, "?"},
      {{". ./env.sh"}, "?"},
      {{"eval \"$X\""}, "?"},
      {{"f() { cd a; }; f"}, "?"},
      {{"builtin cd a"}, "?"},
      {{"\\cd a"}, "?"},
      {{"'cd' a"}, "?"},
      {{"$CMD a"}, "?"},
      {{"X=1 cd a b"}, "?"},
      {{"if cd a; then ls; fi"}, "?"},
      // Unknown until a cd to a full path.
      {{"cd \"$D\"", "cd a", "git status"}, "?"},
#ifdef _WIN32
      {{"cd \"$D\"", "cd C:/w/ok"}, "C:/w/ok"},
#else
      {{"cd \"$D\"", "cd /w/ok"}, "/w/ok"},
#endif
      // A child's folder is its own.
      {{"git -C sub status"}, "/w"},
      {{"make -C sub"}, "/w"},
  };
  for (const auto& c : cases) {
    ShellFolder folder{std::filesystem::path("/w")};
    std::string trail;
    for (const char* command : c.commands) {
      follow_let_through_command(folder, command);
      trail += std::string(" | ") + command;
    }
    const std::string got = folder.dir ? folder.dir->generic_string() : "?";
    std::string want = c.folder;
    // "/w/.." is "/" lexically; a trailing separator is dropped.
    if (!got.empty() && got.size() > 1 && got.back() == '/') {
      EXPECT_EQ(got.substr(0, got.size() - 1), want) << trail;
    } else {
      EXPECT_EQ(got, want) << trail;
    }
    EXPECT_EQ(shell_folder_cwd(folder).is_null(), !folder.dir) << trail;
  }
}

}  // namespace
}  // namespace korvel::agent
