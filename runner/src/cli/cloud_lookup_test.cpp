/*
 * Runs the lookups as real HTTP requests against a fake cloud that holds one workspace, two
 * projects and one work item. The fixture seeds that data and builds the client, and each lookup
 * test drives a coroutine to its end with run() and then checks the value or the error's kind and
 * text. The UUID and letter-case checks need no server, so they stand outside the platform
 * condition and are built on Windows as well.
 */
#include "cli/cloud_lookup.h"

#include <gtest/gtest.h>

// The look-ups are tested against the fake cloud, an HTTP server the Windows
// build has not got.
#ifndef _WIN32
#include "cloud/rest_test_support.h"
#endif

namespace korvel::cli {
namespace {
namespace cloud_lookup_t {

#ifndef _WIN32
using cloud::ApiErrorKind;
using Json = nlohmann::json;

class LookupTest : public cloud::rest_test::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    cloud.add_workspace("acme", "Acme");
    eng = cloud.add_project("acme", "ENG", "Engineering", true);
    ops = cloud.add_project("acme", "Ops", "Operations");
    cloud.add_work_item("acme", "ENG", "Fix it");
    cloud::ApiContext ctx{cloud.base_url(), "acme", cloud.add_api_key()};
    // A failed assertion here leaves api empty; GoogleTest then skips the test body, so no test
    // dereferences it.
    auto made = cloud::build_api_http_client(ctx, rt.get_executor());
    ASSERT_TRUE(made.ok());
    api.emplace(std::move(made).value());
  }
  void TearDown() override {
    // The client was built on the executor of rt, so it is destroyed before the base fixture is
    // torn down.
    api.reset();
    CloudFixture::TearDown();
  }
  std::string eng, ops;
  std::optional<cloud::ApiClient> api;
};

TEST_F(LookupTest, ProjectsByIdentifierOrId) {
  struct Case {
    std::string reference;
    std::optional<std::string> id;  // none: not found
  };
  const Case cases[] = {
      {"  eng ", eng},  // trimmed, identifier without regard to case
      {"OPS", ops},
      {eng, eng},  // the id, exactly
      {"ENGX", std::nullopt},
  };
  for (bool bare : {false, true}) {
    // The same cases must give the same results in both forms of the project list.
    cloud.set_rest_forms({bare, false});
    for (const auto& c : cases) {
      auto found = run(resolve_project(*api, c.reference));
      if (c.id) {
        ASSERT_TRUE(found.ok()) << c.reference << ": " << found.error().message;
        EXPECT_EQ(found->id, *c.id) << c.reference;
      } else {
        ASSERT_FALSE(found.ok());
        // The message quotes the trimmed reference, so a not-found case must be written without
        // outer spaces.
        EXPECT_EQ(found.error().message, "project " + c.reference + " not found");
        EXPECT_EQ(found.error().kind, ApiErrorKind::NotFound);
      }
    }
  }
  // An id in another letter case is no id.
  std::string upper = unicode_upper(eng);
  // An id without letters is its own upper case, which would leave nothing to check.
  if (upper != eng) {
    EXPECT_FALSE(run(resolve_project(*api, upper)).ok());
  }
}

TEST_F(LookupTest, ProjectListParsing) {
  Json row{{"id", "1"}, {"identifier", "A"}, {"name", "a"}};
  // The same single row is read from under "results" and then from a bare array.
  EXPECT_EQ(parse_project_list(Json{{"results", {row}}})->size(), 1u);
  EXPECT_EQ(parse_project_list(Json::array({row}))->size(), 1u);
  // Having no "results", this object reaches the row reader whole and is refused there.
  auto bad = parse_project_list(Json{{"count", 1}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ApiErrorKind::RequestFailed);
  EXPECT_EQ(bad.error().message.rfind("invalid project list JSON: ", 0), 0u);
}

TEST_F(LookupTest, WorkItemsNameTheirProjectEitherWay) {
  for (bool project_id : {false, true}) {
    cloud.set_rest_forms({false, project_id});
    auto item = run(resolve_work_item(*api, "ENG-1"));
    ASSERT_TRUE(item.ok()) << item.error().message;
    EXPECT_EQ(item->project_id, eng);
    EXPECT_FALSE(item->item_id.empty());
  }
  // The identifier is one path segment: it cannot step out of the item path.
  auto escaped = run(resolve_work_item(*api, "ENG-1/../../projects"));
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().kind, ApiErrorKind::NotFound);
  auto requests = cloud.requests(::korvel::testing::Endpoint::Rest);
  // Each "/" of the identifier must arrive as %2F, while the dots stay as they are.
  EXPECT_EQ(requests.back().path, "/api/v1/workspaces/acme/work-items/ENG-1%2F..%2F..%2Fprojects/");
}

TEST_F(LookupTest, StatesByName) {
  struct Case {
    std::string text;
    bool found;
    std::string message;
  };
  const Case cases[] = {
      {" in progress ", true, ""},
      {"Nope", false, "state 'Nope' not found"},
  };
  for (const auto& c : cases) {
    auto state = run(resolve_state(*api, eng, c.text));
    EXPECT_EQ(state.ok(), c.found) << c.text;
    if (!state.ok()) {
      EXPECT_EQ(state.error().message, c.message);
      EXPECT_EQ(state.error().detail, "available: Backlog, Todo, In Progress, Done");
    }
  }
}

#endif

TEST(UuidShape, LooksLikeUuid) {
  EXPECT_TRUE(looks_like_uuid("3F2C8F0E-9a1b-4c5d-8e7f-0a1b2c3d4e5f"));
  // Still 36 bytes, since the missing first dash is made up by a digit at the end; it fails at
  // index 8, where a "9" stands.
  EXPECT_FALSE(looks_like_uuid("3f2c8f0e9a1b-4c5d-8e7f-0a1b2c3d4e5f0"));
  // Only the last character, "g", is wrong, so the loop has to reach index 35.
  EXPECT_FALSE(looks_like_uuid("3f2c8f0e-9a1b-4c5d-8e7f-0a1b2c3d4e5g"));
  EXPECT_EQ(unicode_upper("éng-ß"), "ÉNG-ß");
  EXPECT_EQ(unicode_lower("ÉNG"), "éng");
}

}  // namespace cloud_lookup_t
}  // namespace
}  // namespace korvel::cli
