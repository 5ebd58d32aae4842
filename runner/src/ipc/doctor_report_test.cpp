#include "ipc/doctor_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/record_test_util.h"

namespace korvel::ipc {
namespace doctor_report_test {

using testing::rewrite;
using testing::RewriteCase;

TEST(DoctorReportTest, RoundTrips) {
  const std::string check =
      R"({"name":"codex-auth","ok":false,"detail":"run codex login","blocker":true})";
  const std::vector<RewriteCase> cases = {
      {R"({"checks":[]})", R"({"checks":[]})"},
      {R"({"checks":[)" + check + "]}", R"({"checks":[)" + check + "]}"},
      {R"({"x":1,"checks":[{"blocker":true,"detail":"run codex login","ok":false,"name":"codex-auth","y":[]}]})",
       R"({"checks":[)" + check + "]}"},
      {R"([[["codex-auth",false,"run codex login",true]]])", R"({"checks":[)" + check + "]}"},
      {R"({})", "missing field `checks`"},
      {R"({"checks":null})", "invalid type: unit value, expected a sequence"},
      {R"({"checks":[{"name":"n","ok":null,"detail":"d","blocker":false}]})",
       "invalid type: unit value, expected a boolean"},
      {R"({"checks":[{"name":"n","ok":true,"detail":"d","blocker":null}]})",
       "invalid type: unit value, expected a boolean"},
      {R"({"checks":[{"name":"n","ok":true,"detail":"d"}]})", "missing field `blocker`"},
      {R"({"checks":[{"name":"n","name":"m"}]})", "duplicate field `name`"},
      {R"({"checks":[["n",true,"d"]]})", "invalid length 3, expected struct Check with 4 elements"},
      {R"([])", "invalid length 0, expected struct Report with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite<Report>(c.text), c.expected);
  }
}

}  // namespace doctor_report_test
}  // namespace korvel::ipc
