#include "workspace/chat_cwd.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"

namespace korvel::workspace {
namespace {
namespace chat_cwd_t {
namespace fs = std::filesystem;

constexpr const char* kOutside = "chat cwd is outside runner workspace";

TEST(ContainChatCwd, RequestedDirectories) {
  korvel::testing::TempDir tmp;
  fs::path chosen = tmp / "ws";
  fs::create_directories(chosen / "sub" / "deep");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(tmp / "ws-sibling");
#ifdef _WIN32
  // This Windows build makes no symbolic links (windows_gap::kSymlinks): the
  // rows through one are left out there.
  constexpr bool kLinks = false;
#else
  constexpr bool kLinks = true;
  fs::create_symlink(tmp / "elsewhere", chosen / "escape");
  fs::create_symlink(chosen / "sub", chosen / "inner");
  fs::create_symlink("../..", chosen / "sub" / "up");
#endif

  struct Case {
    std::string requested;
    std::optional<fs::path> expect;  // none: refused
    bool through_link = false;
  };
  const Case cases[] = {
      {"sub", chosen / "sub"},
      {"sub/deep/", chosen / "sub" / "deep" / ""},
      {"./sub/../sub/deep", chosen / "sub" / "deep"},
      {".", chosen / ""},
      {"not-made-yet/x", chosen / "not-made-yet" / "x"},  // the folder is not created
      {(chosen / "sub").string(), chosen / "sub"},
      {"inner/deep", chosen / "inner" / "deep", true},  // a link that stays inside
      {"..", std::nullopt},
      {"sub/../../elsewhere", std::nullopt},
      {(tmp / "elsewhere").string(), std::nullopt},
      {(tmp / "ws-sibling").string(), std::nullopt},  // a shared name prefix is not a parent
      {"/", std::nullopt},
      {"escape", std::nullopt, true},
      {"escape/new-folder", std::nullopt, true},
      {"sub/up", std::nullopt, true},
      {"sub/up/elsewhere", std::nullopt, true},
  };
  for (const auto& c : cases) {
    if (c.through_link && !kLinks) continue;
    SCOPED_TRACE(c.requested);
    auto r = contain_chat_cwd(chosen, c.requested);
    if (c.expect) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.expect);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().message(), kOutside);
    }
  }
  EXPECT_FALSE(fs::exists(chosen / "not-made-yet"));
}

TEST(ResolveChatCwd, RunnerWithoutPool) {
  korvel::testing::TempDir tmp;
  async::Runtime rt{1};
  auto resolve = [&](ChatRunner runner, std::optional<std::string> requested) {
    return async::test::run(
        rt, resolve_chat_cwd(std::move(runner), util::Uuid::new_v4(), std::move(requested)));
  };
  ChatRunner runner{util::Uuid::new_v4(), tmp / "data", tmp / "work" / "nested", std::nullopt,
                    std::nullopt};

  // The working directory is made with its ancestors.
  auto plain = resolve(runner, std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, tmp / "work" / "nested");
  EXPECT_TRUE(fs::is_directory(*plain));
  EXPECT_FALSE(fs::exists(tmp / "data" / "chat-worktree"));

  auto sub = resolve(runner, std::string("pkg"));
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(*sub, tmp / "work" / "nested" / "pkg");
  auto out = resolve(runner, std::string("../../x"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), kOutside);

  // A work directory named without a pool.
  ChatRunner orphan = runner;
  orphan.workdir = "shared \"repo\"";
  auto no_pool = resolve(orphan, std::nullopt);
  ASSERT_FALSE(no_pool.ok());
  EXPECT_EQ(no_pool.error().message(),
            "work dir \"shared \\\"repo\\\"\" has no worktree pool (pool construction failed at "
            "startup)");

  // A working directory that cannot be made reports the system's error.
  korvel::testing::write_file(tmp / "file", "x");
  ChatRunner blocked = runner;
  blocked.working_dir = tmp / "file" / "below";
  auto failed = resolve(blocked, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace chat_cwd_t
}  // namespace
}  // namespace korvel::workspace
