/*
 * Runs open_in_browser through invoke in two ways. The first test gives the command an opener that
 * records its URL and goes through a table of accepted and refused inputs; the second uses the
 * default opener and lets the installed xdg-open start a script that stands in for the browser.
 * Both receive the reply through a promise and wait for it with a time limit.
 */
#include "desktop/src/commands/shell_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "desktop/src/commands/access_policy.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::desktop {
namespace {

TEST(OpenInBrowser, ChecksTheUrlAndHandsItOnAsABrowserReadsIt) {
  struct Case {
    nlohmann::json payload;
    std::string failure;  // empty: success
    std::string opened;   // what the opener received
  };
  const Case cases[] = {
      {{{"url", "https://example.com/a?b=c"}}, "", "https://example.com/a?b=c"},
      {{{"url", "HTTP://Example.com/"}}, "", "HTTP://Example.com/"},
      // What a browser accepts is taken as the browser takes it.
      {{{"url", " https://example.com/a b\n"}}, "", "https://example.com/a%20b"},
      {{{"url", "mailto:someone@example.com"}}, "scheme not allowed: mailto", ""},
      {{{"url", "file:///etc/passwd"}}, "scheme not allowed: file", ""},
      {{{"url", "example.com"}}, "invalid URL: relative URL without a base", ""},
      {nlohmann::json::object(),
       "invalid args `url` for command `open_in_browser`: command open_in_browser missing required "
       "key url",
       ""},
      {{{"url", "https://fail.example/"}}, "no opener here", ""},
  };
  async::Runtime rt{1};
  AccessPolicy policy = build_access_policy();
  for (const Case& c : cases) {
    // Fresh for each case, so a URL recorded earlier cannot satisfy a later check. It is declared
    // before the table because the registered opener refers to it.
    std::string opened;
    CommandTable table;
    register_shell_commands(table,
                            [&opened](const std::string& url, const async::executor&) -> Status {
                              // Refuses without recording, so this case shows that the opener's
                              // error becomes the reply.
                              if (url.find("fail.example") != std::string::npos)
                                return Err(Error("no opener here"));
                              opened = url;
                              return {};
                            });
    // Shared with the reply function, so a reply that arrives after a timed-out wait still finds a
    // live promise.
    auto done = std::make_shared<std::promise<Reply>>();
    invoke(
        table, policy, CommandCall{.name = "open_in_browser", .payload = c.payload},
        [done](Reply r) { done->set_value(std::move(r)); }, rt.get_executor());
    auto f = done->get_future();
    // Must stop the test on failure, since f.get() would then block without a limit.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = f.get();
    if (c.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<ReplyJson>(reply)) << std::get<std::string>(reply);
      EXPECT_TRUE(std::get<ReplyJson>(reply).is_null());
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(reply)) << c.payload.dump();
      EXPECT_EQ(std::get<std::string>(reply), c.failure);
    }
    // For a refused URL both sides are empty, which shows that the opener did not get it.
    EXPECT_EQ(opened, c.opened) << c.payload.dump();
  }
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable for the object's lifetime.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not left as an empty string.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The real `xdg-open` (scripts/setup installs it) on a desktop it cannot
// name: it hands the URL to $BROWSER, here a script that writes it down.
TEST(OpenInBrowser, TheSystemOpenerReceivesTheUrl) {
  bool found = false;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    found = found || access((std::string(dir) + "/xdg-open").c_str(), X_OK) == 0;
  ASSERT_TRUE(found) << "xdg-open is missing: scripts/setup installs xdg-utils";
  testing::TempDir dir;
  const std::filesystem::path seen = dir / "seen";
  const std::filesystem::path browser = dir / "browser.sh";
  // The script writes to a second file and then renames it, so "seen" appears only once it is
  // complete and the polling below cannot read half a URL. The printf adds no newline, which lets
  // the content equal the URL exactly.
  testing::write_file(browser, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + seen.string() +
                                   ".tmp\" && mv \"" + seen.string() + ".tmp\" \"" + seen.string() +
                                   "\"\n");
  // The script has to be executable to be started as a browser.
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  // Set before the runtime exists and, as locals are destroyed in reverse order, restored after it
  // is gone.
  ScopedEnv generic("XDG_CURRENT_DESKTOP", "X-Generic");
  ScopedEnv no_x("DISPLAY", nullptr);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv via("BROWSER", browser.c_str());

  async::Runtime rt{1};
  CommandTable table;
  register_shell_commands(table);
  auto done = std::make_shared<std::promise<Reply>>();
  // The "&" and "%" would be altered if a shell on the way took the URL unquoted or printf took it
  // as its format.
  const std::string url = "https://example.com/sign-in?return_to=%2F&desktop=1";
  const nlohmann::json payload = {{"url", url}};
  invoke(
      table, build_access_policy(), CommandCall{.name = "open_in_browser", .payload = payload},
      [done](Reply r) { done->set_value(std::move(r)); }, rt.get_executor());
  auto f = done->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto reply = f.get();
  ASSERT_TRUE(std::holds_alternative<ReplyJson>(reply)) << std::get<std::string>(reply);
  // The reply does not wait for the browser, so the file may appear later; look for it every 20
  // milliseconds, for up to 30 seconds.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !std::filesystem::exists(seen) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testing::read_file(seen), url);
}

}  // namespace
}  // namespace korvel::desktop
