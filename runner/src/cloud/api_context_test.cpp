/*
 * Checks how the cloud URL, workspace slug and token are picked from config.toml and from three
 * environment variables. A table of cases drives one loop: it writes the case's file into a
 * temporary directory, confirms whether that file loads, sets the variables, calls
 * resolve_api_context and compares the result or the error. The environment belongs to the whole
 * process, so EnvGuard must record it before a case changes it. The expected errors also fix the
 * order of the checks: URL first, then slug, then token.
 */
#include "cloud/api_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace korvel::cloud {
namespace {
namespace api_context_t {

// Sets the three variables for one case and puts the old values back.
class EnvGuard {
 public:
  // The constructor only records the current values; the case sets its own through apply
  // afterwards. Build the guard before the first apply, or the case's values would be saved as the
  // old ones.
  EnvGuard() {
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      // Unset and set to empty are kept apart: nullopt is later restored by unsetting, an empty
      // string by setting it to empty. The text is copied because getenv's pointer may not survive
      // a later change of the environment.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    // saved_ runs parallel to kNames, so index i pairs a name with its old value. The bound 3 must
    // follow the size of kNames. This also runs when an ASSERT leaves the test early.
    for (std::size_t i = 0; i < 3; ++i) apply(kNames[i], saved_[i]);
  }
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      korvel::testing::set_env(name, *value);
    } else {
      korvel::testing::unset_env(name);
    }
  }

 private:
  static constexpr const char* kNames[3] = {kApiUrlEnv, kWorkspaceSlugEnv, kTokenEnv};
  std::vector<std::optional<std::string>> saved_;
};

// The start of a config file. TOML assigns keys to the last header above them, so whatever is
// appended must open its own table. The URL is pasted in without escaping.
std::string daemon(const std::string& url) {
  return "version = 2\n\n[daemon]\ncloud_url = \"" + url + "\"\n";
}

// A runner entry to append after daemon(). The two sub-tables attach to the [[runner]] element
// just above them, so their order matters.
std::string runner_with_slug(const std::string& slug) {
  return "\n[[runner]]\nname = \"bot\"\nrunner_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
         "workspace_slug = \"" +
         slug +
         "\"\nproject_slug = \"web\"\n\n[runner.workspace]\nworking_dir = \"/srv/repo\"\n\n"
         "[runner.agent]\nkind = \"codex\"\n";
}

// A member left as nullopt means the variable is unset for the case, which differs from one set to
// an empty string.
struct Env {
  std::optional<std::string> url, slug, token;
};

struct Case {
  const char* name;
  std::optional<std::string> config;  // config.toml, or none
  // What load_config must report. It is false for a missing file as well as for a broken one.
  bool config_loads;
  Env env;
  std::optional<ApiContext> want;
  const char* error = "";      // the start of the message when `want` is none
  const char* error_end = "";  // and its end, when the start is not the whole of it
};

constexpr const char* kUrlError =
    "no cloud URL configured: set [daemon].cloud_url in korvel "
    "config or export KORVEL_API_URL";
constexpr const char* kSlugError =
    "no workspace slug configured: set [[runner]].workspace_slug in korvel config or export "
    "KORVEL_WORKSPACE_SLUG";
constexpr const char* kTokenError =
    "not logged in: run `korvel auth login` to authenticate this host, or export KORVEL_TOKEN "
    "for one-off scripted use";

