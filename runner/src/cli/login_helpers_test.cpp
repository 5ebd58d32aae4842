// The cloud URL rule, the prompts of the login and its interval arithmetic.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "cli/cloud_url_check.h"
#include "cli/device_login.h"
#include "cli/login_prompts.h"
#include "config/config_file.h"
#include "testing/support/temp_dir.h"

namespace korvel::cli {
namespace {
namespace login_helpers_t {

TEST(ValidateCloudUrl, HttpsOrThisMachineOnly) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://cloud.example", nullptr},
      {"HTTPS://Cloud.Example/", nullptr},
      {"http://localhost:8080", nullptr},
      {"http://127.0.0.1/api", nullptr},
      {"http://[::1]:9000", nullptr},
      {"http://example.com",
       "refusing to enroll over cleartext http:// to non-localhost (example.com); use https://"},
      {"http://localhost:1@evil.example",
       "refusing to enroll over cleartext http:// to non-localhost (evil.example); use https://"},
      {"http://localhost.evil.example",
       "refusing to enroll over cleartext http:// to non-localhost (localhost.evil.example); use "
       "https://"},
      {"ftp://cloud.example",
       "cloud URL must start with https:// (or http:// for localhost), got ftp://cloud.example"},
      {"cloud.example",
       "cloud URL must start with https:// (or http:// for localhost), got cloud.example"},
  };
  for (const auto& c : cases) {
    Status s = validate_cloud_url(c.url);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(s.ok()) << c.url << ": " << s.error().full();
    } else {
      // ASSERT rather than EXPECT, since the next line reads the error, which exists only on a
      // refused URL.
      ASSERT_FALSE(s.ok()) << c.url;
      EXPECT_EQ(s.error().full(), c.error) << c.url;
    }
  }
}

// A console whose input is `text` and whose output is collected.
struct FakeConsole {
  explicit FakeConsole(const std::string& text, bool terminal = true)
      : in(korvel::testing::scratch_file()), out(korvel::testing::scratch_file()) {
    // The input is written and then rewound, as the code under test reads from the same stream and
    // would otherwise start at its end. An empty text therefore stands for immediate end of input.
    std::fwrite(text.data(), 1, text.size(), in);
    std::rewind(in);
    console = Console{in, out, terminal};
  }
  // The object owns both streams, while console merely borrows them. Do not copy a FakeConsole:
  // each copy would close the same two streams.
  ~FakeConsole() {
    std::fclose(in);
    std::fclose(out);
  }
  // Returns the output from its beginning. The flush and rewind are needed to switch the stream
  // from writing to reading.
  std::string written() {
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    return text;
  }
  std::FILE* in;
  std::FILE* out;
  Console console;
};

