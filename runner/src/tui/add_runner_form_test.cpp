#include "tui/add_runner_form.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/dirs.h"
#include "testing/support/env.h"
#include "testing/support/windows_skip.h"
#include "tui/kit/cell_buffer.h"
#include "tui/test_harness.h"
#include "util/path_text.h"

namespace korvel::tui {
namespace {

TEST(AddRunnerForm, MaskAndDefaultDirectory) {
  struct Mask {
    std::string token, shown;
  } masks[] = {{"", ""},
               {"abc", "***"},
               {"abcd", "****"},
               {"abcde", "ab…de"},
               {"tok_0123456789abcdefgh", "to…gh"},
               {"äöüßé", "äö…ßé"}};
  for (const Mask& m : masks) EXPECT_EQ(mask_token(m.token), m.shown) << m.token;

  AppData data;
  EXPECT_EQ(add_runner_default_dir(data, "/home/u/.cache/korvel"),
            "/home/u/.cache/korvel/runner-new");
  // Never beside the first runner's folder (registration puts that in the
  // runner's data folder, which removing the runner deletes); numbered past
  // a runner that already works at the default.
  data.config_draft = config::Config{};
  config::RunnerConfig r;
  r.workspace.working_dir = "/home/u/.local/share/korvel/runners/1/workspace";
  data.config_draft->runner.push_back(r);
  EXPECT_EQ(add_runner_default_dir(data, "/home/u/.cache/korvel"),
            "/home/u/.cache/korvel/runner-new");
  r.workspace.working_dir = "/home/u/.cache/korvel/runner-new";
  data.config_draft->runner.push_back(r);
  EXPECT_EQ(add_runner_default_dir(data, "/home/u/.cache/korvel"),
            "/home/u/.cache/korvel/runner-new-2");
}

struct FormFixture {
  Harness h{TuiTab::kRunners};
  FormFixture() {
    h.queue->post(ev::OpenAddRunner{});
    h.pump();
  }
  void type(std::string_view text) {
    for (char c : text) h.key(char_key(static_cast<char32_t>(c)));
  }
};

// Sets an environment variable (or removes it) for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      korvel::testing::set_env(name, *value);
    else
      korvel::testing::unset_env(name);
  }
  ~EnvVar() {
    if (old_)
      korvel::testing::set_env(name_, *old_);
    else
      korvel::testing::unset_env(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The real folder the form falls back to is the user's own cache, never a
// folder other users can write to.
TEST(AddRunnerForm, TheFallbackFolderIsTheUsersCache) {
#ifdef _WIN32
  // The user's local application-data folder.
  auto local = platform::data_home();
  ASSERT_TRUE(local.ok()) << local.error().full();
  EXPECT_EQ(TuiTasks().cache_dir(), *local / "korvel");
  AppData no_config;
  EXPECT_EQ(add_runner_default_dir(no_config, TuiTasks().cache_dir()),
            *local / "korvel" / "runner-new");
#else
  struct Case {
    std::optional<std::string> xdg_cache;
    std::string want;
  };
  const Case cases[] = {
      {"/x/cache", "/x/cache/korvel"},
      {std::nullopt, "/h/.cache/korvel"},
      {"relative/cache", "/h/.cache/korvel"},  // not absolute: ignored, as the XDG rules say
      {"", "/h/.cache/korvel"},
  };
  EnvVar home("HOME", "/h");
  for (const Case& c : cases) {
    EnvVar xdg("XDG_CACHE_HOME", c.xdg_cache);
    EXPECT_EQ(TuiTasks().cache_dir(), std::filesystem::path(c.want))
        << c.xdg_cache.value_or("unset");
    AppData no_config;
    EXPECT_EQ(add_runner_default_dir(no_config, TuiTasks().cache_dir()),
              std::filesystem::path(c.want) / "runner-new");
  }
#endif
}

TEST(AddRunnerForm, ValidationOrderAndTrimmedSubmission) {
  FormFixture f;
  // No configuration: the default directory is under the user's cache folder
  // (joined with this system's separator).
  const std::string default_dir =
      util::path_to_utf8(std::filesystem::path("/home/u/.cache/korvel") / "runner-new");
  EXPECT_NE(f.h.render().find("Working dir  " + default_dir), std::string::npos);
  // Blank token first, even with the other fields emptied too.
  f.type("  ");
  f.h.key(code_key(KeyCode::kTab));
  for (int i = 0; i < 10; ++i) f.h.key(code_key(KeyCode::kBackspace));
  f.h.key(code_key(KeyCode::kBackTab));
  f.h.key(code_key(KeyCode::kBackTab));  // Token → Submit
  f.h.key(code_key(KeyCode::kEnter));
  EXPECT_NE(f.h.render().find("enrollment token is required"), std::string::npos);
  f.h.key(code_key(KeyCode::kTab));  // Submit → Token
  f.h.key(code_key(KeyCode::kBackspace));
  f.h.key(code_key(KeyCode::kBackspace));
  f.type("tok12345");
  f.h.key(code_key(KeyCode::kUp));
  f.h.key(code_key(KeyCode::kEnter));
  EXPECT_NE(f.h.render().find("host label is required"), std::string::npos);
  // Paste into the host label at its cursor; a paste on the button is dropped.
  f.h.key(code_key(KeyCode::kDown));
  f.h.key(code_key(KeyCode::kDown));
  handle_tui_event(f.h.app, TuiPaste{" lab "});
  f.h.key(code_key(KeyCode::kDown));
  f.h.key(code_key(KeyCode::kDown));
  handle_tui_event(f.h.app, TuiPaste{"dropped"});
  EXPECT_EQ(f.h.render().find("dropped"), std::string::npos);
  f.h.key(code_key(KeyCode::kEnter));
  f.h.pump();
  ASSERT_FALSE(f.h.tasks.calls.empty());
  EXPECT_EQ(f.h.tasks.calls.back(), "add tok12345|lab|" + default_dir);
  EXPECT_NE(f.h.render().find(" Adding… "), std::string::npos);
  EXPECT_NE(f.h.render().find("to…45"), std::string::npos);
  // A second Enter while the task runs starts nothing.
  const std::size_t calls = f.h.tasks.calls.size();
  f.h.key(code_key(KeyCode::kEnter));
  f.h.pump();
  EXPECT_EQ(f.h.tasks.calls.size(), calls);
}

// The focused field's mark follows its cursor, in the masked token too; a
// value longer than the box shows the part around the cursor and never
// pushes the box's right border out of its column.
TEST(AddRunnerForm, TheMarkFollowsTheCursor) {
  FormFixture f;
  auto field_row = [&](std::string_view label) {
    for (const std::string& row : f.h.rows(80, 24)) {
      if (row.find(label) != std::string::npos) return row;
    }
    return std::string();
  };
  f.type("tok123456");
  EXPECT_NE(field_row("Token").find("Token        to…56▊"), std::string::npos);
  f.h.key(code_key(KeyCode::kLeft));
  EXPECT_NE(field_row("Token").find("Token        to…5▊6"), std::string::npos);
  f.h.key(code_key(KeyCode::kHome));
  EXPECT_NE(field_row("Token").find("Token        ▊to…56"), std::string::npos);

  f.h.key(code_key(KeyCode::kTab));
  f.h.key(code_key(KeyCode::kTab));  // the working directory, cursor at its end
  for (int i = 0; i < 100; ++i) f.h.key(code_key(KeyCode::kBackspace));
  handle_tui_event(f.h.app, TuiPaste{"/srv/first-part/" + std::string(60, 'x') + "/last-part"});
  // The column of the form's right border in a row.
  auto border_column = [](const std::string& row) {
    return kit::text_width(std::string_view(row).substr(0, row.rfind("│")));
  };
  std::string row = field_row("Working dir");
  const std::size_t right_border = border_column(row);
  EXPECT_NE(row.find("Working dir  …xxx"), std::string::npos) << row;
  EXPECT_NE(row.find("xxx/last-part▊│"), std::string::npos) << row;
  f.h.key(code_key(KeyCode::kHome));
  row = field_row("Working dir");
  EXPECT_NE(row.find("Working dir  ▊/srv/first-part/xx"), std::string::npos) << row;
  EXPECT_NE(row.find("xx…│"), std::string::npos) << row;
  EXPECT_EQ(border_column(row), right_border) << row;
  for (int i = 0; i < 5; ++i) f.h.key(code_key(KeyCode::kRight));
  row = field_row("Working dir");
  EXPECT_NE(row.find("Working dir  …▊first-part/xx"), std::string::npos) << row;
  EXPECT_NE(row.find("xx…│"), std::string::npos) << row;
  EXPECT_EQ(border_column(row), right_border) << row;
}

TEST(AddRunnerForm, EnrollmentEndClosesOnlyTheForm) {
  FormFixture f;
  // Ctrl+C asks to quit with the form still open beneath.
  f.h.app.hooks = default_app_hooks();
  f.h.key(char_key(U'c', mods::kControl));
  f.h.pump();
  ASSERT_EQ(f.h.app.overlays.size(), 2u);
  f.h.queue->post(ev::AddRunnerDone{ActionReport{"add runner failed", "unknown",
                                                 std::string("enrollment token has already been "
                                                             "used — generate a new one in the "
                                                             "cloud UI"),
                                                 false}});
  const auto kinds = f.h.pump();
  ASSERT_EQ(f.h.app.overlays.size(), 1u);
  EXPECT_NE(f.h.render().find("Are you sure to exit?"), std::string::npos);
  EXPECT_EQ(f.h.app.data.action_report->headline, "add runner failed");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), kRefresh), kinds.end());
  // Esc closes a form; a later enrollment end leaves other layers alone.
  f.h.key(code_key(KeyCode::kEsc));
  f.h.queue->post(ev::OpenAddRunner{});
  f.h.pump();
  f.h.key(code_key(KeyCode::kEsc));
  EXPECT_TRUE(f.h.app.overlays.empty());
}

}  // namespace
}  // namespace korvel::tui
