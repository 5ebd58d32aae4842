/*
 * Checks the configuration rules through tables of cases: small builders make a configuration that
 * breaks chosen rules, and a shared loop compares the first violation found with the expected one,
 * field by field. Many cases break two rules at once, which pins the order of the checks as well
 * as the checks themselves. Most paths are made up and need not exist; the tests about links and
 * git folders build real ones in a temporary folder. The last test compares the error texts with a
 * data file, outside the case tables.
 */
#include "config/validate.h"

#include <fmt/args.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"

namespace korvel::config {
namespace validate_test {
namespace fs = std::filesystem;
using E = ConfigError;

// Puts the number in the last two bytes, high byte first, so numbers from 0 to 65535 give distinct
// ids: 300 becomes 1 and 44.
util::Uuid nth_id(int n) {
  util::Uuid::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  return util::Uuid(bytes);
}

// Fills in just enough to pass the rules: a project slug and no managed Codex keys. Without a
// workdir the runner is unbound, and so takes part in the working directory checks.
RunnerConfig runner(std::string name, int id, fs::path working_dir,
                    std::optional<std::string> workdir = std::nullopt) {
  RunnerConfig r;
  r.name = std::move(name);
  r.runner_id = nth_id(id);
  r.project_slug = "proj";
  r.workspace.working_dir = std::move(working_dir);
  r.workdir = std::move(workdir);
  return r;
}

// Leaves pool_size at its default, which has to be above zero for the cases that expect no error.
WorkdirConfig workdir(std::string name, fs::path path,
                      std::optional<fs::path> worktrees = std::nullopt) {
  WorkdirConfig w;
  w.name = std::move(name);
  w.path = std::move(path);
  w.worktrees_dir = std::move(worktrees);
  return w;
}

// Replaces the two lists that validate_config reads and leaves the rest as new_config made it.
Config config(std::vector<RunnerConfig> runners, std::vector<WorkdirConfig> workdirs = {}) {
  Config c = new_config("u");
  c.runner = std::move(runners);
  c.workdir = std::move(workdirs);
  return c;
}

// Edits its own copy and returns it, so a case can change one field in the middle of an
// initializer list.
RunnerConfig with(RunnerConfig r, const std::function<void(RunnerConfig&)>& edit) {
  edit(r);
  return r;
}

// An empty expected means the configuration must pass.
struct Case {
  const char* what;
  Config config;
  std::optional<ConfigError> expected;
};

// Stops at the first case that should fail validation but does not, since reading the missing
// error would be undefined; wrong results in other cases are recorded and the loop goes on.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto found = validate_config(c.config);
    if (!c.expected) {
      // The message is built only when the expectation fails, so an empty result is not
      // dereferenced here.
      EXPECT_FALSE(found) << c.what << ": " << found->debug();
      continue;
    }
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(*found, *c.expected) << c.what << ": got " << found->debug();
  }
}

// Names, ids and folders all differ, so n runners break no rule but the cap. /w/r1 and /w/r10 do
// not nest, because paths are compared by whole components.
std::vector<RunnerConfig> many(int n, bool with_slug = true) {
  std::vector<RunnerConfig> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(runner("r" + std::to_string(i), i, "/w/r" + std::to_string(i)));
    // Breaks the rule that comes right after the cap, to show that the cap is reported first.
    if (!with_slug) out.back().project_slug.reset();
  }
  return out;
}