// Covers the answer from raw line to row. `  +2  ` is trimmed and loses its plus sign, `02` is
// still decimal 2, and `3` without a line break is ended by the end of input. Zero and 4 are
// numbers outside 1 to 3 and so get the range error, whereas `two` and empty input fail as
// numbers.
TEST(PickWorkspace, AnswersAndRefusals) {
  std::vector<cloud::WorkspaceRow> rows{
      {"acme", "Acme"}, {"beta", "Beta"}, {"a-very-long-slug-name", "Long"}};
  struct Case {
    std::string answer;
    const char* slug;  // nullptr: refused
    const char* error;
  };
  const Case cases[] = {
      {"2\n", "beta", nullptr},
      {"  +2  \n", "beta", nullptr},
      {"02\n", "beta", nullptr},
      {"3", "a-very-long-slug-name", nullptr},
      {"0\n", nullptr, "selection 0 out of range"},
      {"4\n", nullptr, "selection 4 out of range"},
      {"two\n", nullptr, "expected a number: invalid digit found in string"},
      {"", nullptr, "expected a number: cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    FakeConsole fc(c.answer);
    auto picked = pick_workspace(rows, fc.console);
    // A null slug marks a case that must be refused; error is compared only then.
    if (c.slug) {
      ASSERT_TRUE(picked.ok()) << c.answer << ": " << picked.error().full();
      EXPECT_EQ(picked->slug, c.slug);
    } else {
      ASSERT_FALSE(picked.ok()) << c.answer;
      EXPECT_EQ(picked.error().full(), c.error) << c.answer;
    }
  }
  // Fixes the exact layout of the list. Slugs are padded to 20 columns but not cut, so the
  // 21-character slug pushes its name one column to the right.
  FakeConsole fc("1\n");
  ASSERT_TRUE(pick_workspace(rows, fc.console).ok());
  EXPECT_EQ(fc.written(),
            "\nYour account belongs to multiple workspaces.\nPick the one this host should be "
            "bound to:\n\n  1) acme                 Acme\n  2) beta                 Beta\n  3) "
            "a-very-long-slug-name Long\nPick a workspace [1-3]: ");
}

// Walks through the sources in order of precedence: flag, configuration file, prompt. The console
// `none` can serve several calls because each of them returns before anything is read from it.
TEST(ResolveLoginCloudUrl, FlagFileOrPrompt) {
  const std::optional<config::Config> none_file;  // no config.toml
  FakeConsole none("", false);
  EXPECT_EQ(*resolve_login_cloud_url(std::string("https://c.example//"), none_file, none.console),
            "https://c.example");
  auto refused = resolve_login_cloud_url(std::nullopt, none_file, none.console);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 equal to 0 is a prefix test, which leaves the example URL at the end of
  // the message open.
  EXPECT_EQ(refused.error().message().rfind("no cloud URL configured — pass --url ", 0), 0u);

  // The blank after the slash matters: blanks must be trimmed before trailing slashes are removed,
  // or the slash would stay.
  FakeConsole typed(" https://typed.example/ \n");
  EXPECT_EQ(*resolve_login_cloud_url(std::nullopt, none_file, typed.console),
            "https://typed.example");
  EXPECT_NE(typed.written().find("Cloud URL: "), std::string::npos);
  FakeConsole blank("\n");
  EXPECT_EQ(resolve_login_cloud_url(std::nullopt, none_file, blank.console).error().message(),
            "no cloud URL entered — re-run `korvel auth login --url <URL>`");

  const std::optional<config::Config> saved = config::new_config("https://saved.example/");
  EXPECT_EQ(*resolve_login_cloud_url(std::nullopt, saved, none.console), "https://saved.example");
  // A file without a cloud URL leaves the question to the person.
  const std::optional<config::Config> unset = config::new_config("");
  FakeConsole asked(" https://typed.example/ \n");
  EXPECT_EQ(*resolve_login_cloud_url(std::nullopt, unset, asked.console), "https://typed.example");
}

// The lifetime of 599 seconds is shown as 9 minutes because the division rounds down. The device
// code `dc` and the interval 5 do not appear in the output.
TEST(DeviceCodeInstructions, Layout) {
  FakeConsole fc("");
  print_device_code_instructions({"dc", "ABCD-1234", "https://c.example/device", 599, 5}, fc.out);
  EXPECT_EQ(fc.written(),
            "\nFirst, copy your one-time code:\n\n    ABCD-1234\n\nThen open this URL in your "
            "browser and approve the login:\n\n    https://c.example/device\n\n(Code expires in 9 "
            "minutes.)\n\nWaiting for browser approval...");
}

// Besides the plain sums, such as 28 + 5 = 33, this fixes the upper edge: max - 2 plus 5 would
// wrap around to a tiny interval, so the value has to come back unchanged.
TEST(SlowDown, AddsFiveSecondsAndNeverShortens) {
  EXPECT_EQ(slowed_down_interval(1), 6u);
  EXPECT_EQ(slowed_down_interval(28), 33u);
  EXPECT_EQ(slowed_down_interval(40), 45u);
  auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(slowed_down_interval(max - 2), max - 2);
}

}  // namespace login_helpers_t
}  // namespace
}  // namespace korvel::cli
