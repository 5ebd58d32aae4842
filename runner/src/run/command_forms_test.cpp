#include "run/command_forms.h"

#include <gtest/gtest.h>

#include "run/command_forms_test_support.h"

namespace korvel::run {
namespace {

using test::expect_default_verdicts;
using test::LineVerdict;
using V = PolicyVerdict;

// rm in one spelling per target: a pattern reaches the folder above it.
TEST(CommandForms, RmTargetsAndTheirPatterns) {
  const LineVerdict cases[] = {
      {"rm -rf /*", V::Deny},
      {"rm -rf /*/", V::Deny},
      {"rm -rf /?*", V::Deny},
      {"rm -rf /[a-z]*", V::Deny},
      {"rm -rf /{bin,usr}", V::Deny},
      {"rm -fr /u*", V::Deny},
      {"rm -r -f //*", V::Deny},
      {"rm -rf /tmp/../*", V::Deny},
      {"rm --recursive --force /.*", V::Deny},
      {"rm -rf ./build/*", V::Ask},
      {"rm -rf /tmp/x*", V::Ask},
  };
  expect_default_verdicts(cases);
}

}  // namespace
}  // namespace korvel::run