// Within a pair the name is compared before the id, so runners alike in both report the name. In
// the last case the names are a, c, c and the ids 1, 2, 1: the first and third share an id, the
// second and third a name. The first runner's pairs are finished first, so the id is reported. The
// keys missing from a Codex group are listed in a fixed order, whichever one is set.
TEST(Validate, RunnerRulesInOrder) {
  // Breaks the Codex rule alone. Given to the first runner while the second lacks a slug, it shows
  // that one rule runs over all runners before the next rule starts.
  auto codex_home_only = [](RunnerConfig& r) { r.codex.codex_home = "/h"; };
  run({
      {"nothing configured", config({}), std::nullopt},
      {"fifty runners", config(many(50)), std::nullopt},
      {"fifty-one runners, whatever else is broken", config(many(51, false)),
       E::TooManyRunners{51, 50}},
      {"no project slug",
       config({with(runner("a", 1, "/a"), [](auto& r) { r.project_slug.reset(); })}),
       E::MissingProjectSlug{"a"}},
      {"blank project slug",
       config({with(runner("a", 1, "/a"),
                    [](auto& r) {
                      r.project_slug = " \t\xe3\x80\x80";  // U+3000 is white space too
                    })}),
       E::MissingProjectSlug{"a"}},
      {"project check runs over all runners before the Codex check",
       config({with(runner("a", 1, "/a"), codex_home_only),
               with(runner("b", 2, "/b"), [](auto& r) { r.project_slug.reset(); })}),
       E::MissingProjectSlug{"b"}},
      {"codex_home alone", config({with(runner("a", 1, "/a"), codex_home_only)}),
       E::IncompleteManagedCodex{"a", "path_prepend, model_token_file"}},
      {"an empty value counts as set",
       config({with(runner("a", 1, "/a"),
                    [](auto& r) {
                      // Presence is what counts, not content: two of the three keys are set here,
                      // so only path_prepend is reported as missing.
                      r.codex.codex_home = "";
                      r.codex.model_token_file = "";
                    })}),
       E::IncompleteManagedCodex{"a", "path_prepend"}},
      {"path_prepend alone",
       config({with(runner("a", 1, "/a"), [](auto& r) { r.codex.path_prepend = "/p"; })}),
       E::IncompleteManagedCodex{"a", "codex_home, model_token_file"}},
      {"all three managed keys",
       config({with(runner("a", 1, "/a"),
                    [](auto& r) {
                      // All three set is one of the two accepted states; the other is none set.
                      r.codex.codex_home = "/h";
                      r.codex.path_prepend = "/p";
                      r.codex.model_token_file = "/t";
                    })}),
       std::nullopt},
      {"model and effort are outside the group",
       config({with(runner("a", 1, "/a"),
                    [](auto& r) {
                      // These two keys are not counted, so the group still has none set and
                      // passes.
                      r.codex.model_default = "m";
                      r.codex.effort_default = "e";
                    })}),
       std::nullopt},
      {"names differ by case", config({runner("build", 1, "/a"), runner("Build", 2, "/b")}),
       std::nullopt},
      {"a name with an escape sequence", config({runner("bot\x1b]0;x\x07", 1, "/a")}),
       E::UnprintableRunnerName{"bot\x1b]0;x\x07"}},
      {"a name with a byte that is not UTF-8", config({runner("bot\xff", 1, "/a")}),
       E::UnprintableRunnerName{"bot\xff"}},
      {"a name beyond ASCII", config({runner("b\xc3\xb6t", 1, "/a")}), std::nullopt},
      {"same name and same id: the name is reported",
       config({runner("build", 1, "/a"), runner("build", 1, "/b")}), E::DuplicateName{"build"}},
      {"same id", config({runner("a", 7, "/a"), runner("b", 7, "/b")}),
       E::DuplicateRunnerId{nth_id(7)}},
      {"pairs are taken first runner first: (a,c) before (b,c)",
       config({runner("a", 1, "/a"), runner("c", 2, "/b"), runner("c", 1, "/c")}),
       E::DuplicateRunnerId{nth_id(1)}},
  });
}

