// `korvel auth login | status | logout` run as a program against the fake
// cloud program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cli/e2e_test_util.h"

namespace korvel::cli::e2e {
namespace auth_e2e_t {

using Json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Fixture for the runs of `korvel auth`. It starts with no workspace, so each test creates the
// ones its login should find.
class AuthE2E : public CloudE2E {
 protected:
  // The order fixes the menu numbers the tests type: 1 is acme, 2 is beta.
  void two_workspaces() {
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud.control("POST", "/__fake/workspaces", {{"slug", "beta"}, {"name", "Beta Corp"}});
  }
};

// Takes one host through its whole life: login, status, logout and a second logout, each working
// on the file the one before left behind.
TEST_F(AuthE2E, LoginThroughPendingAndSlowDownThenStatusAndLogout) {
  two_workspaces();
  cloud.control("POST", "/__fake/device-login", {{"pending_polls", 1}, {"interval_secs", 1}});
  // The second poll is told to slow down; the first goes through (pending).
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "device_token"}, {"fault", {{"kind", "pass"}}}});
  // Faults are used up in the order they are posted, which is why a "pass" had to be queued for
  // the first poll.
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "device_token"},
                 {"fault", {{"status", 400}, {"body", R"({"error":"slow_down"})"}}}});
  std::string pick = "2\n";
  // The two slashes added to the URL must be gone from the saved cloud_url and from the closing
  // line.
  auto login = korvel({"auth", "login", "--url", cloud.url() + "//", "--no-browser"}, &pick);
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_TRUE(contains(login.out, "Waiting for browser approval...")) << login.out;
  EXPECT_TRUE(contains(login.out, "\n✓ Logged in as dev@example.com.\n")) << login.out;
  EXPECT_TRUE(
      contains(login.out, "  1) acme                 Acme\n  2) beta                 Beta Corp\n"))
      << login.out;
  EXPECT_TRUE(
      contains(login.out, "  Workspace: beta\n\nStart using Korvel at " + cloud.url() + "\n"))
      << login.out;

  Json polls = cloud.requests("device_token");
  // Three polls: one pending, one told to slow down, one that succeeds.
  EXPECT_EQ(polls.size(), 3u);
  Json exchange = cloud.requests("machine_token_exchange");
  ASSERT_EQ(exchange.size(), 1u);
  // The fake records bodies as text, so the body has to be parsed a second time.
  Json sent = Json::parse(exchange[0]["body"].get<std::string>());
  EXPECT_EQ(sent["workspace_slug"], "beta");
  // The exact size makes an added or dropped member of the exchange fail here, even one that is
  // not checked by name.
  EXPECT_EQ(sent.size(), 3u);

  config::Config c = saved();
  EXPECT_EQ(c.daemon.cloud_url, cloud.url());
  ASSERT_TRUE(c.cli && c.cli->token);
  // rfind with position 0 matches only at the start, so this tests the prefix of the token.
  EXPECT_EQ(c.cli->token->rfind("dm_", 0), 0u);
  EXPECT_EQ(c.cli->workspace_slug, "beta");
  ASSERT_TRUE(c.daemon.dev_machine_id);
  // The id sent to the cloud and the id saved must be the same, or the host would hold a token
  // issued for another machine id.
  EXPECT_EQ(sent["dev_machine_id"], c.daemon.dev_machine_id->to_string());

  auto status = korvel({"auth", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "Logged in to " + cloud.url() +
                            "\n  ✓ Account: dev@example.com (Dana Dev)\n  - No runners registered "
                            "on this host.\n    Run `korvel runner add` to register one.\n");

  auto logout = korvel({"auth", "logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out.\n");
  Json revoked = cloud.requests("auth_revoke");
  ASSERT_EQ(revoked.size(), 1u);
  // c was read before the logout and still holds the token, so it can be compared with the key the
  // revoke request carried.
  bool keyed = false;
  for (const auto& h : revoked[0]["headers"]) keyed |= h[0] == "X-Api-Key" && h[1] == *c.cli->token;
  EXPECT_TRUE(keyed);
  EXPECT_FALSE(saved().cli->token);
  // Logout removes the token but keeps the workspace binding, which a later login can take up
  // without asking.
  EXPECT_EQ(saved().cli->workspace_slug, "beta");
  EXPECT_EQ(korvel({"auth", "logout"}).out, "Not logged in — nothing to revoke.\n");
}

// The account and workspace names are the cloud's text: on the terminal their
// control characters are shown, not obeyed.
TEST_F(AuthE2E, CloudTextCannotDriveTheTerminal) {
  // The hostile name belongs to the first workspace while the answer below picks the second: the
  // menu alone has to escape it.
  cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme\x1b]0;owned\x07"}});
  cloud.control("POST", "/__fake/workspaces", {{"slug", "beta"}, {"name", "Beta"}});
  cloud.control(
      "POST", "/__fake/device-login",
      {{"pending_polls", 0}, {"interval_secs", 1}, {"user_email", "dev\x1b[2J@x.example"}});
  std::string pick = "2\n";
  auto login = korvel({"auth", "login", "--url", cloud.url(), "--no-browser"}, &pick);
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_TRUE(contains(login.out, "  1) acme                 Acme\\u{1b}]0;owned\\u{7}\n"))
      << login.out;
  EXPECT_TRUE(contains(login.out, "\n✓ Logged in as dev\\u{1b}[2J@x.example.\n")) << login.out;
  // Searches the whole output, which also covers places the checks above do not name.
  EXPECT_EQ(login.out.find('\x1b'), std::string::npos) << login.out;

  // Each of the three names carries control characters, so leaving one of them unescaped in the
  // account line is noticed. The first name ends in U+009B, written as two bytes.
  cloud.control("POST", "/__fake/current-user",
                {{"email", "ana\x1b[2J@x.example"},
                 {"first_name", "An\xc2\x9b"},
                 {"last_name", "\x1b]2;t\x07"}});
  auto status = korvel({"auth", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(
      contains(status.out, "  ✓ Account: ana\\u{1b}[2J@x.example (An\\u{9b} \\u{1b}]2;t\\u{7})\n"))
      << status.out;

  // An error that quotes the cloud's reply is escaped too.
  cloud.control(
      "POST", "/__fake/faults",
      {{"endpoint", "users_me"},
       {"fault", {{"status", 500}, {"body", "down\x1b[2J"}, {"content_type", "text/plain"}}}});
  // The escaped excerpt is the body of the 500 reply, and the command ends with status 1.
  auto failed = korvel({"auth", "status"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(error_lines(failed.err),
            "Error: /api/v1/users/me/ returned HTTP 500: down\\u{1b}[2J\n");
}

// Covers where the workspace comes from: the option, the saved binding, or the prompt when that
// binding is stale.
TEST_F(AuthE2E, WorkspaceChoice) {
  two_workspaces();
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string answer;  // on standard input
    std::string bound;   // the binding before
    const char* slug;    // bound after; nullptr: the login fails
    const char* said;    // part of the output or error
  };
  // Blanks around the option are trimmed but its case counts: " beta " finds beta, while "BETA" is
  // refused. An empty answer marks the cases where no choice should be needed.
  const Case cases[] = {
      {"--workspace with blanks", {"--workspace", " beta "}, "", "", "beta", "  Workspace: beta\n"},
      {"--workspace in another case",
       {"--workspace", "BETA"},
       "",
       "",
       nullptr,
       "workspace BETA is not available for this account — check --workspace or ask an admin to "
       "invite you"},
      {"a valid binding is kept", {}, "", "beta", "beta", "  Workspace: beta\n"},
      {"a stale binding asks again",
       {},
       "1\n",
       "gone",
       "acme",
       "(Previous workspace binding is no longer valid — pick a new one.)\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without a configuration, so a binding or token from the one before cannot
    // decide its result.
    std::filesystem::remove_all(paths.config_dir);
    if (!c.bound.empty()) {
      // Signing in writes a full configuration; taking the token out again leaves a host that is
      // logged out but still bound, the state a logout leaves.
      sign_in(c.bound);
      config::Config cfg = saved();
      cfg.cli->token.reset();
      ASSERT_TRUE(config::save_config(paths, cfg).ok());
    }
    std::vector<std::string> args{"auth", "login", "--url", cloud.url(), "--no-browser"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto login = korvel(args, &c.answer);
    EXPECT_EQ(login.status, c.slug ? 0 : 1) << c.name << ": " << login.err;
    // The expected text is on stdout for a login that works and on stderr for one that fails, so
    // both are searched.
    EXPECT_TRUE(contains(login.out + login.err, c.said))
        << c.name << ": " << login.out << login.err;
    if (c.slug) {
      EXPECT_EQ(saved().cli->workspace_slug, c.slug) << c.name;
    } else {
      // A refused workspace must leave no file at all, not just a file without a token.
      EXPECT_FALSE(std::filesystem::exists(config::config_toml_path(paths))) << c.name;
    }
  }
}

// Ends the login at the polling step in three ways and checks the exact error of each.
TEST_F(AuthE2E, FailedLoginsLeaveNoToken) {
  cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
  struct Case {
    const char* name;
    Json login;
    Json fault;  // for the first poll; null for none
    std::string error;
  };
  // The first two cases have the device login itself refuse with a code; the third answers a poll
  // with a plain 500, which is reported as the made-up code http_500 with an excerpt of the body.
  const Case cases[] = {
      {"denied",
       {{"refuse_with", "access_denied"}},
       nullptr,
       "Error: login was denied in the browser\n"},
      {"expired",
       {{"refuse_with", "expired_token"}},
       nullptr,
       "Error: device code expired — run `korvel auth login` again\n"},
      {"other code",
       Json::object(),
       {{"status", 500}, {"body", "oops"}, {"content_type", "text/plain"}},
       "Error: device-code poll returned http_500 (HTTP 500 Internal Server Error): oops\n"},
  };
  for (const auto& c : cases) {
    cloud.control("POST", "/__fake/device-login", c.login);
    // Removes what is still queued, so a fault meant for one case cannot meet the polls of the
    // next.
    cloud.control("DELETE", "/__fake/faults");
    if (!c.fault.is_null())
      cloud.control("POST", "/__fake/faults", {{"endpoint", "device_token"}, {"fault", c.fault}});
    auto login = korvel({"auth", "login", "--url", cloud.url(), "--no-browser"});
    EXPECT_EQ(login.status, 1) << c.name;
    EXPECT_EQ(error_lines(login.err), c.error) << c.name;
    // The dots end with a line break before the error.
    EXPECT_TRUE(login.out.ends_with(".\n")) << c.name << ": " << login.out;
    // No file may appear when the login fails before a token is issued.
    EXPECT_FALSE(std::filesystem::exists(config::config_toml_path(paths))) << c.name;
  }
}

// A machine-token exchange whose connection dies without an answer is not sent
// again by the HTTP layer: a second exchange would mint a token nobody holds.
TEST_F(AuthE2E, ALostExchangeIsNeverRepeated) {
  cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
  cloud.control("POST", "/__fake/device-login", {{"pending_polls", 1}, {"interval_secs", 1}});
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "machine_token_exchange"}, {"fault", {{"kind", "drop"}}}});
  auto login = korvel({"auth", "login", "--url", cloud.url(), "--no-browser"});
  EXPECT_EQ(login.status, 1) << login.out << login.err;
  // Exactly one: the exchange was reached, and its lost answer did not cause another. A count of 0
  // would mean the login had stopped earlier and proved nothing.
  EXPECT_EQ(cloud.requests("machine_token_exchange").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(config::config_toml_path(paths)));
}

// One login reads config.toml once, as it starts, and again only under the
// lock of its one write (to change it, and to see just before the rename that
// no editor saved it meanwhile); every step between takes what it needs from
// the first read (counted from the files the process opens, under strace).
TEST_F(AuthE2E, OneLoginReadsTheConfigurationOnceAndAgainOnlyUnderItsLock) {
  // The test has no other way to count the opens, so it is skipped where strace is not installed.
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  two_workspaces();
  cloud.control("POST", "/__fake/device-login", {{"pending_polls", 1}, {"interval_secs", 1}});
  // The file names the cloud, the workspace binding and the machine's id, so
  // the login asks for none of them and reads each from the file.
  config::Config c = config::new_config(cloud.url());
  c.cli.emplace();
  c.cli->workspace_slug = "beta";
  // Chosen here so that the end of the test can tell a kept id from a newly made one.
  const util::Uuid id = util::Uuid::new_v4();
  c.daemon.dev_machine_id = id;
  ASSERT_TRUE(config::save_config(paths, c).ok());

  const std::filesystem::path trace = dir / "trace";
  // The -f option follows threads and child processes, whose opens would otherwise be missed. With
  // -o the trace goes to its own file and does not mix with the program's stderr.
  const std::vector<std::string> argv{"/usr/bin/strace",
                                      "-f",
                                      "-qq",
                                      "-e",
                                      "trace=open,openat",
                                      "-o",
                                      trace.string(),
                                      KORVEL_BINARY,
                                      "--config-dir",
                                      paths.config_dir.string(),
                                      "--data-dir",
                                      paths.data_dir.string(),
                                      "auth",
                                      "login",
                                      "--no-browser"};
  // LeakSanitizer cannot work under ptrace; the sanitizer build's other
  // checks still run.
  auto login = test_util::run_program_binary(
      argv, {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin", "KORVEL_SERVICE_BACKEND=direct",
             "ASAN_OPTIONS=detect_leaks=0"});
  const std::string opened = korvel::testing::read_file(trace);
  // A failed run with an empty trace means that tracing itself did not work, so the test is
  // skipped. A failed login that did leave a trace still fails on the assertion below.
  if (login.status != 0 && opened.empty())
    GTEST_SKIP() << "strace cannot trace here: " << login.err;
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_TRUE(contains(login.out, "  Workspace: beta\n")) << login.out;

  // strace prints paths in quotes. Searching with both quotes matches the whole path, so a
  // neighbouring file whose name merely begins with the same text is not counted.
  const std::string file = "\"" + config::config_toml_path(paths).string() + "\"";
  std::size_t reads = 0;
  std::istringstream lines(opened);
  for (std::string line; std::getline(lines, line);) {
    // Opens for writing are left out, and so are attempts that found no file, since neither reads
    // the configuration.
    if (contains(line, file) && contains(line, "O_RDONLY") && !contains(line, "ENOENT")) ++reads;
  }
  // Three is the read at the start plus the two under the lock. The trace is printed on failure to
  // show which open was added.
  EXPECT_EQ(reads, 3u) << opened;
  const config::Config after = saved();
  ASSERT_TRUE(after.cli && after.cli->token);
  EXPECT_EQ(after.cli->workspace_slug, "beta");
  EXPECT_EQ(after.daemon.dev_machine_id, id);
  Json exchange = cloud.requests("machine_token_exchange");
  ASSERT_EQ(exchange.size(), 1u);
  // The exchange must carry the id from the file, which shows that the login did not make up a new
  // one.
  EXPECT_EQ(Json::parse(exchange[0]["body"].get<std::string>())["dev_machine_id"], id.to_string());
}

TEST_F(AuthE2E, UnsafeOrForeignCloudsAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"cleartext to another host", "http://cloud.example.invalid",
       "Error: refusing to enroll over cleartext http:// to non-localhost (cloud.example.invalid); "
       "use https://\n"},
      {"loopback only as user info", "http://localhost:1@evil.example.invalid",
       "Error: refusing to enroll over cleartext http:// to non-localhost (evil.example.invalid); "
       "use https://\n"},
      {"another scheme", "ftp://cloud.example.invalid",
       "Error: cloud URL must start with https:// (or http:// for localhost), got "
       "ftp://cloud.example.invalid\n"},
  };
  for (const auto& c : cases) {
    auto login = korvel({"auth", "login", "--url", c.url, "--no-browser"});
    EXPECT_EQ(login.status, 1) << c.name;
    EXPECT_EQ(error_lines(login.err), c.error) << c.name;
  }
  // A host bound to one cloud does not start a login against another.
  sign_in();
  auto other = korvel({"auth", "login", "--url", "http://127.0.0.1:9", "--no-browser"});
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(contains(other.err, "this host is already enrolled with cloud " + cloud.url() +
                                      " — refusing to overwrite [cli] for a different cloud "
                                      "http://127.0.0.1:9"))
      << other.err;
  // Counted over the whole test: neither the three bad URLs nor the second cloud led to the start
  // of a device login.
  EXPECT_TRUE(cloud.requests("device_start").empty());
}

