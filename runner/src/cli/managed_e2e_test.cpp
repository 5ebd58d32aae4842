// The hidden `__managed` verbs run as a program against the fake cloud
// program, as the desktop runs them.
#include <gtest/gtest.h>

#include "cli/e2e_test_util.h"
#include "cli/managed_verbs.h"

namespace korvel::cli::e2e {
namespace managed_e2e_t {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Seeds the fake cloud with one workspace, one project and one machine, then runs the verbs
// through the helpers below. The tests share state through config.toml: bootstrap writes the cloud
// URL and token there and enroll reads them back, so a test that enrolls bootstraps first unless
// it checks the refusal.
class ManagedE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    // The project and the machine both refer to the workspace by its slug, so the workspace has to
    // exist before them.
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud.control("POST", "/__fake/projects",
                  {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"}});
    Json machine = cloud.control("POST", "/__fake/machines", {{"workspace_slug", "acme"}});
    machine_token = machine["machine_token"];
    dev_machine_id = machine["dev_machine_id"];
  }
  // The text reaches standard input unchanged, so a test can surround the token with white space
  // or leave it out.
  test_util::Captured bootstrap(const std::string& stdin_text) {
    return korvel({"__managed", "bootstrap", "--cloud-url", cloud.url(), "--workspace", "acme",
                   "--dev-machine-id", dev_machine_id},
                  &stdin_text);
  }
  // The tag goes into all four paths, so a test can tell which call wrote a block: "one" gives
  // /e/one/engine and "two" gives /e/two/engine.
  std::vector<std::string> engine(const std::string& tag) {
    return {"--engine",       "/e/" + tag + "/engine", "--codex-home",       "/e/" + tag + "/home",
            "--path-prepend", "/e/" + tag + "/bin",    "--model-token-file", "/e/" + tag + "/tok"};
  }
  // The engine paths are those of tag "one" on every call; `extra` goes last and carries optional
  // arguments such as --name.
  test_util::Captured enroll(const std::string& project, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"__managed", "enroll", "--workspace",   "acme",
                                  "--project", project,  "--working-dir", (dir / "w").string()};
    auto e = engine("one");
    args.insert(args.end(), e.begin(), e.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return korvel(args);
  }
  std::string machine_token;
  std::string dev_machine_id;
};

TEST_F(ManagedE2E, BootstrapStoresTheMachineBinding) {
  // The spaces and the newline around the token exercise the trim: the saved token below has to
  // equal the bare one.
  auto done = bootstrap("  " + machine_token + "\n");
  ASSERT_EQ(done.status, 0) << done.err;
  Json expected = {{"ok", true}, {"config", config::config_toml_path(paths).string()}};
  // The line is compared as text, not as parsed JSON, which pins the key order, the compact form
  // and the single newline at the end. dump() gives the path the same quoting and escaping the
  // program has to produce.
  EXPECT_EQ(done.out, "{\"ok\":true,\"config\":" +
                          Json(config::config_toml_path(paths).string()).dump() + "}\n");
  config::Config c = saved();
  EXPECT_EQ(c.daemon.cloud_url, cloud.url());
  EXPECT_EQ(c.cli->token, machine_token);
  EXPECT_EQ(c.cli->workspace_slug, "acme");
  EXPECT_EQ(c.daemon.dev_machine_id->to_string(), dev_machine_id);
}

TEST_F(ManagedE2E, BootstrapWithoutATokenWritesNothing) {
  // Nothing at all and white space alone both trim to an empty token. It is refused before the
  // first write, so config.toml must not even be created.
  for (std::string input : {"", " \n\t"}) {
    auto refused = bootstrap(input);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(error_lines(refused.err), report_of({"no machine token on stdin"}));
    EXPECT_FALSE(fs::exists(config::config_toml_path(paths)));
  }
}

TEST_F(ManagedE2E, EnrollCreatesOnceAndThenReuses) {
  ASSERT_EQ(bootstrap(machine_token).status, 0);
  auto created = enroll("ENG", {"--host-label", "My PC"});
  ASSERT_EQ(created.status, 0) << created.err;
  config::Config c = saved();
  ASSERT_EQ(c.runner.size(), 1u);
  const config::RunnerConfig& r = c.runner[0];
  // The space in "My PC" becomes "-" and the project follows the label, which gives
  // desktop-My-PC-ENG.
  EXPECT_EQ(r.name, "desktop-My-PC-ENG");
  EXPECT_EQ(created.out, "{\"ok\":true,\"reused\":false,\"runner_id\":\"" +
                             r.runner_id.to_string() +
                             "\",\"name\":\"desktop-My-PC-ENG\",\"first_runner\":true}\n");
  EXPECT_EQ(r.codex.binary, "/e/one/engine");
  EXPECT_EQ(r.codex.codex_home, fs::path("/e/one/home"));
  EXPECT_EQ(r.codex.path_prepend, fs::path("/e/one/bin"));
  EXPECT_EQ(r.codex.model_token_file, fs::path("/e/one/tok"));
  Json create = cloud.requests("runner_create");
  ASSERT_EQ(create.size(), 1u);
  // The fake cloud records the request body as a string, so it is parsed separately from the list
  // of requests.
  Json body = Json::parse(create[0]["body"].get<std::string>());
  // The label is sent as typed; only the runner name uses the sanitized form.
  EXPECT_EQ(body["host_label"], "My PC");
  EXPECT_EQ(body["workspace_slug"], "acme");
  EXPECT_EQ(body["name"], "desktop-My-PC-ENG");

  // Again, with the project as typed differently and another name: the
  // existing runner, no second one in the cloud.
  for (std::string project : {"ENG", "eng"}) {
    // "eng" matches the stored "ENG" because the comparison ignores ASCII case. The new name has
    // no effect on a reused runner: the answer repeats the stored name and leaves out
    // first_runner.
    auto reused = enroll(project, {"--name", "other"});
    ASSERT_EQ(reused.status, 0) << reused.err;
    EXPECT_EQ(reused.out, "{\"ok\":true,\"reused\":true,\"runner_id\":\"" +
                              r.runner_id.to_string() + "\",\"name\":\"desktop-My-PC-ENG\"}\n");
  }
  // One creation after three enrolls shows that both repeats were answered from the local block.
  EXPECT_EQ(cloud.requests("runner_create").size(), 1u);
  EXPECT_EQ(saved().runner.size(), 1u);
}

TEST_F(ManagedE2E, EnrollByProjectIdReusesTheBlockOfItsIdentifier) {
  std::string id =
      cloud.control("POST", "/__fake/projects",
                    {{"workspace", "acme"}, {"identifier", "WEB"}, {"name", "Web"}})["id"];
  ASSERT_EQ(bootstrap(machine_token).status, 0);
  // The block gets the identifier the cloud answers with, and the engine paths.
  auto created = enroll(id);
  ASSERT_EQ(created.status, 0) << created.err;
  config::Config c = saved();
  ASSERT_EQ(c.runner.size(), 1u);
  // The block holds "WEB" although the request named the id. The engine paths are therefore
  // selected by the stored identifier; a search by id would find no block.
  EXPECT_EQ(c.runner[0].project_slug, "WEB");
  EXPECT_EQ(c.runner[0].codex.binary, "/e/one/engine");
  // The id matches no block directly, so this call asks the cloud for the identifier and finds the
  // block through "WEB". The first call skipped that lookup because no block existed yet.
  auto again = enroll(id);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\"reused\":true"), std::string::npos) << again.out;
  EXPECT_EQ(cloud.requests("runner_create").size(), 1u);
  // A project the cloud does not know is its refusal to create.
  auto unknown = enroll("NOPE");
  // An unknown project is not an error of the lookup itself. The verb goes on to the creation, and
  // the failure carries that step's message.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(
      error_lines(unknown.err).starts_with("Error: registering the managed runner with Korvel"))
      << unknown.err;
}

