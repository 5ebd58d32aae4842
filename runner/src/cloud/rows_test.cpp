#include "cloud/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/protocol_test_support.h"

namespace korvel::cloud {
namespace rows_test {

using namespace testing;  // NOLINT

TEST(RowsTest, ReadsWorkspaceRowsInOrder) {
  struct Case {
    const char* text;
    std::vector<WorkspaceRow> want;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", {}},
           {R"([{"slug":"b","name":"B"},{"slug":"a","name":"A","id":17}])",
            {{"b", "B"}, {"a", "A"}}},
           {R"( [ {"name":"","slug":""} ] )", {{"", ""}}},
       }) {
    SCOPED_TRACE(c.text);
    auto r = read_workspace_rows(c.text);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(RowsTest, RefusesBadWorkspaceLists) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           // The place of a fault at the very first byte is the reader's own business.
           {R"({"slug":"a","name":"A"})",
            "invalid type: map, expected a sequence at line 1 column "},
           {R"([["a","A"]])",
            "invalid type: sequence, expected struct WorkspaceRow at line 1 column 2"},
           {R"([{"slug":"a"}])", "missing field `name` at line 1 column 13"},
           {R"([{"slug":"a","slug":"b","name":"A"}])",
            "duplicate field `slug` at line 1 column 19"},
           {R"([{"slug":"a","name":5}])",
            "invalid type: integer `5`, expected a string at line 1 column 21"},
           {R"([{"slug":"a","name":"A"}] x)", "trailing characters at line 1 column 27"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = read_workspace_rows(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().full(), ::testing::StartsWith(c.error));
  }
}

TEST(RowsTest, ReadsProjectRowsWithDefaults) {
  auto r = read_project_rows(tree(
      R"([{"id":"p1","identifier":"ONE","name":"One"},)"
      R"({"id":"p2","identifier":"TWO","name":"Two","description":"d","is_default":true,"x":null}])"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, (std::vector<ProjectRow>{{"p1", "ONE", "One", "", false},
                                         {"p2", "TWO", "Two", "d", true}}));
  auto empty = read_project_rows(nlohmann::json::array());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(RowsTest, RefusesBadProjectLists) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":"p"})", "invalid type: map, expected a sequence"},
           {R"([5])", "invalid type: integer `5`, expected struct ProjectRow"},
           {R"([{"id":"p","name":"n"}])", "missing field `identifier`"},
           {R"([{"id":"p","identifier":"I","name":"n","description":null}])",
            "invalid type: null, expected a string"},
           {R"([{"id":"p","identifier":"I","name":"n","is_default":null}])",
            "invalid type: null, expected a boolean"},
           {R"([{"id":7,"identifier":"I","name":"n"}])",
            "invalid type: integer `7`, expected a string"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = read_project_rows(tree(c.text));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), c.error);
  }
}

}  // namespace rows_test
}  // namespace korvel::cloud
