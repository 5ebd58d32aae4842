#include "run/wrapper_forms.h"

#include <gtest/gtest.h>

#include "run/command_forms_test_support.h"

namespace korvel::run {
namespace {

using test::expect_default_verdicts;
using test::LineVerdict;
using V = PolicyVerdict;

// Each program whose job is to run its arguments, read by its own options:
// the command it runs is judged as if it stood alone.
TEST(WrapperForms, EveryProgramThatRunsItsArguments) {
  const LineVerdict cases[] = {
      {"choom -n 0 -- git push", V::Deny},
      {"choom -n 0 git push", V::Deny},
      {"choom --adjust=-100 git push", V::Deny},
      {"choom -n0 sudo ls", V::Deny},
      {"uclampset -m 0 git push", V::Deny},
      {"uclampset -m 0 -M 512 -- git push", V::Deny},
      {"uclampset -R -m0 sudo ls", V::Deny},
      {"capsh -- -c 'git push'", V::Deny},
      {"capsh --drop=cap_net_raw -- -c 'sudo ls'", V::Deny},
      {"capsh -- git push", V::Deny},
      {"perf stat -- git push", V::Deny},
      {"perf stat git push", V::Deny},
      {"perf stat -e cycles -r 3 git push", V::Deny},
      {"perf stat --event=cycles --repeat 3 -- git push", V::Deny},
      {"perf record -g -o x.data -- git push", V::Deny},
      {"perf trace sudo ls", V::Deny},
      {"rr record git push", V::Deny},
      {"tini -- git push", V::Deny},
      {"tini -s -p SIGKILL -- sudo ls", V::Deny},
      {"dumb-init git push", V::Deny},
      {"daemonize -c . /usr/bin/git push", V::Deny},
      {"nq git push", V::Deny},
      {"lckdo /tmp/l git push", V::Deny},
      {"with-lock-ex -w /tmp/l git push", V::Deny},
      {"direnv exec . git push", V::Deny},
      {"poetry run git push", V::Deny},
      {"pipenv run sudo ls", V::Deny},
      {"uv run git push", V::Deny},
      {"uv run --with x -- git push", V::Deny},
      {"bundle exec git push", V::Deny},
      {"conda run -n base git push", V::Deny},
      {"toolbox run -c box git push", V::Deny},
      {"flatpak-spawn --host git push", V::Deny},
      {"timeout 5 choom -n 0 -- perf stat -- uclampset -m 0 git push", V::Deny},
      // An option it does not know: where its command starts is not known.
      {"perf stat --no-such-option x git status", V::Ask},
      {"choom -Z 1 git status", V::Ask},
      // The same programs running nothing, or a subcommand that runs none.
      {"perf report", V::Ask},
      {"choom -p 1", V::Ask},
      {"uv pip list", V::Ask},
      {"perf stat -- git status", V::Ask},
  };
  expect_default_verdicts(cases);
}

}  // namespace
}  // namespace korvel::run
