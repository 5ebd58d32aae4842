// Helpers for the tests of the command forms: what the default policy says
// of a command line, and whether one form of it is read.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/approval_policy.h"
#include "run/approval_policy.h"
#include "run/command_forms.h"
#include "testing/support/temp_dir.h"

namespace korvel::run::test {

inline const char* verdict_name(PolicyVerdict v) {
  switch (v) {
    case PolicyVerdict::Approve:
      return "approve";
    case PolicyVerdict::Deny:
      return "deny";
    case PolicyVerdict::Ask:
      return "ask";
  }
  return "?";
}

// A command line and the verdict the default policy must give it.
struct LineVerdict {
  const char* line;
  PolicyVerdict expected;
};

// Each line of `cases` through the default policy, in a workspace of its own.
template <std::size_t N>
void expect_default_verdicts(const LineVerdict (&cases)[N]) {
  testing::TempDir root;
  const config::ApprovalPolicySection policy = config::approval_policy_defaults();
  for (const LineVerdict& c : cases) {
    const PolicyVerdict got =
        evaluate_approval_policy(policy, root.path(), cloud::ApprovalKind::CommandExecution,
                                 nlohmann::json{{"command", c.line}});
    EXPECT_STREQ(verdict_name(got), verdict_name(c.expected)) << c.line;
  }
}

inline bool has_form(std::string_view line, std::string_view form) {
  const CommandReading reading = read_command_line(line);
  return std::find(reading.forms.begin(), reading.forms.end(), form) != reading.forms.end();
}

}  // namespace korvel::run::test