// Pool size and name are checked together for one work dir before the next. With two dirs both
// named w, a zero pool in the second is reached only after the first has matched its name, while a
// zero pool in the first is found before any name is compared.
TEST(Validate, WorkdirRulesInOrder) {
  // Takes the work dir by value, so the change stays inside the one case.
  auto pool0 = [](WorkdirConfig w) {
    w.pool_size = 0;
    return w;
  };
  // Path pairs follow the order path, then worktrees. With a owning /r/a and /wt, and b owning
  // /wt/b and /r/b, the first two pairs are disjoint and the third, /wt against /wt/b, is
  // reported. Overlap counts in both directions: a runner in /scratch collides with worktrees in
  // /scratch/wt just as one inside a work dir does. Errors carry the paths as configured, such as
  // /repos//app/., not the form they are compared in.
  run({
      {"pool size zero", config({}, {pool0(workdir("w", "/r"))}), E::PoolSizeTooSmall{"w"}},
      {"duplicate names", config({}, {workdir("w", "/r1"), workdir("w", "/r2")}),
       E::DuplicateWorkdirName{"w"}},
      {"a work dir's name is compared before the next one's pool size",
       config({}, {workdir("w", "/r1"), pool0(workdir("w", "/r2"))}), E::DuplicateWorkdirName{"w"}},
      {"its own pool size comes before its name",
       config({}, {pool0(workdir("w", "/r1")), workdir("w", "/r2")}), E::PoolSizeTooSmall{"w"}},
      {"worktrees inside its own path",
       config({}, {workdir("w", "/repos/app", "/repos/app/.worktrees")}),
       E::WorkdirPathCollision{"w", "/repos/app", "w", "/repos/app/.worktrees"}},
      {"sibling names that share a prefix do not collide",
       config({}, {workdir("a", "/repos/app"), workdir("b", "/repos/app2")}), std::nullopt},
      {"a path inside another work dir",
       config({}, {workdir("a", "/repos/app"), workdir("b", "/repos/app/sub")}),
       E::WorkdirPathCollision{"a", "/repos/app", "b", "/repos/app/sub"}},
      {"equal paths, spelt differently",
       config({}, {workdir("a", "/repos/app/"), workdir("b", "/repos//app/.")}),
       E::WorkdirPathCollision{"a", "/repos/app/", "b", "/repos//app/."}},
      {"path pairs in order: a's worktrees against b's path",
       config({}, {workdir("a", "/r/a", "/wt"), workdir("b", "/wt/b", "/r/b")}),
       E::WorkdirPathCollision{"a", "/wt", "b", "/wt/b"}},
      {"an unbound runner inside a work dir",
       config({runner("x", 1, "/repos/app/src")}, {workdir("a", "/repos/app")}),
       E::RunnerWorkdirCollision{"x", "/repos/app/src", "a", "/repos/app"}},
      {"an unbound runner holding a work dir's worktrees",
       config({runner("x", 1, "/scratch")}, {workdir("a", "/repos/app", "/scratch/wt")}),
       E::RunnerWorkdirCollision{"x", "/scratch", "a", "/scratch/wt"}},
      {"a bound runner may sit inside its work dir",
       config({runner("x", 1, "/repos/app", "a")}, {workdir("a", "/repos/app")}), std::nullopt},
      {"unknown reference", config({runner("x", 1, "/x", "nope")}, {workdir("a", "/repos/app")}),
       E::UnknownWorkdir{"x", "nope"}},
      {"collisions are reported before unknown references",
       config({runner("x", 1, "/x", "nope"), runner("y", 2, "/repos/app")},
              {workdir("a", "/repos/app")}),
       E::RunnerWorkdirCollision{"y", "/repos/app", "a", "/repos/app"}},
  });
}

