/*
 * Turns a configuration problem into text in two forms: a sentence with advice for the user, and a
 * compact form with the problem's name and fields. Both visit the variant `v_` with one lambda per
 * alternative, so a new alternative does not compile until both visitors handle it. display()
 * inserts strings as they are, except an unprintable runner name, while debug() quotes its string
 * fields. invalid_config_error wraps the first form for callers that pass on an Error.
 */
#include "config/config_error.h"

#include <fmt/format.h>

#include "util/text.h"

namespace korvel::config {
namespace {

// The 18-blank gaps are part of the text users have seen for this error.
constexpr const char* kGap = "                  ";

// Joins several lambdas into one callable by inheriting from all of them, so that std::visit picks
// the lambda by the type of its parameter. Without the using-declaration the call operators of the
// different bases would be ambiguous.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets `Overloaded{...}` deduce its bases from the lambdas, whose types have no name to write out.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string q(const std::string& s) { return util::quoted(s); }

}  // namespace

// The placeholders are filled in order, so the arguments must follow the sentence. Neighbouring
// literals are joined without a separator, which is why a piece ends in a blank wherever the
// sentence runs on.
std::string ConfigError::display() const {
  using E = ConfigError;
  return std::visit(
      Overloaded{
          [](const E::TooManyRunners& e) {
            // With 51 runners and a cap of 50 this reads "51 runners configured, but the daemon
            // supports at most 50."
            return fmt::format(
                "configuration error: {} runners configured, but the daemon supports at most {}. "
                "Remove [[runner]] blocks from config.toml (see design.md §16).",
                e.count, e.cap);
          },
          [](const E::DuplicateName& e) {
            return fmt::format(
                "configuration error: two [[runner]] blocks share the name {}. Each runner must "
                "have a unique name.",
                e.name);
          },
          [](const E::DuplicateRunnerId& e) {
            return fmt::format(
                "configuration error: two [[runner]] blocks share runner_id {}. Each runner must "
                "have a unique runner_id; this usually means config.toml was edited incorrectly "
                "— re-run `korvel runner add`.",
                e.id.to_string());
          },
          [](const E::MissingProjectSlug& e) {
            return fmt::format(
                "configuration error: runner {} has no project_slug. Every runner must declare "
                "its project (via `korvel runner add --project <SLUG>`); dispatch is "
                "project-scoped and a runner with no project would be unreachable.",
                e.runner);
          },
          [](const E::DuplicateWorkingDir& e) {
            return fmt::format(
                "configuration error: runners {} and {} share working_dir {}. Each runner must "
                "have its own working directory; concurrent git operations on the same tree "
                "corrupt state silently. Update one of them in config.toml.",
                e.runner_a, e.runner_b, e.path);
          },
          [](const E::NestedWorkingDir& e) {
            // Each name is followed by its own path, so the arguments alternate. All four are
            // strings, and a swapped pair would compile and blame the wrong runner.
            return fmt::format(
                "configuration error: runners {} ({}) and {} ({}) have nested working "
                "directories. One path is a prefix of the other; their git trees will collide. "
                "Use disjoint working directories.",
                e.runner_a, e.path_a, e.runner_b, e.path_b);
          },
          [](const E::DuplicateWorkdirName& e) {
            return fmt::format(
                "configuration error: two [[workdir]] blocks share the name {}. Each work dir "
                "must have a unique name.",
                e.name);
          },
          [](const E::PoolSizeTooSmall& e) {
            // Names only the work dir: the alternative's text states the broken limit, not the
            // configured size.
            return fmt::format(
                "configuration error: work dir {} has pool_size < 1. A work dir needs at least "
                "one worktree to run anything.",
                e.workdir);
          },
          [](const E::WorkdirPathCollision& e) {
            // Equal and nested paths share this one alternative for work dirs, whereas runners
            // have a separate one for each case.
            return fmt::format(
                "configuration error: work dirs {} ({}) and {} ({}) have equal or nested paths. "
                "Their git trees would collide; use disjoint paths.",
                e.workdir_a, e.path_a, e.workdir_b, e.path_b);
          },
          [](const E::UnknownWorkdir& e) {
            return fmt::format(
                "configuration error: runner {} references workdir {}, but no [[workdir]] block "
                "with that name exists. Add the work dir or fix the reference (see `korvel "
                "workdir add`).",
                e.runner, e.workdir);
          },
          [](const E::RunnerWorkdirCollision& e) {
            // The work dir's name is passed twice, the second time for the suggested command: for
            // a work dir `web` the hint ends in `--workdir web`.
            return fmt::format(
                "configuration error: runner {} works directly in {}, which overlaps work dir {} "
                "({}). An agent executing inside a pooled work dir's tree would trample its git "
                "state; bind the runner to the work dir instead (`korvel runner add --workdir "
                "{}`) or move one of the paths.",
                e.runner, e.path, e.workdir, e.workdir_path, e.workdir);
          },
          [](const E::IncompleteManagedCodex& e) {
            // Four of the six placeholders take kGap, and the literals have no blanks of their own
            // around them. Dropping a gap would run two words together, as in "Codexfields".
            return fmt::format(
                "configuration error: runner {} sets some managed Codex{}fields but is missing "
                "{}. These are written together by{}the Korvel desktop app; a partial set means "
                "the config was{}hand-edited or a write was interrupted. Re-open the project "
                "in{}Korvel Desktop to rewrite it.",
                e.runner, kGap, e.missing, kGap, kGap, kGap);
          },
          [](const E::UnprintableRunnerName& e) {
            // The one sentence that quotes its argument. The name is reported for holding control
            // characters or broken UTF-8, and inserting it raw would send those very bytes to the
            // terminal showing the error.
            return fmt::format(
                "configuration error: runner name {} holds control characters (or bytes that "
                "are not UTF-8), which a terminal would take as commands. Rename the runner in "
                "config.toml.",
                q(e.runner));
          },
          [](const E::SharedGitFolder& e) {
            // Two name and path pairs come first, and the folder both work dirs share comes last.
            return fmt::format(
                "configuration error: work dir {} ({}) and {} ({}) share one git folder ({}): a "
                "clone and a linked worktree of it. Every file git reads there (configuration, "
                "exclude and attributes files, refs) holds for both, so an agent of one could "
                "steer the other's work. Use one work dir per clone (raise its pool_size for "
                "more desks), or a separate clone.",
                e.workdir, e.path, e.other, e.other_path, e.git_folder);
          },
      },
      v_);
}

// Names and field labels are written out by hand, so renaming a struct or member does not change
// this text; it has to be edited here as well.
std::string ConfigError::debug() const {
  using E = ConfigError;
  return std::visit(
      Overloaded{
          [](const E::TooManyRunners& e) {
            // Doubled braces are fmt's escape for literal ones: a count of 51 and a cap of 50 give
            // `TooManyRunners { count: 51, cap: 50 }`.
            return fmt::format("TooManyRunners {{ count: {}, cap: {} }}", e.count, e.cap);
          },
          [](const E::DuplicateName& e) {
            return fmt::format("DuplicateName {{ name: {} }}", q(e.name));
          },
          [](const E::DuplicateRunnerId& e) {
            // The id is a UUID, not a string field, and so appears without quoting.
            return fmt::format("DuplicateRunnerId {{ id: {} }}", e.id.to_string());
          },
          [](const E::MissingProjectSlug& e) {
            return fmt::format("MissingProjectSlug {{ runner: {} }}", q(e.runner));
          },
          [](const E::DuplicateWorkingDir& e) {
            return fmt::format("DuplicateWorkingDir {{ runner_a: {}, runner_b: {}, path: {} }}",
                               q(e.runner_a), q(e.runner_b), q(e.path));
          },
          [](const E::NestedWorkingDir& e) {
            return fmt::format(
                "NestedWorkingDir {{ runner_a: {}, path_a: {}, runner_b: {}, path_b: {} }}",
                q(e.runner_a), q(e.path_a), q(e.runner_b), q(e.path_b));
          },
          [](const E::DuplicateWorkdirName& e) {
            return fmt::format("DuplicateWorkdirName {{ name: {} }}", q(e.name));
          },
          [](const E::PoolSizeTooSmall& e) {
            return fmt::format("PoolSizeTooSmall {{ workdir: {} }}", q(e.workdir));
          },
          [](const E::WorkdirPathCollision& e) {
            return fmt::format(
                "WorkdirPathCollision {{ workdir_a: {}, path_a: {}, workdir_b: {}, path_b: {} }}",
                q(e.workdir_a), q(e.path_a), q(e.workdir_b), q(e.path_b));
          },
          [](const E::UnknownWorkdir& e) {
            return fmt::format("UnknownWorkdir {{ runner: {}, workdir: {} }}", q(e.runner),
                               q(e.workdir));
          },
          [](const E::RunnerWorkdirCollision& e) {
            return fmt::format(
                "RunnerWorkdirCollision {{ runner: {}, path: {}, workdir: {}, workdir_path: {} }}",
                q(e.runner), q(e.path), q(e.workdir), q(e.workdir_path));
          },
          [](const E::IncompleteManagedCodex& e) {
            return fmt::format("IncompleteManagedCodex {{ runner: {}, missing: {} }}", q(e.runner),
                               q(e.missing));
          },
          [](const E::UnprintableRunnerName& e) {
            return fmt::format("UnprintableRunnerName {{ runner: {} }}", q(e.runner));
          },
          [](const E::SharedGitFolder& e) {
            return fmt::format(
                "SharedGitFolder {{ workdir: {}, path: {}, other: {}, other_path: {}, "
                "git_folder: {} }}",
                q(e.workdir), q(e.path), q(e.other), q(e.other_path), q(e.git_folder));
          },
      },
      v_);
}

// Each display text already opens with "configuration error: ", so the message carries both
// prefixes: "invalid config: configuration error: …".
Error invalid_config_error(ConfigError error) {
  return Error("invalid config: " + error.display());
}

}  // namespace korvel::config