TEST_F(ManagedE2E, EnrollNeedsABootstrap) {
  auto missing = enroll("ENG");
  // Only the start is compared, because the cause of the failed load follows on the next lines.
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(error_lines(missing.err)
                  .starts_with("Error: loading config.toml — run `__managed bootstrap` first\n"))
      << missing.err;
  sign_in();  // a config.toml with a [cli] token…
  config::Config c = saved();
  // The [cli] section stays and only its token goes, which reaches the second half of the check in
  // enroll.
  c.cli->token.reset();  // …and then without one
  ASSERT_TRUE(config::save_config(paths, c).ok());
  auto no_token = enroll("ENG");
  EXPECT_EQ(no_token.status, 1);
  EXPECT_EQ(error_lines(no_token.err),
            report_of({"no [cli].token — run `__managed bootstrap` first"}));
}

TEST_F(ManagedE2E, RemoveAndRebind) {
  ASSERT_EQ(bootstrap(machine_token).status, 0);
  ASSERT_EQ(enroll("ENG").status, 0);
  // A block the desktop does not manage stays as it is.
  config::Config c = saved();
  // This block sets neither a codex home nor a model token file, the two fields that mark a block
  // as managed, so rebind has to pass it by.
  config::RunnerConfig own;
  own.name = "own";
  own.runner_id = util::Uuid::new_v4();
  own.project_slug = "OPS";
  own.workspace.working_dir = dir / "own";
  c.runner.push_back(own);
  ASSERT_TRUE(config::save_config(paths, c).ok());

  std::vector<std::string> rebind{"__managed", "rebind"};
  // Enroll wrote the paths of "one", so a different tag makes the rewrite visible.
  auto two = engine("two");
  rebind.insert(rebind.end(), two.begin(), two.end());
  auto rebound = korvel(rebind);
  ASSERT_EQ(rebound.status, 0) << rebound.err;
  EXPECT_EQ(rebound.out, "");
  c = saved();
  EXPECT_EQ(c.runner[0].codex.binary, "/e/two/engine");
  EXPECT_EQ(c.runner[0].codex.model_token_file, fs::path("/e/two/tok"));
  EXPECT_EQ(c.runner[1].codex, config::default_codex_section());

  // The whole file is compared before and after: a remove that matches nothing must not rewrite
  // it, not even with equal content.
  std::string before = korvel::testing::read_file(config::config_toml_path(paths));
  auto none = korvel({"__managed", "remove", "--workspace", "acme", "--project", "WEB"});
  EXPECT_EQ(none.out, "{\"ok\":true,\"removed\":0}\n");
  EXPECT_EQ(korvel::testing::read_file(config::config_toml_path(paths)), before);
  auto removed = korvel({"__managed", "remove", "--workspace", "acme", "--project", "ENG"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "{\"ok\":true,\"removed\":1}\n");
  c = saved();
  ASSERT_EQ(c.runner.size(), 1u);
  EXPECT_EQ(c.runner[0].name, "own");
}

TEST_F(ManagedE2E, ModelTokenPrintsOnlyAWellFormedCredential) {
  // The malformed cases hold an inner space, a control character, a no-break space (the bytes C2
  // A0) and newlines alone, which trim to nothing.
  struct Case {
    const char* content;  // null: no file
    const char* out;
    const char* error;
  } cases[] = {
      {"  tok-123\n", "tok-123\n", nullptr},
      {"tok 123", "", "managed model credential is empty or malformed"},
      {"tok\x01x", "", "managed model credential is empty or malformed"},
      {"tok\xC2\xA0x", "", "managed model credential is empty or malformed"},
      {"\n\n", "", "managed model credential is empty or malformed"},
      {nullptr, "", "managed model credential unavailable; reconnect Korvel Desktop"},
  };
  fs::path file = dir / "model-token";
  for (const auto& c : cases) {
    // The file of the previous case is deleted first; otherwise the null case would read that one
    // instead of finding none.
    fs::remove(file);
    if (c.content) korvel::testing::write_file(file, c.content);
    auto ran = korvel({"__managed", "model-token", "--file", file.string()});
    EXPECT_EQ(ran.out, c.out) << (c.content ? c.content : "(none)");
    EXPECT_EQ(ran.status, c.error ? 1 : 0);
    if (c.error) {
      EXPECT_TRUE(error_lines(ran.err).starts_with(std::string("Error: ") + c.error)) << ran.err;
    }
  }
}

// Each code point that is not kept becomes one "-", whatever its length in bytes: "é-x" turns into
// "--x" and is trimmed to "x", while "***" turns into "---" and leaves nothing, hence "host".
TEST(SanitizeRunnerName, Table) {
  struct Case {
    std::string label;
    std::string name;
  } cases[] = {
      {"My PC", "My-PC"},
      {"***", "host"},
      {"", "host"},
      {"--a.b_c--", "a.b_c"},
      {"café", "caf"},
      {"é-x", "x"},
      {std::string(200, 'a'), std::string(96, 'a')},
      // The cut comes after the trim: a "-" at the cut stays.
      {std::string(95, 'a') + " b", std::string(95, 'a') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_runner_name(c.label), c.name) << c.label;
}

}  // namespace managed_e2e_t
}  // namespace korvel::cli::e2e