// Folders are compared after links and dots are resolved, but reported as configured, so the
// expected errors keep the link in the path. Nesting names the runners in list order, whichever of
// them is the inner one. An empty working_dir is treated as containing every other path, which is
// why it collides with any work dir and nests with /x.
TEST(Validate, WorkingDirectories) {
  korvel::testing::TempDir dir;
  // Only real/repo is made. The folders new and later stay missing, so their cases rely on
  // resolving the part of the path that exists and keeping the rest.
  fs::create_directories(dir / "real" / "repo");
#ifdef _WIN32
  // No links in this Windows build: "link" is the real folder itself.
  const char* kLink = "real";
#else
  const char* kLink = "link";
  // Makes link/repo and real/repo two spellings of one folder, which comparing the text alone
  // would miss.
  fs::create_symlink(dir / "real", dir / kLink);
#endif
  // Nothing here creates this folder, so its match with the absolute spelling has to come from the
  // current folder.
  const fs::path relative_missing = "korvel-validate-missing-dir";
  run({
      {"two bound runners may share a tree",
       config({runner("a", 1, "/t", "w"), runner("b", 2, "/t", "w")}, {workdir("w", "/r")}),
       std::nullopt},
      {"two unbound runners may not", config({runner("a", 1, "/t"), runner("b", 2, "/t")}),
       E::DuplicateWorkingDir{"a", "b", "/t"}},
      {"a trailing separator is the same folder",
       config({runner("a", 1, "/t/"), runner("b", 2, "/t")}),
       E::DuplicateWorkingDir{"a", "b", "/t/"}},
      {"nested", config({runner("a", 1, "/t/sub"), runner("b", 2, "/t")}),
       E::NestedWorkingDir{"a", "/t/sub", "b", "/t"}},
      {"a bound runner takes no part",
       config({runner("a", 1, "/t", "w"), runner("b", 2, "/t/sub"), runner("c", 3, "/u")},
              {workdir("w", "/r")}),
       std::nullopt},
      {"an existing folder through a link and through ..",
       config({runner("a", 1, dir / kLink / "repo"),
               runner("b", 2, dir / "real" / "repo" / ".." / "repo")}),
       E::DuplicateWorkingDir{"a", "b", (dir / kLink / "repo").string()}},
      {"a folder not made yet under a linked parent",
       config({runner("a", 1, dir / kLink / "new"), runner("b", 2, dir / "real" / "new")}),
       E::DuplicateWorkingDir{"a", "b", (dir / kLink / "new").string()}},
      {"missing and existing paths nest across a link",
       config({runner("a", 1, dir / kLink / "repo" / "later"), runner("b", 2, dir / "real")}),
       E::NestedWorkingDir{"a", (dir / kLink / "repo" / "later").string(), "b",
                           (dir / "real").string()}},
      {"a relative path is taken against the current folder",
       config({runner("a", 1, relative_missing),
               runner("b", 2, fs::current_path() / relative_missing)}),
       E::DuplicateWorkingDir{"a", "b", relative_missing.string()}},
      {"an empty working_dir lies under every work dir",
       config({runner("a", 1, "")}, {workdir("w", "/r")}),
       E::RunnerWorkdirCollision{"a", "", "w", "/r"}},
      {"an empty working_dir holds every other", config({runner("a", 1, ""), runner("b", 2, "/x")}),
       E::NestedWorkingDir{"a", "", "b", "/x"}},
      {"two empty working_dirs are equal", config({runner("a", 1, ""), runner("b", 2, "")}),
       E::DuplicateWorkingDir{"a", "b", ""}},
  });
}

