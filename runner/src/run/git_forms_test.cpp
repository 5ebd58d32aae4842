#include "run/git_forms.h"

#include <gtest/gtest.h>

#include "run/command_forms_test_support.h"

namespace korvel::run {
namespace {

// git's own ways of naming a subcommand all come to one form.
TEST(GitForms, GlobalOptionsAliasesAndPlumbingNameTheSubcommand) {
  struct Case {
    const char* line;
    const char* form;
  };
  const Case cases[] = {
      {"git -C . push", "git push"},
      {"git -c k=v --no-pager push origin", "git push origin"},
      {"git --git-dir .git --work-tree . push", "git push"},
      {"git -c alias.p=push p", "git push"},
      {"git -c Alias.P=push P", "git push"},
      {"git -c alias.a=b -c alias.b=push a", "git push"},
      {"git -c 'alias.p=-C . push' p", "git push"},
      {"V=push git --config-env=alias.p=V p", "git push"},
      {"GIT_CONFIG_KEY_0=alias.p GIT_CONFIG_VALUE_0=push git p", "git push"},
      {"GIT_CONFIG_PARAMETERS=\"'alias.p'='push'\" git p", "git push"},
      {"git -c 'alias.s=!sudo ls' s", "sudo ls"},
      {"git send-pack origin", "git push origin"},
      {"git subtree -P lib push origin x", "git push origin x"},
      {"git-push origin", "git push origin"},
      {"git submodule foreach 'git push'", "git push"},
      {"2>/dev/null git -C . $\"push\"", "git push"},
  };
  for (const Case& c : cases) EXPECT_TRUE(test::has_form(c.line, c.form)) << c.line;
  // An alias defined elsewhere is not this line's to expand.
  EXPECT_FALSE(test::has_form("git p", "git push"));
}

}  // namespace
}  // namespace korvel::run
