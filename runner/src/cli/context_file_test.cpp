// The workspace context file: its format, how earlier files are read back,
// the merge of projects, and `context init` against the fake cloud program.
#include "cli/context_file.h"

#include <gtest/gtest.h>

#include <fstream>

// The end-to-end test runs the program against the fake cloud, a Linux program.
#ifndef _WIN32
#include "cli/e2e_test_util.h"
#endif
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"

namespace korvel::cli {
namespace context_file_t {

using Json = nlohmann::json;

// Reads the whole file; a file that cannot be opened gives an empty string, which the comparisons
// then reject.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills `ProjectRow` by position, so the order of the arguments has to follow the order of its
// fields.
cloud::ProjectRow row(std::string id, std::string identifier, std::string name,
                      std::string description = "", bool is_default = false) {
  return cloud::ProjectRow{std::move(id), std::move(identifier), std::move(name),
                           std::move(description), is_default};
}

// Three writes to one directory: a new file, a second project, then the first project again with a
// new name.
TEST(ContextFile, FirstWriteThenMergeInPlace) {
  korvel::testing::TempDir dir;
  auto first = write_context_file(dir.path(), "acme", row("p1", "ENG", "Eng", "", true));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, dir.path() / ".korvel" / "context.md");
  // The full text is pinned down, including the quotes around empty values and the bare `true`.
  EXPECT_EQ(read(*first),
            "---\nworkspace_slug: \"acme\"\ndefault_project_id: \"p1\"\nprojects:\n  - id: "
            "\"p1\"\n    identifier: \"ENG\"\n    name: \"Eng\"\n    description: \"\"\n    "
            "is_default: true\n---\n\n# Korvel Workspace Context\n\nThis workspace is linked to "
            "the Korvel projects above.\n");
  ASSERT_TRUE(write_context_file(dir.path(), "acme", row("p2", "OPS", "Ops")));
  // The id p1 is already listed, so its entry is replaced where it stands and p2 stays second. It
  // also makes p1 the default again, after p2 had taken that place.
  ASSERT_TRUE(write_context_file(dir.path(), "acme", row("p1", "ENG", "Engineering")));
  ContextModel model = parse_context_file(read(*first));
  EXPECT_EQ(model.default_project_id, "p1");
  ASSERT_EQ(model.projects.size(), 2u);
  // `row` leaves `is_default` false here, so the match also shows that the old entry's true was
  // replaced and not merged.
  EXPECT_EQ(model.projects[0], row("p1", "ENG", "Engineering"));
  EXPECT_EQ(model.projects[1], row("p2", "OPS", "Ops"));
}

TEST(ContextFile, ReadsWhatPeopleWrite) {
  struct Case {
    std::string text;
    ContextModel expected;
  };
  // The first text has its fence on the second line and gives the empty model. The second mixes
  // line ends and bare values, takes TRUE but not yes, and ignores the name after the closing
  // fence. The third has no closing fence, a name before any project, and two quoted values that
  // are not valid JSON, which keep the text between their outer quotes.
  const Case cases[] = {
      {"not front matter\n---\nworkspace_slug: x\n", {}},
      {"---\r\nworkspace_slug: acme\r\nprojects:\r\n  - id: \"p1\"\r\n    name: Backend\r\n    "
       "is_default: TRUE\r\n  - id: p2\n    is_default: yes\n---\nname: ignored\n",
       {"acme", "", {row("p1", "", "Backend", "", true), row("p2", "", "")}}},
      {"---\nname: outside a project\n  - id: \"a\" \"b\"\n    description: \"bad \\q\"\n",
       {"", "", {row("a\" \"b", "", "", "bad \\q")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_context_file(c.text), c.expected) << c.text;
}

// Checks the escaped form byte for byte, then sends the same text through a real file and back.
TEST(ContextFile, ScalarsRoundTripAndNeverCarryRawControls) {
  // The space after `\x7f` and after `\x85` matters: a hex escape runs on for as long as hex
  // digits follow, and the `d` of "del" is one.
  std::string tricky = "quote \" back \\ line\nbreak\ttab \x7f del \xc2\x85 nel é";
  EXPECT_EQ(yaml_scalar(tricky),
            "\"quote \\\" back \\\\ line\\nbreak\\ttab \\u007f del \\u0085 nel é\"");
  korvel::testing::TempDir dir;
  ASSERT_TRUE(write_context_file(dir.path(), "acme", row("p1", "ENG", "n", tricky)));
  auto model = parse_context_file(read(dir.path() / ".korvel" / "context.md"));
  ASSERT_EQ(model.projects.size(), 1u);
  EXPECT_EQ(model.projects[0].description, tricky);
}

TEST(ContextFile, UnwritableFolderIsReported) {
  korvel::testing::TempDir dir;
  // A regular file takes the folder's name, so creating the directory has to fail. The temporary
  // stream is closed at the end of this statement.
  std::ofstream(dir.path() / ".korvel") << "a file";
  auto written = write_context_file(dir.path(), "acme", row("p1", "ENG", "Eng"));
  ASSERT_FALSE(written);
  // Only the start is compared, because the reason after it comes from the operating system.
  EXPECT_EQ(written.error().message.rfind("creating " + (dir.path() / ".korvel").string(), 0), 0u);
  EXPECT_EQ(written.error().exit_status(), 1);
}

#ifndef _WIN32
class ContextInitE2E : public e2e::CloudE2E {};

TEST_F(ContextInitE2E, WritesTheFileAndPrintsWhatItWrote) {
  cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
  std::string id =
      cloud.control("POST", "/__fake/projects",
                    {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Eng"}})["id"];
  sign_in();
  std::filesystem::path ws = dir / "checkout";
  // The padded, lower-case " eng " has to find the project ENG. The directory `checkout` was not
  // made by this test, so the write creates it together with `.korvel`.
  auto run = korvel({"context", "init", "--project", " eng ", "--workspace", ws.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::filesystem::path file = ws / ".korvel" / "context.md";
  EXPECT_EQ(run.out, "{\"path\":\"" + file.string() +
                         "\",\"project\":{\"description\":\"\",\"id\":\"" + id +
                         "\",\"identifier\":\"ENG\",\"is_default\":false,\"name\":\"Eng\"}}\n");
  EXPECT_EQ(parse_context_file(read(file)).projects.size(), 1u);

  // The two failures keep different exit statuses, 2 for a bad argument and 4 for a project that
  // is not found, and both print one JSON object to stderr.
  auto blank = korvel({"context", "init", "--project", "  ", "--workspace", ws.string()});
  EXPECT_EQ(blank.status, 2);
  EXPECT_EQ(blank.err, "{\"error\":\"--project must not be empty\"}\n");
  auto unknown = korvel({"context", "init", "--project", "NOPE", "--workspace", ws.string()});
  EXPECT_EQ(unknown.status, 4);
  EXPECT_EQ(unknown.err, "{\"error\":\"project NOPE not found\"}\n");
}
#endif

}  // namespace context_file_t
}  // namespace korvel::cli
