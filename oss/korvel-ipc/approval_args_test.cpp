/*
 * Checks how approval decisions and modes decode from JSON, down to the full error text. Each test
 * walks a table whose expected string is either the wire name of the decoded value or the whole
 * error, so one comparison covers success and failure.
 */
#include "oss/korvel-ipc/approval_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvel::desktop_ipc {
namespace {

using nlohmann::json;

TEST(ApprovalArgsTest, TheDecisionIsANameOrAOneMemberObjectWithNothingInIt) {
  struct Case {
    json value;
    std::string expected;  // the decision's name, or the error
  };
  // nlohmann reads a braced list made up of pairs that start with a string as an object, so
  // {{"decline", nullptr}} is {"decline": null}. The array case is spelled with json::array.
  const std::vector<Case> cases = {
      {"accept", "accept"},
      {"accept_for_session", "accept_for_session"},
      {{{"decline", nullptr}}, "decline"},
      {"Accept",
       "unknown variant `Accept`, expected one of `accept`, `decline`, `accept_for_session`"},
      // The name is checked before what accompanies it.
      {{{"maybe", true}},
       "unknown variant `maybe`, expected one of `accept`, `decline`, `accept_for_session`"},
      {{{"accept", true}}, "invalid type: boolean `true`, expected unit"},
      {{{"accept", "now"}}, "invalid type: string \"now\", expected unit"},
      {{{"accept", json::object()}}, "invalid type: map, expected unit"},
      {{{"accept", nullptr}, {"decline", nullptr}},
       "invalid value: map, expected map with a single key"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {nullptr, "invalid type: null, expected string or map"},
      {3, "invalid type: integer `3`, expected string or map"},
      {json::array({"accept"}), "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto got = read_approval_decision(c.value);
    EXPECT_EQ(got.ok() ? std::string(ipc::wire_name(*got)) : got.error().full(), c.expected);
  }
}

TEST(ApprovalArgsTest, TheModeIsOptionalAndOtherwiseReadLikeTheDecision) {
  struct Case {
    std::optional<json> value;  // none: the key is absent
    std::string expected;       // "-" for no mode
  };
  // The first two rows differ in what reaches the reader: nullopt becomes a null pointer,
  // json(nullptr) a pointer to a JSON null. Both must give no mode.
  const std::vector<Case> cases = {
      {std::nullopt, "-"},
      {json(nullptr), "-"},
      {json("full_access"), "full_access"},
      {json({{"workspace", nullptr}}), "workspace"},
      {json("Ask"), "unknown variant `Ask`, expected one of `ask`, `workspace`, `full_access`"},
      {json({{"ask", 1}}), "invalid type: integer `1`, expected unit"},
      {json(false), "invalid type: boolean `false`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value->dump() : "absent");
    auto got = read_approval_mode(c.value ? &*c.value : nullptr);
    // There are two layers to open, the Result and then the optional mode inside it, hence the
    // double dereference.
    std::string text = !got.ok() ? got.error().full()
                       : *got    ? std::string(ipc::wire_name(**got))
                                 : "-";
    EXPECT_EQ(text, c.expected);
  }
}

}  // namespace
}  // namespace korvel::desktop_ipc