TEST_F(AuthE2E, StatusAndLogoutRefusals) {
  auto none = korvel({"auth", "status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(error_lines(none.err),
            "Error: not logged in — run `korvel auth login` to authenticate this host\n");

  std::string key = sign_in();
  // A blank first name and no last name trim down to nothing, so the account line must end after
  // the email, without empty parentheses.
  cloud.control("POST", "/__fake/current-user",
                {{"email", "ana@example.com"}, {"first_name", " "}});
  auto status = korvel({"auth", "status"});
  EXPECT_TRUE(contains(status.out, "  ✓ Account: ana@example.com\n")) << status.out;

  // A revoke endpoint that fails does not keep the token.
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "auth_revoke"}, {"fault", {{"status", 500}}}});
  // The failed revoke shows up as a warning on stderr, while the status stays 0 and the token is
  // cleared.
  auto logout = korvel({"auth", "logout"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_TRUE(contains(logout.err, "revoke endpoint returned HTTP 500")) << logout.err;
  EXPECT_FALSE(saved().cli->token);

  // A token the cloud no longer takes.
  sign_in();
  // This copy, token included, is written back further down without its cloud URL.
  config::Config c = saved();
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "users_me"}, {"fault", {{"status", 401}, {"body", "{}"}}}});
  auto rejected = korvel({"auth", "status"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(error_lines(rejected.err),
            "Error: logged in to " + cloud.url() +
                " but the cloud rejected the token (HTTP 401) — run `korvel auth "
                "login` to re-authenticate\n");

  // --local-only never calls the cloud, even without a cloud URL.
  c.daemon.cloud_url.clear();
  ASSERT_TRUE(config::save_config(paths, c).ok());
  // Earlier steps have already sent a revoke, so the check compares with this count and not with
  // zero.
  std::size_t revokes = cloud.requests("auth_revoke").size();
  // The missing URL stops the logout before the token is cleared, which leaves one for the
  // --local-only run to remove.
  EXPECT_EQ(error_lines(korvel({"auth", "logout"}).err),
            "Error: config.toml is missing [daemon].cloud_url — pass --local-only to clear the "
            "local token without contacting the cloud\n");
  auto local = korvel({"auth", "logout", "--local-only"});
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(cloud.requests("auth_revoke").size(), revokes);
  EXPECT_FALSE(saved().cli->token);
}

}  // namespace auth_e2e_t
}  // namespace korvel::cli::e2e