// A clone and a linked worktree of it share one git folder (its
// configuration, exclude and attributes files, refs): two pools on them, or
// a pool and a runner working directly in the other, are refused naming both.
// Separate clones, and checkouts not made yet, share nothing.
TEST(Validate, OneGitFolderHasOnePool) {
  // Lives until the end of the test, because validation reads the git files inside it.
  korvel::testing::TempDir dir;
  // A clone's ".git" folder, and a linked worktree's ".git" file naming its
  // own git folder, whose "commondir" names the clone's, as git writes them.
  const fs::path clone = dir / "clone";
  const fs::path own = clone / ".git" / "worktrees" / "project-2";
  // Also creates the clone's .git folder on the way down.
  fs::create_directories(own);
  // Read from the folder that holds it: two levels up from .git/worktrees/project-2 is the clone's
  // .git.
  std::ofstream(own / "commondir") << "../..\n";
  const fs::path linked = dir / "project-2";
  fs::create_directories(linked);
  // The path is absolute, so it leads to the git folder from wherever the worktree lies.
  std::ofstream(linked / ".git") << "gitdir: " << own.string() << "\n";
  const fs::path other = dir / "other";
  // A .git folder of its own, so this checkout has nothing in common with the clone.
  fs::create_directories(other / ".git");
  // The error names the git folder in resolved form, and the temporary folder may itself be
  // reached through a link. canonical throws on a missing path, so this has to follow the creation
  // above.
  const std::string shared = fs::canonical(clone / ".git").string();
  // And as git itself makes them (`git worktree add`).
  const fs::path real = dir / "real";
  const fs::path real_linked = dir / "real-2";
  // Fatal on failure, since the worktree command and the canonical call below both need the
  // repository.
  ASSERT_TRUE(korvel::testing::make_repo(real).ok());
  ASSERT_TRUE(korvel::testing::git_sync(real, {"worktree", "add", "-q", real_linked.string()}).ok());
  const std::string real_shared = fs::canonical(real / ".git").string();
  // The checkouts are siblings, so the path overlap rule stays silent and the git folder rule is
  // the one that reports. Its first two fields are the earlier work dir; the third starts with its
  // kind, work dir or runner, because either can be the other party. A runner is named second even
  // though runners come first in the configuration.
  run({
      {"a clone and a linked worktree git made",
       config({}, {workdir("w1", real), workdir("w2", real_linked)}),
       E::SharedGitFolder{"w1", real.string(), "work dir w2", real_linked.string(), real_shared}},
      {"a work dir on a clone and one on its linked worktree",
       config({}, {workdir("w1", clone), workdir("w2", linked)}),
       E::SharedGitFolder{"w1", clone.string(), "work dir w2", linked.string(), shared}},
      {"the worktree's work dir first", config({}, {workdir("w2", linked), workdir("w1", clone)}),
       E::SharedGitFolder{"w2", linked.string(), "work dir w1", clone.string(), shared}},
      {"an unbound runner in the pooled clone's linked worktree",
       config({runner("r", 1, linked)}, {workdir("w1", clone)}),
       E::SharedGitFolder{"w1", clone.string(), "runner r", linked.string(), shared}},
      {"separate clones", config({runner("r", 1, other)}, {workdir("w1", clone)}), std::nullopt},
      {"a checkout not made yet", config({}, {workdir("w1", clone), workdir("w2", dir / "later")}),
       std::nullopt},
  });
  // The text puts "work dir" before the first name itself, while the second name brings its own
  // kind along. Searching for the phrase leaves the wording around it free.
  EXPECT_NE(E(E::SharedGitFolder{"w1", "/a", "work dir w2", "/b", "/a/.git"})
                .display()
                .find("work dir w1 (/a) and work dir w2 (/b) share one git folder (/a/.git)"),
            std::string::npos);
}

// The order matters as well as the content: validate_config takes index 0 as the path and index 1
// as the worktrees folder.
TEST(Validate, WorkdirPaths) {
  EXPECT_EQ(workdir_paths(workdir("w", "/r")), std::vector<fs::path>{"/r"});
  EXPECT_EQ(workdir_paths(workdir("w", "/r", "/wt")), (std::vector<fs::path>{"/r", "/wt"}));
}

