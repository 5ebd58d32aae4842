#include "run/shell_forms.h"

#include <gtest/gtest.h>

#include "run/command_forms_test_support.h"

namespace korvel::run {
namespace {

using test::expect_default_verdicts;
using test::LineVerdict;
using V = PolicyVerdict;

// A redirection may stand before, inside or after a simple command; it and
// its target are no words of the command.
TEST(ShellForms, RedirectionsAnywhereInASimpleCommand) {
  const LineVerdict cases[] = {
      {"2>/dev/null git push", V::Deny},
      {"2> /dev/null git push origin main", V::Deny},
      {">/dev/null git push", V::Deny},
      {">>log git push", V::Deny},
      {"&>/dev/null git push", V::Deny},
      {"&>>log sudo ls", V::Deny},
      {"</dev/null git push", V::Deny},
      {"<>/dev/null git push", V::Deny},
      {">|x git push", V::Deny},
      {"1>&2 git push", V::Deny},
      {"2>&- git push", V::Deny},
      {"{fd}>/tmp/x git push", V::Deny},
      {"git 2>/dev/null push", V::Deny},
      {"git >'a b' push", V::Deny},
      {"git push 2>&1", V::Deny},
      {"2>/dev/null >/dev/null sudo ls", V::Deny},
      {"0</dev/null git push", V::Deny},
      {">&2 git push", V::Deny},
      {"3>&1 1>&2 2>&3 git push", V::Deny},
      {"git push >(cat) 2>&1", V::Deny},
      {"2>/dev/null rm -rf /", V::Deny},
      {"cd x && 2>/dev/null git push", V::Deny},
      // A digit glued to a word is part of it, not a descriptor.
      {"echo a2>/dev/null", V::Ask},
      {"2>/dev/null git status", V::Ask},
  };
  expect_default_verdicts(cases);
  EXPECT_TRUE(test::has_form("2>/dev/null git status", "git status"));
  EXPECT_TRUE(test::has_form("git 2>&1 log --oneline", "git log --oneline"));
  EXPECT_TRUE(test::has_form("echo a2>f", "echo a2"));
}

// The shell drops a backslash before a line break before it reads words, and
// reads $'...' and $"..." as quoted texts.
TEST(ShellForms, LineContinuationsAndQuotingForms) {
  const LineVerdict cases[] = {
      {"gi\\\nt push", V::Deny},
      {"git pu\\\nsh", V::Deny},
      {"git \\\npush", V::Deny},
      {"su\\\ndo ls", V::Deny},
      {"\"gi\\\nt\" push", V::Deny},
      {"bash -c 'gi\\\nt push'", V::Deny},
      {"git $\"push\"", V::Deny},
      {"$\"git\" $\"push\"", V::Deny},
      {"git \"pu\"$\"sh\"", V::Deny},
      {"git $'push'", V::Deny},
      {"git $'\\x70ush'", V::Deny},
      {"git $'\\160ush'", V::Deny},
      {"$'\\u0073udo' ls", V::Deny},
      // The shell splits a field where IFS is expanded, outside quotes.
      {"git${IFS}push", V::Deny},
      {"git$IFS'push'", V::Deny},
      {"sudo${IFS}ls", V::Deny},
      {"echo 'git${IFS}push'", V::Ask},
      {"bash -c $'git\\npush'", V::Ask},
      // In single quotes a backslash and a line break are two characters.
      {"echo 'gi\\\nt push'", V::Ask},
  };
  expect_default_verdicts(cases);
}

// A restricted shell, and every other shell, runs its "-c" script and any
// program of its PATH.
TEST(ShellForms, RestrictedAndOtherShellsRunTheirScripts) {
  const LineVerdict cases[] = {
      {"rbash -c 'git push'", V::Deny},
      {"/bin/rbash -lc 'sudo ls'", V::Deny},
      {"rksh -c 'git push'", V::Deny},
      {"rzsh -c 'git push'", V::Deny},
      {"mksh -c 'git push'", V::Deny},
      {"yash -c 'git push'", V::Deny},
      {"fish -c 'git push'", V::Deny},
      {"tcsh -c 'git push'", V::Deny},
      {"bash -r -c 'git push'", V::Deny},
      {"env rbash -c 'git push'", V::Deny},
      // A script name with no "/" is looked for in PATH too.
      {"bash git push", V::Deny},
      {"rbash -- git push", V::Deny},
      {"bash ./git push", V::Ask},
      {"rbash -c 'ls'", V::Approve},
  };
  expect_default_verdicts(cases);
}

// A here-string or a here-document is what its command reads.
TEST(ShellForms, HereStringsAndHereDocumentsFeedTheirCommand) {
  const LineVerdict cases[] = {
      {"xargs git <<< push", V::Deny},
      {"xargs git <<<push", V::Deny},
      {"xargs git <<< 'push origin'", V::Deny},
      {"xargs -I{} git {} <<< push", V::Deny},
      {"<<< push xargs git", V::Deny},
      {"bash <<< 'git push'", V::Deny},
      {"bash -s <<< 'git push'", V::Deny},
      {"sh <<< $'sudo ls'", V::Deny},
      {"xargs git <<EOF\npush\nEOF", V::Deny},
      {"xargs git <<'EOF'\npush\nEOF", V::Deny},
      {"xargs git <<-EOF\n\tpush\n\tEOF", V::Deny},
      {"xargs sudo <<< ls", V::Deny},
      // What it reads cannot be known: asked.
      {"xargs git <<< \"$X\"", V::Ask},
      {"cat <<< push", V::Ask},
  };
  expect_default_verdicts(cases);
}

}  // namespace
}  // namespace korvel::run
