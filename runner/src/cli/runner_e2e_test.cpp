// `korvel runner add | list | remove` run as a program against the fake cloud
// program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <random>

#include "cli/e2e_test_util.h"
#include "testing/support/git_fixture.h"
#include "testing/support/program_start.h"

namespace korvel::cli::e2e {
namespace runner_e2e_t {

using Json = nlohmann::json;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every test starts with workspace "acme" and project "ENG" in the fake cloud, which is what the
// add commands below name. Sign-in, agent programs and existing runners are left to each test,
// since several depend on one of them being absent.
class RunnerE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud.control("POST", "/__fake/projects",
                  {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"}});
  }
  // An agent program that answers --version.
  void install_agent(const std::string& program) {
    fs::path p = dir / "bin" / program;
    // The script ignores its arguments and always prints 1.0. It needs the execute permission set
    // below, or it could not be started as a program.
    korvel::testing::write_file(p, "#!/bin/sh\necho 1.0\n");
    ::chmod(p.c_str(), 0755);
  }
  // The result points into c, so it is good only while that object lives and its runner list is
  // unchanged. Passing saved() directly works only for a test within the same expression.
  const config::RunnerConfig* find(const config::Config& c, const std::string& name) {
    for (const auto& r : c.runner) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
  // A configuration with `n` runners in folders of their own.
  void seed_runners(std::size_t n) {
    // Starts from the saved configuration, so an earlier sign-in survives the seeding.
    config::Config c = saved();
    // Names run r0, r1 and so on, with fresh ids and separate folders so that no two working
    // directories overlap. The runners are written to the configuration only; the cloud is never
    // told of them.
    for (std::size_t i = 0; i < n; ++i) {
      config::RunnerConfig r;
      r.name = "r" + std::to_string(i);
      r.runner_id = util::Uuid::new_v4();
      r.workspace.working_dir = dir / "seeded" / r.name;
      r.project_slug = "ENG";
      c.runner.push_back(r);
    }
    ASSERT_TRUE(config::save_config(paths, c).ok());
  }
};

// Follows one machine through its first runner, a second one that gets pooled, the listing and a
// removal. Each stage relies on the state left by the one before, so the order matters.
TEST_F(RunnerE2E, AddListRemoveInCloudMode) {
  std::string key = sign_in();
  install_agent("codex");
  auto first = korvel({"runner", "add", "--project", "ENG", "--name", "bot", "--working-dir",
                       (dir / "w1").string()});
  // The runner is saved, and the service of a first runner installed and started.
  EXPECT_EQ(first.status, 0) << first.err;
  config::Config c = saved();
  const auto* bot = find(c, "bot");
  ASSERT_TRUE(bot);
  // `c` is read again below, which frees what `bot` points at.
  const std::string bot_id = bot->runner_id.to_string();
  EXPECT_EQ(bot->project_slug, "ENG");
  EXPECT_EQ(bot->workspace_slug, "acme");
  // The folder w1 is no git checkout, so automatic pooling leaves the runner without a work dir.
  EXPECT_FALSE(bot->workdir);
  // Worked out while the runner is still configured; the path is needed again at the end, when its
  // id can no longer be looked up.
  fs::path bot_dir = config::runner_data_dir(paths, bot->runner_id);
  EXPECT_TRUE(fs::exists(config::runner_credentials_path(bot_dir)));
  EXPECT_TRUE(contains(first.out, "Runner added non-pooled: working_dir " + (dir / "w1").string() +
                                      " is not a git repo yet."))
      << first.out;
  EXPECT_TRUE(contains(first.out, "Added runner bot (" + bot->runner_id.to_string() +
                                      ") under project ENG.\nWorkspace context will be written "
                                      "after the runner resolves its git workspace.\nFirst "
                                      "runner on this host — installing service so the daemon "
                                      "starts automatically.\ninstalled korvel service (direct "
                                      "backend, no user service manager)\n"))
      << first.out;

  Json created = cloud.requests("runner_create");
  // A count of exactly one also shows that the command did not send the create request twice.
  ASSERT_EQ(created.size(), 1u);
  Json body = Json::parse(created[0]["body"].get<std::string>());
  EXPECT_EQ(body["project"], "ENG");
  EXPECT_EQ(body["workspace_slug"], "acme");
  // The machine id sent to the cloud must be the one kept in the configuration, not one made up
  // for this request.
  EXPECT_EQ(body["dev_machine_id"], saved().daemon.dev_machine_id->to_string());

  // A second runner on a git clone is pooled; the clone is detached off its branch.
  fs::path repo = dir / "repo";
  ASSERT_TRUE(korvel::testing::make_repo(repo).ok());
  // The dot is allowed in a runner name but not kept in a pool name, so "build.bot" is pooled
  // under "build-bot".
  auto second = korvel(
      {"runner", "add", "--project", "ENG", "--name", "build.bot", "--working-dir", repo.string()});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(contains(second.out,
                       "Auto-pooled runner via work dir \"build-bot\" (pool_size 2); "
                       "detached the canonical clone off main so worktrees lease "
                       "freely."))
      << second.out;
  // A later runner reloads the daemon, which comes back connected.
  EXPECT_FALSE(contains(second.out, "(Service restart did not complete cleanly: ")) << second.out;
  EXPECT_FALSE(contains(second.out, "could not run the Codex CLI"));
  // Git prints the word HEAD here when the checkout is detached; on a branch it would print the
  // branch name, such as main.
  EXPECT_EQ(*korvel::testing::git_sync(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
  c = saved();
  ASSERT_EQ(c.workdir.size(), 1u);
  EXPECT_EQ(c.workdir[0].name, "build-bot");
  EXPECT_EQ(find(c, "build.bot")->workdir, "build-bot");

  auto list = korvel({"runner", "list"});
  EXPECT_EQ(list.status, 0);
  // The columns are padded to 24, 36 and 24 characters, the last one too, so each line ends in
  // spaces after "ENG". An id in text form is 36 characters long and fills its column exactly.
  EXPECT_EQ(list.out,
            fmt::format("{:<24} {:<36} {:<24}\n{:<24} {:<36} {:<24}\n{:<24} {:<36} {:<24}\n",
                        "NAME", "RUNNER_ID", "PROJECT", "bot", bot_id, "ENG", "build.bot",
                        find(c, "build.bot")->runner_id.to_string(), "ENG"));

  auto removed = korvel({"runner", "remove", "bot", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed runner bot (cloud + local).\n");
  Json deletes = cloud.requests("runner_delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["path"], "/api/v1/runners/" + bot_id + "/");
  // The query has to accompany the delete request; the path alone would not show that the local
  // purge was asked for.
  EXPECT_EQ(deletes[0]["query"], "purge_local=true");
  // The fake keeps a deleted runner and marks it, so the row can still be fetched after the
  // removal.
  EXPECT_TRUE(cloud.control("GET", "/__fake/runners/" + bot_id)["deleted"]);
  EXPECT_FALSE(find(saved(), "bot"));
  EXPECT_FALSE(fs::exists(bot_dir));
}

// Each case adds its own arguments to the same valid command and must fail with exit status 1 and
// exactly the stated message, while the cloud sees no create request at all.
TEST_F(RunnerE2E, AddRefusalsBeforeTheCloudIsAsked) {
  sign_in();
  seed_runners(1);
  const config::RunnerConfig seeded = saved().runner.at(0);
  // Built from the seeded runner's id, because data folders are found by id and not by name. The
  // folder itself is never created; the refusal depends on the path alone.
  const std::filesystem::path inside = config::runner_data_dir(paths, seeded.runner_id) / "w";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // The messages are compared as a whole, so a change of wording has to be made here too. In the
  // case with another cloud the URL is given with a final slash and reported without it.
  const Case cases[] = {
      {"bad name",
       {"--name", "a b"},
       report_of({"invalid --name \"a b\"; use an identifier like `test-runner`, or omit --name "
                  "to let Korvel assign one",
                  "runner name must start with a letter, digit, or underscore and contain only "
                  "letters, digits, underscore, dot, or dash"})},
      {"unknown work dir",
       {"--workdir", "pool"},
       "Error: no work dir named \"pool\"; add it first with `korvel workdir add --name pool "
       "--path <repo>`\n"},
      {"another cloud",
       {"--url", "https://other.example.invalid/"},
       "Error: this host is already configured for cloud " + cloud.url() +
           " — refusing --url https://other.example.invalid\n"},
      // Removing r0 deletes its data folder, and a checkout there with it.
      {"inside a runner's data folder",
       {"--working-dir", inside.string()},
       "Error: working directory \"" + inside.string() +
           "\" lies inside the data folder of runner r0 (" + seeded.runner_id.to_string() +
           "); removing that runner would delete it — pick a folder "
           "outside \"" +
           config::runner_data_dir(paths, seeded.runner_id).string() + "\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"runner", "add", "--project", "ENG"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = korvel(args);
    EXPECT_EQ(out.status, 1) << c.name;
    EXPECT_EQ(error_lines(out.err), c.error) << c.name;
  }
  // Checked once after the loop, which covers all the cases because the request log is not cleared
  // between them.
  EXPECT_TRUE(cloud.requests("runner_create").empty());
}

// Tests both sides of the limit of 50: with 49 runners one more is accepted, and the next is
// refused.
TEST_F(RunnerE2E, TheRunnerCap) {
  sign_in();
  // Seeding writes the 49 runners straight to the configuration, which is quick and leaves the
  // create log empty for the count at the end.
  seed_runners(49);
  install_agent("codex");
  auto fiftieth = korvel({"runner", "add", "--project", "ENG", "--name", "last", "--working-dir",
                          (dir / "last").string()});
  EXPECT_EQ(fiftieth.status, 0) << fiftieth.err;
  EXPECT_EQ(saved().runner.size(), 50u);
  auto refused =
      korvel({"runner", "add", "--project", "ENG", "--working-dir", (dir / "more").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(error_lines(refused.err),
            "Error: daemon already at the 50-runner cap; remove one with `korvel runner remove "
            "<NAME>` first\n");
  // The one request belongs to the fiftieth runner, so the refusal came before the cloud was
  // asked.
  EXPECT_EQ(cloud.requests("runner_create").size(), 1u);
}

// The shared directory is noticed only when the changed configuration is validated, and by then
// the cloud has already created the runner. The test proves that the command takes that runner
// back.
TEST_F(RunnerE2E, AFailedLocalWriteRollsTheCloudRunnerBack) {
  sign_in();
  seed_runners(1);
  // The seeded runner's folder: two runners may not share it.
  auto out = korvel({"runner", "add", "--project", "ENG", "--name", "twin", "--no-pool",
                     "--working-dir", (dir / "seeded" / "r0").string()});
  EXPECT_EQ(out.status, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // whatever follows the listed causes is left open.
  EXPECT_EQ(error_lines(out.err).rfind(
                "Error: persisting new runner to config.toml\n\nCaused by:\n    0: persisting "
                "[[runner]] block under config lock\n    1: config invalid after mutate_config "
                "closure\n",
                0),
            0u)
      << out.err;
  EXPECT_TRUE(contains(out.err, "`korvel runner add --no-pool` is deprecated"));
  Json created = cloud.requests("runner_create");
  // One create and one delete together show that the failure came after the cloud's answer and was
  // then undone.
  ASSERT_EQ(created.size(), 1u);
  Json deletes = cloud.requests("runner_delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["query"], "purge_local=true");
  EXPECT_FALSE(find(saved(), "twin"));
  // The seeded runner must survive, so undoing the new one may not disturb the rest of the file.
  EXPECT_EQ(saved().runner.size(), 1u);
}

// A name the cloud chose passes the rule a typed one does before anything is
// written here; a refused one is taken back in the cloud.
TEST_F(RunnerE2E, ARunnerTheCloudNamedBadlyIsRolledBack) {
  sign_in();
  // One name has a space, one is 300 characters long, and two carry terminal control sequences,
  // the last with a control character encoded as two bytes. Its literal is split because a hex
  // escape takes in every hex digit that follows, so "\x9B" and "31m" cannot stand in one piece.
  const std::string cases[] = {"my bot", std::string(300, 'n'), "bot\x1b]0;owned\x07",
                               "bot\xC2\x9B"
                               "31m"};
  std::size_t deleted = 0;
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    // Makes the fake answer with this name although the command asks for "asked", so the reply's
    // name is what gets judged.
    cloud.control("POST", "/__fake/runner-create", {{"name", name}});
    auto out = korvel({"runner", "add", "--project", "ENG", "--name", "asked", "--no-pool",
                       "--working-dir", (dir / "w").string()});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(error_lines(out.err).rfind("Error: the cloud named the new runner \"", 0), 0u)
        << out.err;
    EXPECT_TRUE(
        contains(out.err, "the cloud runner was deleted again and nothing was changed here"))
        << out.err;
    // The refused name is quoted in the error, so this makes sure its control bytes do not reach
    // the terminal in raw form.
    EXPECT_EQ(out.err.find_first_of("\x1b\x07"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("\xC2\x9B"), std::string::npos) << out.err;
    EXPECT_TRUE(saved().runner.empty());
    // The log keeps growing over the loop, so the expected count rises by one per case, from 1 to
    // 4.
    EXPECT_EQ(cloud.requests("runner_delete").size(), ++deleted);
  }
  // A name of the rule is kept.
  cloud.control("POST", "/__fake/runner-create", {{"name", "cloud-named"}});
  auto out = korvel({"runner", "add", "--project", "ENG", "--name", "asked", "--no-pool",
                     "--working-dir", (dir / "w").string()});
  EXPECT_EQ(out.status, 0) << out.err;
  // The runner is stored under the name from the reply, not the one typed.
  EXPECT_TRUE(find(saved(), "cloud-named"));
}

// Ctrl-C while the create request is out: the command waits for the answer and
// takes the cloud's runner back, so a second try with the same name works.
TEST_F(RunnerE2E, AnInterruptDuringCreationLeavesNoRunnerAnywhere) {
  sign_in();
  install_agent("codex");
  // The answer comes late enough for the interrupt to arrive first, even on a
  // loaded machine.
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "runner_create"}, {"fault", {{"kind", "pass"}, {"delay_ms", 5000}}}});
  fs::path out_file = dir / "add.out", err_file = dir / "add.err";
  // Started as a separate process rather than through the korvel helper, which hands back a
  // finished result; the test needs the process id while the command is still running.
  std::vector<std::string> argv{KORVEL_BINARY,
                                "--config-dir",
                                paths.config_dir.string(),
                                "--data-dir",
                                paths.data_dir.string(),
                                "runner",
                                "add",
                                "--project",
                                "ENG",
                                "--name",
                                "bot",
                                "--no-pool",
                                "--working-dir",
                                (dir / "w").string()};
  const pid_t pid = korvel::testing::start_program(
      {.argv = std::move(argv),
       .set_env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                   {"KORVEL_SERVICE_BACKEND", "direct"}},
       .stdin_file = "/dev/null",
       .stdout_file = out_file,
       .stderr_file = err_file});
  ASSERT_GT(pid, 0);
  // Interrupt once the request has reached the cloud.
  for (int i = 0; i < 1000 && cloud.requests("runner_create").empty(); ++i) ::usleep(10 * 1000);
  // The request is logged on arrival although its answer is held back for 5 seconds. The loop
  // above polls every 10 ms for up to 1000 turns, about 10 seconds, and this line stops the test
  // if nothing came.
  ASSERT_EQ(cloud.requests("runner_create").size(), 1u);
  ::kill(pid, SIGINT);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  std::string err = korvel::testing::read_file(err_file);
  // The program has to catch the interrupt and exit by itself; death by the signal would mean it
  // had no chance to clean up.
  ASSERT_TRUE(WIFEXITED(wstatus)) << "killed by signal " << WTERMSIG(wstatus) << "\n" << err;
  // 130 is the usual shell value for an interrupt: 128 plus signal number 2.
  EXPECT_EQ(WEXITSTATUS(wstatus), 130) << err;
  EXPECT_TRUE(
      contains(err, "Interrupted: the runner just created in the cloud was deleted again.\n"))
      << err;
  EXPECT_FALSE(find(saved(), "bot"));
  Json deletes = cloud.requests("runner_delete");
  ASSERT_EQ(deletes.size(), 1u);

  // Lifts the delay, so the second try is answered at once.
  cloud.control("DELETE", "/__fake/faults");
  auto again = korvel({"runner", "add", "--project", "ENG", "--name", "bot", "--no-pool",
                       "--working-dir", (dir / "w").string()});
  EXPECT_EQ(again.status, 0) << again.err;
  // Succeeding under the same name shows that the interrupted try left nothing behind that blocks
  // it.
  EXPECT_TRUE(find(saved(), "bot"));
}

// There is no sign_in call here on purpose: the command must notice the missing token and start
// the login itself. The fake is set to return a machine token in place of per-runner credentials.
TEST_F(RunnerE2E, AddSignsInFirstWhenThereIsNoToken) {
  cloud.control("POST", "/__fake/runner-create", {{"credentials", "machine_token"}});
  install_agent("codex");
  auto out = korvel({"runner", "add", "--url", cloud.url() + "/", "--project", "ENG", "--name",
                     "solo", "--no-pool"});
  EXPECT_TRUE(
      contains(out.out, "No Korvel auth token found; starting `korvel auth login` first.\n"))
      << out.out;
  EXPECT_TRUE(contains(out.out, "Added runner solo (")) << out.out << out.err;
  config::Config c = saved();
  const auto* solo = find(c, "solo");
  ASSERT_TRUE(solo);
  // The cloud handed back the machine token: no per-runner credentials file.
  EXPECT_FALSE(
      fs::exists(config::runner_credentials_path(config::runner_data_dir(paths, solo->runner_id))));
  // A search limited to position 0 tests the prefix, so the stored token must begin with "dm_".
  EXPECT_EQ(c.cli->token->rfind("dm_", 0), 0u);
  // No --working-dir was given, so the runner gets the workspace folder inside its own data
  // folder.
  EXPECT_EQ(solo->workspace.working_dir,
            config::runner_data_dir(paths, solo->runner_id) / "workspace");
}

// Covers the ways a removal ends without a delete request reaching the fake cloud. All of them
// exit with status 0, and only the printed line tells the user what is left in the cloud.
TEST_F(RunnerE2E, RemoveModes) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool token;
    std::string cloud_url;  // empty: the fake's
    std::string answer;     // on standard input; empty for --yes
    std::string line;
  };
  const Case cases[] = {
      {"local only",
       {"--local-only", "--yes"},
       true,
       "",
       "",
       "Removed runner r0 from local config (cloud row not touched).\n"},
      {"no token",
       {"--yes"},
       false,
       "",
       "",
       "Removed runner r0 locally. The cloud row remains; delete it from the web UI, or run "
       "`korvel auth login` and re-run this command to enable cloud-side delete.\n"},
      {"unreachable",
       {"--yes"},
       true,
       "http://127.0.0.1:9",
       "",
       "Removed runner r0 locally. The cloud row remains; delete it from the web UI when you're "
       "back online.\n"},
      {"declined", {}, true, "", "n\n", "Aborted; runner 'r0' was not removed.\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty configuration folder, since the one before has changed the
    // token, the cloud URL or the runner list.
    fs::remove_all(paths.config_dir);
    sign_in();
    seed_runners(1);
    config::Config cfg = saved();
    // Drops only the token, so the cloud URL from the sign-in remains configured.
    if (!c.token) cfg.cli->token.reset();
    if (!c.cloud_url.empty()) cfg.daemon.cloud_url = c.cloud_url;
    ASSERT_TRUE(config::save_config(paths, cfg).ok());
    // Clears the log after the sign-in, so the check at the end of the loop sees only what the
    // remove command sent.
    cloud.control("DELETE", "/__fake/requests");
    std::vector<std::string> args{"runner", "remove", "r0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // An empty answer means no input is supplied, which suits the cases that pass --yes.
    auto out = korvel(args, c.answer.empty() ? nullptr : &c.answer);
    EXPECT_EQ(out.status, 0) << c.name << ": " << out.err;
    EXPECT_EQ(out.out, c.line) << c.name;
    // Only the declined case has an answer, so an empty answer also means that the runner should
    // be gone.
    EXPECT_EQ(saved().runner.empty(), c.answer.empty()) << c.name;
    EXPECT_TRUE(cloud.requests("runner_delete").empty()) << c.name;
  }
  // The declined case ran last and r0 is still configured, so the error concerns the unknown name
  // and not an empty list.
  EXPECT_EQ(error_lines(korvel({"runner", "remove", "nobody", "--yes"}).err),
            "Error: no runner named nobody in config.toml\n");
}

// No agent program is installed in this test, so the check for `grok` finds nothing. The add must
// still succeed, with advice instead of an error.
TEST_F(RunnerE2E, AMissingAgentProgramIsReportedWithoutFailing) {
  sign_in();
  seed_runners(1);
  auto out =
      korvel({"runner", "add", "--project", "ENG", "--agent", "grok", "--model", "grok-4",
              "--reasoning-effort", "high", "--no-pool", "--working-dir", (dir / "g").string()});
  EXPECT_EQ(out.status, 0) << out.err;
  // Compared with the end of the output, because the advice has to be the last thing the user
  // reads.
  EXPECT_TRUE(out.out.ends_with(
      "\n⚠ Korvel could not run the Grok CLI (`grok`) on this machine.\n  This runner drives "
      "Grok, so its runs will fail until `grok` is installed and runnable on PATH.\n  Install it "
      "from: https://x.ai/cli\n"))
      << out.out;
  EXPECT_TRUE(contains(out.err,
                       "⚠ --reasoning-effort only applies to the codex agent, not Grok; "
                       "ignoring it.\n"))
      << out.err;
  // The approval policy decides Grok's requests; not those of an agent that
  // cannot hand one on, and the add says so in one line.
  EXPECT_FALSE(contains(out.err, "approval policy")) << out.err;
  config::Config c = saved();
  ASSERT_EQ(c.runner.size(), 2u);
  // New runners are appended, so index 1 is the one just added and index 0 is the seeded r0.
  EXPECT_EQ(c.runner[1].agent.kind, config::AgentKind::Grok);
  EXPECT_EQ(c.runner[1].grok.model_default, "grok-4");
  // The ignored effort must not slip into the Codex section, which is the only one that has a
  // place for it.
  EXPECT_FALSE(c.runner[1].codex.effort_default);

  // The counterpart to the Grok case: for this agent the policy warning has to appear.
  auto cursor = korvel({"runner", "add", "--project", "ENG", "--agent", "cursor-agent",
                        "--no-pool", "--working-dir", (dir / "c").string()});
  EXPECT_EQ(cursor.status, 0) << cursor.err;
  EXPECT_TRUE(contains(cursor.err,
                       "⚠ the approval policy decides none of cursor-agent's commands: it runs "
                       "them unasked (--force).\n"))
      << cursor.err;
}

// With a token and a reachable cloud, a failed delete stops the removal before any local change,
// so the runner can be removed again later or with --local-only.
TEST_F(RunnerE2E, AFailedCloudDeleteChangesNothingLocally) {
  sign_in();
  seed_runners(1);
  // Makes the delete endpoint answer with status 500 and the body "down"; both turn up in the
  // message below.
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "runner_delete"}, {"fault", {{"status", 500}, {"body", "down"}}}});
  auto out = korvel({"runner", "remove", "r0", "--yes"});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(contains(out.err,
                       "cloud delete-runner failed: delete-runner failed: HTTP 500 Internal Server "
                       "Error: down\n\nTo remove this runner from the cloud, use the web UI's\n"
                       "\"Delete\" button on the runners page.\nTo clean up local state only, "
                       "re-run with --local-only:\n  korvel runner remove r0 --local-only --yes\n"))
      << out.err;
  EXPECT_EQ(error_lines(out.err), "Error: cloud delete-runner failed\n");
  EXPECT_EQ(saved().runner.size(), 1u);
}

// What a `runner add` killed right after the cloud answered leaves: the
// answer on disk, config.toml without the runner. `runner add` of that name
// finishes it without asking the cloud again; `runner remove` of that name
// deletes it in the cloud.
TEST_F(RunnerE2E, ARecordedAnswerIsFinishedByAddAndRemovedByRemove) {
  sign_in();
  install_agent("codex");
  struct Case {
    std::string name;
    // Chooses the command that meets the record: true for add, false for remove.
    bool by_add;
  } cases[] = {{"left-add", true}, {"left-remove", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creates the runner in the fake directly, as if an earlier add had got that far.
    Json made = cloud.control(
        "POST", "/__fake/runners",
        {{"name", c.name}, {"workspace_slug", "acme"}, {"project_identifier", "ENG"}});
    const std::string id = made["runner_id"];
    // The id, refresh token and generation are taken from the fake's own runner, so the recorded
    // answer matches what the cloud holds.
    Json reply = {{"runner_id", id},
                  {"runner_name", c.name},
                  {"refresh_token", made["refresh_token"]},
                  {"access_token", "at"},
                  {"access_token_expires_at", "2030-01-01T00:00:00Z"},
                  {"refresh_token_generation", made["refresh_token_generation"]},
                  {"workspace_slug", "acme"},
                  {"project_identifier", "ENG"},
                  {"long_poll_interval_secs", 25},
                  {"protocol_version", 1}};
    // The record is named after the runner, which is how a later command for that name finds it. A
    // filled "reply" means that the cloud's answer had arrived.
    korvel::testing::write_file(
        paths.data_dir / "pending-runners" / (c.name + ".json"),
        Json{{"name", c.name}, {"cloud_url", cloud.url()}, {"reply", reply}}.dump());
    cloud.control("DELETE", "/__fake/requests");
    if (c.by_add) {
      auto added = korvel({"runner", "add", "--project", "ENG", "--name", c.name, "--no-pool",
                           "--working-dir", (dir / c.name).string()});
      EXPECT_EQ(added.status, 0) << added.err;
      EXPECT_TRUE(contains(added.out, "Finishing runner " + c.name + " (" + id + ")")) << added.out;
      // Nothing may be created: the runner has to come from the record alone.
      EXPECT_TRUE(cloud.requests("runner_create").empty());
      const config::Config now = saved();
      const config::RunnerConfig* stored = find(now, c.name);
      ASSERT_TRUE(stored);
      // The same id shows that the recorded runner was finished and not replaced by a new one.
      EXPECT_EQ(stored->runner_id.to_string(), id);
      EXPECT_FALSE(cloud.control("GET", "/__fake/runners/" + id)["deleted"].get<bool>());
    } else {
      auto removed = korvel({"runner", "remove", c.name, "--yes"});
      EXPECT_EQ(removed.status, 0) << removed.err;
      EXPECT_TRUE(
          contains(removed.out, "Removed runner " + c.name + " (" + id + ") from the cloud"))
          << removed.out;
      EXPECT_TRUE(cloud.control("GET", "/__fake/runners/" + id)["deleted"].get<bool>());
      // Gone for good: the name is free again, and no record finishes the old one.
      auto again = korvel({"runner", "add", "--project", "ENG", "--name", c.name, "--no-pool",
                           "--working-dir", (dir / c.name).string()});
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_FALSE(contains(again.out, "Finishing runner")) << again.out;
    }
    // Either command must use up the record, or a later add of the name would try to finish the
    // same runner again.
    EXPECT_FALSE(fs::exists(paths.data_dir / "pending-runners" / (c.name + ".json")));
  }
}

// A `runner add` killed while its request was out never heard whether the
// cloud made the runner. When it did, the name's conflict says how to clear
// it, and `runner remove` of the name forgets the attempt.
TEST_F(RunnerE2E, AnUnansweredAddMakesTheNamesConflictSayHowToClearIt) {
  sign_in();
  install_agent("codex");
  cloud.control("POST", "/__fake/runners",
                {{"name", "lost"}, {"workspace_slug", "acme"}, {"project_identifier", "ENG"}});
  const fs::path record = paths.data_dir / "pending-runners" / "lost.json";
  // A null "reply" marks an attempt whose answer was never heard, so there is no id with which to
  // finish or delete the runner.
  korvel::testing::write_file(
      record, Json{{"name", "lost"}, {"cloud_url", cloud.url()}, {"reply", nullptr}}.dump());
  auto added = korvel({"runner", "add", "--project", "ENG", "--name", "lost", "--no-pool",
                       "--working-dir", (dir / "lost").string()});
  EXPECT_EQ(added.status, 1);
  EXPECT_TRUE(contains(added.err,
                       "Error: the runner lost may be one an interrupted `korvel runner add` on "
                       "this machine created before it heard the cloud's answer: delete it in "
                       "the cloud UI, then run `korvel runner remove lost` to forget that attempt "
                       "here\n"))
      << added.err;
  // The cloud's own error code stays visible beside the advice.
  EXPECT_TRUE(contains(added.err, "runner_name_taken")) << added.err;
  // The refused add keeps the record, since the doubt about the runner has not been settled.
  EXPECT_TRUE(fs::exists(record));

  auto removed = korvel({"runner", "remove", "lost", "--yes"});
  // Removing succeeds although neither a configured runner nor an id exists; it forgets the
  // attempt and leaves the cloud row to the user.
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(contains(removed.out, "If the cloud UI shows a runner lost, delete it there.\n"))
      << removed.out;
  EXPECT_FALSE(fs::exists(record));
  // Without a record, the conflict is the cloud's alone.
  auto plain = korvel({"runner", "add", "--project", "ENG", "--name", "lost", "--no-pool",
                       "--working-dir", (dir / "lost").string()});
  EXPECT_EQ(plain.status, 1);
  // The cloud still holds the name, so the add fails as before, but with the record gone there is
  // no reason to suggest an interrupted attempt.
  EXPECT_FALSE(contains(plain.err, "interrupted")) << plain.err;
}

// A SIGKILL at any moment of `runner add`, the cloud's answer slow (before or
// after it created the runner): whatever the cloud holds afterwards, the next
// command of that name handles it. `runner add` finishes the runner from the
// recorded answer or makes a new one; `runner remove` deletes it from the
// cloud; and one the cloud made before the killed command heard of it is the
// only kind left, named by the conflict with the way to clear it.
TEST_F(RunnerE2E, AKillAtAnyMomentOfAddLeavesNoRunnerThatNoLaterCommandHandles) {
  sign_in();
  install_agent("codex");
  std::mt19937 random(std::random_device{}());
  // The kill falls between 0 and 900 ms after the start and the answer is held back by 0 to 400
  // ms, so it can land before, during or after the exchange with the cloud.
  std::uniform_int_distribution<int> moment(0, 900), delay(0, 400), coin(0, 1);
  // Collects a list rather than a single id, so that two live runners of one name would be
  // noticed.
  auto live_named = [&](const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& r : cloud.control("GET", "/__fake/runners"))
      if (r["name"] == name && !r["deleted"].get<bool>()) ids.push_back(r["runner_id"]);
    return ids;
  };
  // Counts the adds that end in a name conflict; each of them should leave one record behind.
  std::size_t unanswered = 0;
  for (int round = 0; round < 20; ++round) {
    // A new name per round keeps the records and cloud rows of different rounds apart.
    const std::string name = "k" + std::to_string(round);
    const int after = moment(random), slow = delay(random);
    const bool slow_after_made = coin(random) == 1;
    // The draws differ from run to run, so the trace prints them to show which timing a failing
    // round had.
    SCOPED_TRACE(::testing::Message()
                 << name << ": killed after " << after << " ms, answer " << slow << " ms late, "
                 << (slow_after_made ? "after" : "before") << " it is made");
    cloud.control(
        "POST", "/__fake/faults",
        {{"endpoint", "runner_create"},
         {"fault", {{"kind", "pass"}, {"delay_ms", slow}, {"after_handling", slow_after_made}}}});
    const std::vector<std::string> add_args{"runner",    "add",           "--project",
                                            "ENG",       "--name",        name,
                                            "--no-pool", "--working-dir", (dir / name).string()};
    std::vector<std::string> argv{KORVEL_BINARY, "--config-dir", paths.config_dir.string(),
                                  "--data-dir", paths.data_dir.string()};
    argv.insert(argv.end(), add_args.begin(), add_args.end());
    const pid_t pid = korvel::testing::start_program(
        {.argv = std::move(argv),
         .set_env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                     {"KORVEL_SERVICE_BACKEND", "direct"}},
         .stdin_file = "/dev/null",
         .stdout_file = dir / "add.out",
         .stderr_file = dir / "add.err",
         .own_group = true});
    ::usleep(after * 1000);
    ::kill(pid, SIGKILL);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // The fault is removed before the next command, which should meet a cloud that answers
    // normally.
    cloud.control("DELETE", "/__fake/faults");

    // Even rounds follow up with add and odd ones with remove, ten of each.
    const bool by_add = round % 2 == 0;
    if (by_add) {
      // Killed after config.toml held it: nothing is left to finish.
      const config::Config now = saved();
      if (const config::RunnerConfig* kept = find(now, name)) {
        // When the killed add got as far as saving the runner, the cloud must hold that same
        // runner and no other under the name.
        EXPECT_EQ(live_named(name), std::vector<std::string>{kept->runner_id.to_string()});
        continue;
      }
    }
    auto next = by_add ? korvel(add_args) : korvel({"runner", "remove", name, "--yes"});
    const std::string said = next.out + next.err;
    // The two wordings come from different commands: the first from an add's conflict, the second
    // from a remove.
    const bool told_to_clear =
        contains(said, "delete it in the cloud UI") || contains(said, "delete it there");
    const std::vector<std::string> live = live_named(name);
    // Whatever happened, one name may not end up with two live runners.
    EXPECT_LE(live.size(), 1u) << said;
    const config::Config after_next = saved();
    const config::RunnerConfig* stored = find(after_next, name);
    if (by_add) {
      if (next.status == 0) {
        ASSERT_TRUE(stored) << said;
        // Equal lists rule out both a stored runner that the cloud lacks and a second one left
        // over in the cloud.
        EXPECT_EQ(live, std::vector<std::string>{stored->runner_id.to_string()}) << said;
      } else {
        // Only a runner the cloud made before the killed add heard of it.
        EXPECT_TRUE(contains(said, "runner_name_taken") && told_to_clear) << said;
        EXPECT_FALSE(stored) << said;
        ++unanswered;
      }
    } else {
      // Removed, or it never reached config.toml nor a recorded answer.
      EXPECT_FALSE(stored) << said;
      // A live runner may remain only if the user was told to delete it in the cloud; without that
      // advice the cloud must hold none.
      if (!told_to_clear) {
        EXPECT_TRUE(live.empty()) << said;
      }
    }
    // Stops at the first failing round, since later ones would add noise and blur its state.
    if (::testing::Test::HasFailure()) return;
  }
  // Once another add has looked, the records left are those of the adds that
  // never heard the cloud's answer, kept for `runner remove` to forget.
  ASSERT_EQ(korvel({"runner", "add", "--project", "ENG", "--name", "last", "--no-pool",
                    "--working-dir", (dir / "last").string()})
                .status,
            0);
  std::size_t left = 0;
  // With an error code the iterator does not throw if the folder is missing; the loop then runs
  // zero times and the count stays 0.
  std::error_code ec;
  // (A write killed before its rename leaves a temporary file, which the
  // next write in that folder reaps once it is a minute old.)
  for (const auto& entry : fs::directory_iterator(paths.data_dir / "pending-runners", ec))
    left += entry.path().extension() == ".json";
  // Odd rounds add nothing to either side, as their remove clears the record. If the counts
  // differ, the text of each remaining file is printed.
  EXPECT_EQ(left, unanswered) << ::testing::PrintToString([&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths.data_dir / "pending-runners", ec))
      names.push_back(korvel::testing::read_file(entry.path()));
    return names;
  }());
}

}  // namespace runner_e2e_t
}  // namespace korvel::cli::e2e