// Each line of the data file holds a variant name, a bar and a text with placeholders. The name
// looks up both a sample error and the values for the placeholders, and the filled text must equal
// what the sample displays. The values must therefore match the sample's fields;
// RunnerWorkdirCollision gets five values for its four fields, with the work dir repeated at the
// end.
TEST(ConfigError, TextsAndForms) {
  const std::map<std::string, ConfigError> samples = {
      {"TooManyRunners", E::TooManyRunners{51, 50}},
      {"DuplicateName", E::DuplicateName{"n"}},
      {"DuplicateRunnerId", E::DuplicateRunnerId{nth_id(1)}},
      {"MissingProjectSlug", E::MissingProjectSlug{"n"}},
      {"DuplicateWorkingDir", E::DuplicateWorkingDir{"a", "b", "/p"}},
      {"NestedWorkingDir", E::NestedWorkingDir{"a", "/p", "b", "/q"}},
      {"DuplicateWorkdirName", E::DuplicateWorkdirName{"n"}},
      {"PoolSizeTooSmall", E::PoolSizeTooSmall{"n"}},
      {"WorkdirPathCollision", E::WorkdirPathCollision{"a", "/p", "b", "/q"}},
      {"UnknownWorkdir", E::UnknownWorkdir{"r", "w"}},
      {"RunnerWorkdirCollision", E::RunnerWorkdirCollision{"r", "/p", "w", "/q"}},
      {"IncompleteManagedCodex", E::IncompleteManagedCodex{"r", "codex_home"}},
  };
  // The field values each text is filled with, in order.
  const std::map<std::string, std::vector<std::string>> args = {
      {"TooManyRunners", {"51", "50"}},
      {"DuplicateName", {"n"}},
      {"DuplicateRunnerId", {nth_id(1).to_string()}},
      {"MissingProjectSlug", {"n"}},
      {"DuplicateWorkingDir", {"a", "b", "/p"}},
      {"NestedWorkingDir", {"a", "/p", "b", "/q"}},
      {"DuplicateWorkdirName", {"n"}},
      {"PoolSizeTooSmall", {"n"}},
      {"WorkdirPathCollision", {"a", "/p", "b", "/q"}},
      {"UnknownWorkdir", {"r", "w"}},
      {"RunnerWorkdirCollision", {"r", "/p", "w", "/q", "w"}},
      {"IncompleteManagedCodex", {"r", "codex_home"}},
  };
  // A file that cannot be opened makes the loop end at once, which the count after it turns into a
  // failure.
  std::ifstream in(fs::path(KORVEL_CONFIG_TESTDATA) / "config_error_texts.txt");
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    // Splits at the first bar, so the text itself may hold more of them.
    const auto bar = line.find('|');
    const std::string variant = line.substr(0, bar);
    const std::string text = line.substr(bar + 1);
    // The number of values differs by variant and is known only at run time, so they are collected
    // here rather than passed as arguments.
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    // at throws on a name that is not in the map, so an unknown variant in the file fails the test
    // instead of being skipped.
    for (const auto& a : args.at(variant)) store.push_back(a);
    EXPECT_EQ(samples.at(variant).display(), fmt::vformat(text, store)) << variant;
    EXPECT_TRUE(samples.at(variant).debug().starts_with(variant + " { ")) << variant;
    ++checked;
  }
  // One line for each sample; without this, an empty or shortened file would pass.
  EXPECT_EQ(checked, 12);

  // The debug form quotes strings and leaves numbers bare, as the next check shows.
  EXPECT_EQ(E(E::DuplicateWorkingDir{"a", "b", "/p"}).debug(),
            "DuplicateWorkingDir { runner_a: \"a\", runner_b: \"b\", path: \"/p\" }");
  EXPECT_EQ(E(E::TooManyRunners{51, 50}).debug(), "TooManyRunners { count: 51, cap: 50 }");

  // Wrapping puts a prefix before the display text, which has one of its own, so the message
  // begins with both.
  const Error invalid = invalid_config_error(E::PoolSizeTooSmall{"w"});
  EXPECT_EQ(invalid.message(), "invalid config: " + E(E::PoolSizeTooSmall{"w"}).display());
  EXPECT_TRUE(invalid.message().starts_with("invalid config: configuration error: work dir w"));
}

}  // namespace validate_test
}  // namespace korvel::config