TEST(ApiContextTest, FileWinsAndEnvironmentFillsGaps) {
  // The trailing slash and the blanks around the token are deliberate: the cases expect the slash
  // gone but the token unchanged.
  const Env all{"http://env.example/", "env-ws", " env-token "};
  const std::string full = daemon("  https://cloud.example//  ") +
                           "\n[cli]\ntoken = \"cfg-token\"\nworkspace_slug = \"cfg-ws\"\n";
  const std::vector<Case> cases = {
      {"file values win", full, true, all,
       ApiContext{"https://cloud.example", "cfg-ws", "cfg-token"}},
      {"no file: environment used as set", std::nullopt, false, all,
       ApiContext{"http://env.example", "env-ws", " env-token "}},
      {"file that does not parse", "[daemon\n", false, all,
       ApiContext{"http://env.example", "env-ws", " env-token "}},
      {"blank cloud_url and no variable", daemon("   ") + "\n[cli]\ntoken = \"t\"\n", true,
       Env{std::nullopt, "s", "t"}, std::nullopt, kUrlError},
      // A file that is there but does not load is named as the thing to fix,
      // rather than the setting it would have held.
      {"daemon without cloud_url does not load, so its token is unused",
       "version = 2\n\n[daemon]\n\n[cli]\ntoken = \"cfg-token\"\nworkspace_slug = \"w\"\n", false,
       Env{"http://127.0.0.1:9", "s", std::nullopt}, std::nullopt,
       "config.toml does not load: parsing ",
       "missing field `cloud_url` at line 3 column 1 — fix the file, or export KORVEL_TOKEN"},
      {"file that does not parse and no variables", "[daemon\n", false, Env{}, std::nullopt,
       "config.toml does not load: parsing ", " — fix the file, or export KORVEL_API_URL"},
      {"empty cli slug does not fall through to the runner's",
       daemon("https://c.example") + "\n[cli]\nworkspace_slug = \"\"\ntoken = \"t\"\n" +
           runner_with_slug("runner-ws"),
       true, Env{}, std::nullopt, kSlugError},
      {"runner's slug when cli has none",
       daemon("https://c.example") + "\n[cli]\ntoken = \"t\"\n" + runner_with_slug("runner-ws"),
       true, Env{}, ApiContext{"https://c.example", "runner-ws", "t"}},
#ifndef _WIN32
      // Windows' C runtime removes a variable set to "": the case cannot be made there.
      {"empty token in the file falls back to the variable",
       daemon("https://c.example") + "\n[cli]\ntoken = \"\"\nworkspace_slug = \"w\"\n", true,
       Env{std::nullopt, std::nullopt, ""}, ApiContext{"https://c.example", "w", ""}},
#endif
      {"KORVEL_API_URL of only a slash", std::nullopt, false, Env{"/", "s", "t"},
       ApiContext{"", "s", "t"}},
#ifndef _WIN32
      // Windows' environment is UTF-16 text: bytes that are not UTF-8 cannot be set there.
      {"a variable that is not UTF-8 counts as unset", std::nullopt, false,
       Env{"http://h\xff", "s", "t"}, std::nullopt, kUrlError},
#endif
      {"variables are read as UTF-8 text", std::nullopt, false,
       Env{"https://c.example", "zo\u00eb-\u65e5\u672c", "t\u00e9"},
       ApiContext{"https://c.example", "zo\u00eb-\u65e5\u672c", "t\u00e9"}},
      {"only the first missing value is reported", std::nullopt, false, Env{}, std::nullopt,
       kUrlError},
      {"slug missing after the URL", std::nullopt, false, Env{"https://c", std::nullopt, "t"},
       std::nullopt, kSlugError},
      {"token missing after the URL and the slug", std::nullopt, false,
       Env{"https://c", "s", std::nullopt}, std::nullopt, kTokenError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::korvel::testing::TempDir tmp;
    config::Paths paths{tmp / "config", tmp / "data", tmp / "data" / "runtime"};
    if (c.config) ::korvel::testing::write_file(tmp / "config" / "config.toml", *c.config);
    // Without this check, a typing slip in a fixture could let a case pass by way of the
    // environment alone.
    EXPECT_EQ(config::load_config(paths).ok(), c.config_loads);  // the fixture is what it claims
    EnvGuard guard;
    // All three variables are applied in each case, so a value from the surrounding shell cannot
    // fill a gap the case means to leave.
    EnvGuard::apply(kApiUrlEnv, c.env.url);
    EnvGuard::apply(kWorkspaceSlugEnv, c.env.slug);
    EnvGuard::apply(kTokenEnv, c.env.token);

    auto got = resolve_api_context(paths);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // With an end given, only both ends are compared and the text between them is left open;
      // otherwise the whole message must match.
      if (*c.error_end) {
        EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
        EXPECT_TRUE(got.error().message.ends_with(c.error_end)) << got.error().message;
      } else {
        EXPECT_EQ(got.error().message, c.error);
      }
      EXPECT_EQ(got.error().kind, ApiErrorKind::InvalidRequest);
      EXPECT_EQ(got.error().exit_status(), 2);
      EXPECT_FALSE(got.error().detail.has_value());
    }
  }
}

}  // namespace api_context_t
}  // namespace
}  // namespace korvel::cloud
