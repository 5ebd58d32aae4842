// The REST commands (`issue`, `comment`, `workpad`, `state`, `project`,
// `workspace me`, `config set default-project`) run as a program against the
// fake cloud program, checked by the requests they send and what they print.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/e2e_test_util.h"

namespace korvel::cli::e2e {
namespace rest_e2e_t {

using Json = nlohmann::json;

// Gives each test a workspace acme with the projects ENG and OPS, one work item in ENG, and a
// signed-in user. Tests run a command, compare its output and exit status, then call sent() to see
// which requests it caused. The fake cloud keeps recording until sent() clears it, so a test that
// skips the call finds older requests mixed into the next comparison.
class RestE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    // ENG is the cloud's default project, so `issue create` without --project ends up there until
    // a default is stored locally.
    eng = cloud.control("POST", "/__fake/projects",
                        {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"},
                         {"is_default", true}})["id"];
    ops = cloud.control("POST", "/__fake/projects",
                        {{"workspace", "acme"}, {"identifier", "OPS"}, {"name", "Operations"}})["id"];
    cloud.control("POST", "/__fake/work-items",
                  {{"workspace", "acme"}, {"project", "ENG"}, {"name", "First item"}});
    sign_in();
    rest = cloud.control("GET", "/__fake/rest");
  }

  // The user-API requests since the last call, as "METHOD path?query body".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // Query and body are added only when present, so a plain read is just "GET " and its path,
    // while a write carries its body after a space. Comparing whole lines therefore also proves
    // that a request had no body.
    for (const auto& r : cloud.requests("rest")) {
      std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      if (!r["query"].get<std::string>().empty()) line += "?" + r["query"].get<std::string>();
      if (!r["body"].get<std::string>().empty()) line += " " + r["body"].get<std::string>();
      out.push_back(line);
    }
    // Clearing here is what makes the next call start from nothing; some tests call sent() purely
    // for this effect.
    cloud.control("DELETE", "/__fake/requests");
    return out;
  }

  // Commands take the readable key ENG-1, but follow-up requests use this id in their path.
  std::string item_id() {
    return cloud.control("GET", "/__fake/rest")["acme"]["items"][0]["id"];
  }
  // Looks in the first project of the snapshot and returns an empty string for an unknown name.
  std::string state_id(const std::string& name) {
    Json snapshot = cloud.control("GET", "/__fake/rest");
    for (const auto& s : snapshot["acme"]["projects"][0]["states"])
      if (s["name"] == name) return s["id"];
    return "";
  }

  std::string eng, ops;
  Json rest;
};

const std::string kBase = "/api/v1/workspaces/acme/";

// The cases run in order against one cloud, so each sees what the earlier ones changed. A case
// lists the exact requests, lookups included, which means an extra or missing lookup fails it too.
TEST_F(RestE2E, EachCommandSendsItsRequestsAndPrintsTheReply) {
  // Fetched before the table is built, because its expected paths and bodies contain these ids.
  std::string item = item_id();
  std::string todo = state_id("Todo");
  // Once ENG-1 has been looked up, the item is addressed by project id and item id, which is this
  // path.
  std::string items = kBase + "projects/" + eng + "/work-items/" + item + "/";
  std::filesystem::path pad = dir / "pad.md";
  // A line break inside and none at the end: the body must arrive as written, with the break as an
  // escaped \n.
  std::ofstream(pad) << "line one\nline two";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> requests;  // after the lookup requests named here too
    // Extra environment variables for the run; the workpad cases name their issue this way instead
    // of by argument.
    std::vector<std::string> env = {};
  };
  const Case cases[] = {
      {{"issue", "get", "ENG-1"}, {"GET " + kBase + "work-items/ENG-1/"}},
      {{"issue", "create", "--project", " ENG ", "--title", " New ", "--description",
        "a & b\n\nline\nnext", "--state", "todo"},
       {"GET " + kBase + "projects/ENG/states/",
        "POST " + kBase + "projects/ENG/work-items/ {\"description_html\":\"<p>a &amp; "
                          "b</p><p>line<br/>next</p>\",\"name\":\" New \",\"state\":\"" +
            todo + "\"}"}},
      {{"issue", "create", "--title", "Default", "--state", todo},
       {"GET " + kBase + "projects/",
        "POST " + kBase + "projects/ENG/work-items/ {\"name\":\"Default\",\"state\":\"" + todo +
            "\"}"}},
      {{"issue", "list", "--project", "ENG", "--per-page", "50", "--cursor", "1 0"},
       {"GET " + kBase + "projects/ENG/work-items/?cursor=1%200&per_page=50"}},
      {{"issue", "patch", "ENG-1", "--state", "Done"},
       {"GET " + kBase + "work-items/ENG-1/", "GET " + kBase + "projects/" + eng + "/states/",
        "PATCH " + items + " {\"state\":\"" + state_id("Done") + "\"}"}},
      {{"issue", "search", "first item", "--status", "ALL", "--limit", "3"},
       {"GET " + kBase + "work-items/search/advanced/?q=first%20item&status=ALL&limit=3"}},
      {{"comment", "add", "ENG-1", "--body", "<b>hi</b>", "--fold", "--as-agent", " bot ",
        "--agent-run-id", " r1 "},
       {"GET " + kBase + "work-items/ENG-1/",
        "POST " + items +
            "comments/ "
            "{\"comment_html\":\"<b>hi</b>\",\"labels\":[\"fold\"],\"speaker_agent_run_id\":"
            "\"r1\",\"speaker_label\":\"bot\",\"speaker_type\":\"agent\"}"}},
      {{"comment", "list", "ENG-1"},
       {"GET " + kBase + "work-items/ENG-1/", "GET " + items + "comments/"}},
      {{"workpad", "update", "--body-file", pad.string()},
       {"GET " + kBase + "work-items/ENG-1/",
        "PATCH " + items + "workpad/ {\"body\":\"line one\\nline two\"}"},
       {"KORVEL_ISSUE_IDENTIFIER=ENG-1"}},
      {{"workpad", "get"}, {"GET " + kBase + "work-items/ENG-1/", "GET " + items + "workpad/"},
       {"KORVEL_ISSUE_IDENTIFIER=ENG-1"}},
      {{"state", "list", eng}, {"GET " + kBase + "projects/" + eng + "/states/"}},
      {{"issue", "re-tick", "ENG-1"},
       {"GET " + kBase + "work-items/ENG-1/", "POST " + items + "re-tick/ {}"}},
      // Last: the item belongs to OPS afterwards.
      {{"issue", "move", "ENG-1", "--project", "OPS"},
       {"GET " + kBase + "work-items/ENG-1/", "POST " + items + "move/ {\"project\":\"OPS\"}"}},
  };
  // Other details the table fixes: the cursor "1 0" is sent as 1%200, a status of "ALL" in
  // capitals is passed on although "all" would be left out, a comment body goes out as the HTML it
  // already is, and the agent's label and run id are trimmed.
  for (const auto& c : cases) {
    auto run = korvel(c.args, nullptr, c.env);
    std::string name = c.args[0] + " " + c.args[1];
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    ASSERT_FALSE(run.out.empty()) << name;
    EXPECT_EQ(run.out.back(), '\n') << name;
    // With exceptions off, bad output gives a discarded value, so the case fails under its own
    // name instead of ending the test with a throw.
    Json printed = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(printed.is_discarded()) << name << ": " << run.out;
    // nlohmann::json keeps object keys sorted and dump() adds no spaces, so printing the parsed
    // value again gives the same bytes only if the program wrote compact JSON with sorted keys.
    EXPECT_EQ(printed.dump() + "\n", run.out) << name << ": compact, keys sorted";
    EXPECT_EQ(sent(), c.requests) << name;
  }
}

TEST_F(RestE2E, CodeReviewsUnderBothNamesAndTheWorkspaceCalls) {
  std::string items = kBase + "projects/" + eng + "/work-items/" + item_id() + "/";
  // Both verbs must lead to the same two requests, and the spaces around the URL are trimmed
  // before it is sent.
  for (const char* verb : {"attach-review", "attach-pr"}) {
    auto run = korvel({"issue", verb, "ENG-1", "--url", "  https://git.example/pr/1 "});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "GET " + kBase + "work-items/ENG-1/",
                          "POST " + items + "code-reviews/ {\"url\":\"https://git.example/pr/1\"}"}))
        << verb;
  }
  auto projects = korvel({"project", "list"});
  // Compared as raw text because these records keep the order id, identifier, name, description,
  // is_default; sorted keys would put description first.
  EXPECT_EQ(projects.out,
            "[{\"id\":\"" + eng +
                "\",\"identifier\":\"ENG\",\"name\":\"Engineering\",\"description\":\"\","
                "\"is_default\":true},{\"id\":\"" +
                ops +
                "\",\"identifier\":\"OPS\",\"name\":\"Operations\",\"description\":\"\","
                "\"is_default\":false}]\n");
  cloud.control("POST", "/__fake/current-user", {{"email", "dev@example.com"}, {"id", "u1"}});
  auto me = korvel({"workspace", "me"});
  EXPECT_EQ(me.status, 0) << me.err;
  EXPECT_EQ(Json::parse(me.out)["email"], "dev@example.com");
  // The result is dropped on purpose: it discards the requests of the two commands above, so the
  // next comparison holds those of `config set` alone.
  sent();

  // Given in lower case, matched to OPS, and stored below in the cloud's spelling.
  auto set = korvel({"config", "set", "default-project", "ops"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Set default project to Operations (OPS).\n");
  // The list request is needed to turn the identifier into the project id that the PATCH path
  // uses.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kBase + "projects/",
                                              "PATCH " + kBase + "projects/" + ops +
                                                  "/ {\"is_default\":true}"}));
  // Asserted rather than expected, since the next line dereferences the optional.
  ASSERT_TRUE(saved().cli);
  EXPECT_EQ(saved().cli->default_project, "OPS");
  // The stored default now decides where `issue create` files.
  auto created = korvel({"issue", "create", "--title", "x"});
  EXPECT_EQ(created.status, 0) << created.err;
  // A single request: with a default stored locally, the project list is not asked for, unlike a
  // create that has to find the cloud's default.
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST " + kBase +
                                              "projects/OPS/work-items/ {\"name\":\"x\"}"}));
}

// Each failure leaves standard output empty and puts one JSON object on standard error. In this
// table status 2 is for unusable arguments, 4 for something not found and 1 for a file that could
// not be read. The request list shows how far a command got before it failed.
TEST_F(RestE2E, FailuresPrintOneErrorObjectAndTheirStatus) {
  std::filesystem::path missing = dir / "missing.md";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> requests;
    std::vector<std::string> env = {};
  };
  // Some arguments are checked before anything is sent, others after the issue lookup: a patch
  // without fields and a blank --as-agent both show the GET first. In the path case "/" is encoded
  // as %2F while the dots stay, so the text remains one segment and the cloud simply finds no such
  // item. A not-found reply is quoted as a string in detail, hence the doubled escaping. /dev/zero
  // never ends, so the limit of 16777216 bytes (16 * 1024 * 1024) has to apply during the read.
  const Case cases[] = {
      {{"issue", "create", "--title", "  "}, 2, "{\"error\":\"--title must not be empty\"}\n", {}},
      {{"issue", "patch", "ENG-1"},
       2,
       "{\"error\":\"at least one of --state/--title/--description/--priority is required\"}\n",
       {"GET " + kBase + "work-items/ENG-1/"}},
      {{"issue", "get", "ENG-99"},
       4,
       "{\"detail\":\"{\\\"error\\\":\\\"work_item_not_found\\\"}\",\"error\":\"HTTP 404 Not "
       "Found: not found\"}\n",
       {"GET " + kBase + "work-items/ENG-99/"}},
      // A typed value never leaves its path segment.
      {{"issue", "get", "ENG-1/../../projects"},
       4,
       "{\"detail\":\"{\\\"error\\\":\\\"work_item_not_found\\\"}\",\"error\":\"HTTP 404 Not "
       "Found: not found\"}\n",
       {"GET " + kBase + "work-items/ENG-1%2F..%2F..%2Fprojects/"}},
      {{"issue", "patch", "ENG-1", "--state", "nope"},
       4,
       "{\"detail\":\"available: Backlog, Todo, In Progress, Done\",\"error\":\"state 'nope' not "
       "found\"}\n",
       {"GET " + kBase + "work-items/ENG-1/", "GET " + kBase + "projects/" + eng + "/states/"}},
      {{"comment", "add", "ENG-1", "--body", "x", "--as-agent", "  ", "--agent-run-id", "r1"},
       2,
       "{\"error\":\"--agent-run-id requires --as-agent so Korvel can mark the comment "
       "speaker\"}\n",
       {"GET " + kBase + "work-items/ENG-1/"}},
      {{"workpad", "update", "--body-file", missing.string()},
       1,
       "{\"error\":\"failed reading workpad body file " + missing.string() +
           ": No such file or directory (os error 2)\"}\n",
       {}},
      // A body the cloud could never take is refused before it fills memory.
      {{"workpad", "update", "--body-file", "/dev/zero"},
       1,
       "{\"error\":\"failed reading workpad body file /dev/zero: larger than 16777216 bytes\"}\n",
       {}},
      {{"workpad", "get"}, 2, "{\"error\":\"workpad requires an issue identifier or "
                              "KORVEL_ISSUE_IDENTIFIER\"}\n", {}},
      {{"state", "list"}, 2, "{\"error\":\"state list requires a project UUID, issue "
                             "identifier, or KORVEL_ISSUE_IDENTIFIER\"}\n", {}},
      {{"issue", "search", " "}, 2, "{\"error\":\"search query must not be empty\"}\n", {}},
      {{"issue", "move", "ENG-1", "--project", " "}, 2,
       "{\"error\":\"--project must not be empty\"}\n", {}},
      {{"issue", "attach-pr", "ENG-1", "--url", " "}, 2, "{\"error\":\"--url must not be empty\"}\n",
       {}},
  };
  for (const auto& c : cases) {
    auto run = korvel(c.args, nullptr, c.env);
    std::string name = c.args[0] + " " + c.args[1];
    EXPECT_EQ(run.status, c.status) << name << ": " << run.err;
    // A script that reads standard output must not take an error for a result.
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, c.err) << name;
    // For the cases with an empty list this proves that the command gave up before using the
    // network.
    EXPECT_EQ(sent(), c.requests) << name;
  }
}

TEST_F(RestE2E, ServerFaultsMapToTheirExitStatuses) {
  // Pairs of HTTP status and expected exit status, for example 429 gives 6 and 403 gives 3.
  const std::pair<int, int> statuses[] = {{503, 5}, {418, 1}, {429, 6}, {403, 3}, {409, 2}};
  for (auto [http_status, exit_status] : statuses) {
    // Stays in force for one request, the lookup of ENG-1, so each round of the loop gets its own
    // status.
    cloud.control("POST", "/__fake/faults",
                  {{"endpoint", "rest"}, {"fault", {{"status", http_status}, {"body", ""}}}});
    auto run = korvel({"issue", "get", "ENG-1"});
    EXPECT_EQ(run.status, exit_status) << http_status;
    // An absent key would read as null and not equal "", so this also checks that detail is
    // present when the reply had no body.
    EXPECT_EQ(Json::parse(run.err)["detail"], "") << http_status;
  }
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "users_me"}, {"fault", {{"status", 204}, {"body", ""}}}});
  auto empty = korvel({"workspace", "me"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  // A success without a body is printed as null, which keeps the output valid JSON.
  EXPECT_EQ(empty.out, "null\n");
}

// A write the cloud redirects with 301, 302 or 303 would reach the target as
// a GET, and the GET's reply would pass for the write's: it is not followed.
// 307 and 308 carry the write on with its method and body.
TEST_F(RestE2E, ARedirectedWriteIsNotTurnedIntoARead) {
  // The redirect points at a record that exists and can be read, so a client that followed it with
  // a GET would get a 200 and report a comment that was never stored.
  const std::string item_url = cloud.url() + kBase + "work-items/ENG-1/";
  // Counts the comments stored in the cloud itself, independent of what the command claims.
  auto comments = [&] {
    return cloud.control("GET", "/__fake/rest")["acme"]["items"][0]["comments"].size();
  };
  for (int code : {301, 302, 303}) {
    SCOPED_TRACE(code);
    // The action limits the fault to the comments path; the lookup of ENG-1 uses the same endpoint
    // and must still succeed for the write to be attempted.
    cloud.control("POST", "/__fake/faults",
                  {{"endpoint", "rest"},
                   {"fault",
                    {{"status", code},
                     {"body", ""},
                     {"action", "comments"},
                     {"headers", Json::array({Json::array({"Location", item_url})})}}}});
    auto run = korvel({"comment", "add", "ENG-1", "--body", "hello"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out, "");
    Json said = Json::parse(run.err, nullptr, false);
    // Checked first because indexing a value that is not an object throws.
    ASSERT_TRUE(said.is_object()) << run.err;
    const std::string error = said["error"];
    EXPECT_NE(error.find("the cloud redirected POST " + cloud.url() + kBase + "projects/"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("/comments/ to GET " + item_url + "; not followed"), std::string::npos)
        << error;
    // The lookup, then the write; never the GET it was sent to.
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(comments(), 0u);
    // Removes whatever is left of the fault, so that the next code starts from a cloud that
    // behaves normally.
    cloud.control("DELETE", "/__fake/faults");
  }
  // A PATCH answered 303 the same.
  const std::string id = item_id();
  // The PATCH path ends in the item's id, so that is the action here; the lookup path ends in
  // ENG-1 and is not affected.
  cloud.control(
      "POST", "/__fake/faults",
      {{"endpoint", "rest"},
       {"fault",
        {{"status", 303}, {"body", ""}, {"action", id}, {"headers", Json::array({Json::array({"Location", item_url})})}}}});
  auto patched = korvel({"issue", "patch", "ENG-1", "--title", "renamed"});
  EXPECT_EQ(patched.status, 1) << patched.out;
  EXPECT_NE(patched.err.find("the cloud redirected PATCH "), std::string::npos) << patched.err;
  // The rename was not applied, so reporting failure is the truth.
  EXPECT_EQ(cloud.control("GET", "/__fake/rest")["acme"]["items"][0]["name"], "First item");
  cloud.control("DELETE", "/__fake/faults");
  // Discards the lookup and the PATCH, since the loop below counts requests from zero.
  sent();

  for (int code : {307, 308}) {
    SCOPED_TRACE(code);
    // Sent back to the same path once; the second time it is taken.
    std::size_t before = comments();
    const std::string here =
        cloud.url() + kBase + "projects/" + eng + "/work-items/" + id + "/comments/";
    cloud.control("POST", "/__fake/faults",
                  {{"endpoint", "rest"},
                   {"fault",
                    {{"status", code},
                     {"body", ""},
                     {"action", "comments"},
                     {"headers", Json::array({Json::array({"Location", here})})}}}});
    auto run = korvel({"comment", "add", "ENG-1", "--body", "again"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(comments(), before + 1);
    std::vector<std::string> requests = sent();
    // The lookup, the POST that was redirected, and the POST sent again.
    ASSERT_EQ(requests.size(), 3u);
    // The lines hold method, path, query and body, so equality shows that the repeated write lost
    // nothing.
    EXPECT_EQ(requests[1], requests[2]);
    EXPECT_EQ(requests[2].rfind("POST ", 0), 0u) << requests[2];
    EXPECT_NE(requests[2].find("\"comment_html\":\"again\""), std::string::npos) << requests[2];
  }
}

// A successful reply that is not the record or collection the command takes
// fails with the decoder's reason instead of being printed as a success.
TEST_F(RestE2E, ARepliedValueOfTheWrongShapeFails) {
  // The endpoint is the one the fault is set on: `workspace me` is answered by users_me, the list
  // and search commands by rest.
  struct Case {
    std::vector<std::string> args;
    std::string endpoint;
    std::string body;
    std::string reason;
  };
  // The accepted shape depends on the command. `workspace me` and `issue list` take an object, so
  // a number, an array or a string fails; search takes an object or an array, which is why its
  // case needs a boolean.
  const Case cases[] = {
      {{"workspace", "me"}, "users_me", "5", "invalid type: integer `5`, expected a map"},
      {{"workspace", "me"}, "users_me", "[]", "invalid type: sequence, expected a map"},
      {{"issue", "list", "--project", "ENG"},
       "rest",
       "5",
       "invalid type: integer `5`, expected a map"},
      {{"issue", "list", "--project", "ENG"},
       "rest",
       "\"text\"",
       "invalid type: string \"text\", expected a map"},
      {{"issue", "search", "x"},
       "rest",
       "true",
       "invalid type: boolean `true`, expected a map or a sequence"},
  };
  for (const auto& c : cases) {
    const std::string name = c.args[0] + " " + c.args[1] + " " + c.body;
    cloud.control("POST", "/__fake/faults",
                  {{"endpoint", c.endpoint}, {"fault", {{"status", 200}, {"body", c.body}}}});
    auto run = korvel(c.args);
    // The same exit status as for a 500 or 503: the request was fine and the server's answer was
    // not.
    EXPECT_EQ(run.status, 5) << name << ": " << run.out;
    EXPECT_EQ(run.out, "") << name;
    Json said = Json::parse(run.err, nullptr, false);
    ASSERT_TRUE(said.is_object()) << name << ": " << run.err;
    const std::string error = said["error"];
    // The message starts with the address that was asked; its end is left open here because the
    // reason is checked separately on the next line.
    EXPECT_EQ(error.rfind("invalid reply from " + cloud.url() + "/api/v1/", 0), 0u) << error;
    EXPECT_NE(error.find(": " + c.reason), std::string::npos) << name << ": " << error;
    // The body is kept unchanged in detail, so the user can see what was actually returned.
    EXPECT_EQ(said["detail"], c.body) << name;
    cloud.control("DELETE", "/__fake/faults");
  }
  // A list where a list is taken still prints.
  auto states = korvel({"state", "list", eng});
  EXPECT_EQ(states.status, 0) << states.err;
  EXPECT_EQ(states.out.rfind("[", 0), 0u) << states.out;
}

// The cloud's text (replies, error bodies, names) reaches the terminal with
// none of its control characters raw, on standard output and standard error.
TEST_F(RestE2E, CloudControlCharactersNeverReachTheTerminalRaw) {
  // Holds an escape sequence that sets the window title, one that clears the screen, U+009B (the
  // one-character form of ESC [) as UTF-8, and DEL. The literal is split because a hex escape
  // takes in all the hex digits after it: joined, \x9B and 31 would be read as one number.
  const std::string hostile =
      "x\x1b]0;OWNED\x07\x1b[2J\xC2\x9B"
      "31m\x7f";
  auto expect_clean = [](const std::string& what, const std::string& text) {
    EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\x7f", 3)), std::string::npos)
        << what << ": " << text;
    // Searched as a pair of bytes, since each byte alone can also be part of a harmless UTF-8
    // character.
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << what << ": " << text;
  };
  // A reply whose texts carry them: printed as JSON escapes, read back the same.
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "users_me"},
                 {"fault", {{"status", 200}, {"body", Json({{"email", hostile}}).dump()}}}});
  auto me = korvel({"workspace", "me"});
  EXPECT_EQ(me.status, 0) << me.err;
  expect_clean("workspace me", me.out);
  // Parsing gives back the original string, so the characters were escaped and not dropped.
  EXPECT_EQ(Json::parse(me.out)["email"], hostile);
  // An error body: the detail escaped the same way.
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "rest"}, {"fault", {{"status", 500}, {"body", hostile}}}});
  auto failed = korvel({"issue", "get", "ENG-1"});
  EXPECT_EQ(failed.status, 5);
  expect_clean("issue get", failed.err);
  // The cloud's body here is not JSON at all, yet the error object around it is and carries the
  // text without loss.
  EXPECT_EQ(Json::parse(failed.err)["detail"], hostile);
  cloud.control("DELETE", "/__fake/faults");
  // A project's name in the one human line of these commands.
  cloud.control("POST", "/__fake/projects",
                {{"workspace", "acme"}, {"identifier", "EVIL"}, {"name", hostile}});
  auto set = korvel({"config", "set", "default-project", "EVIL"});
  EXPECT_EQ(set.status, 0) << set.err;
  // Both streams are joined, so one check covers whichever of them carries the name.
  expect_clean("config set default-project", set.out + set.err);
  EXPECT_EQ(set.out,
            "Set default project to x\\u{1b}]0;OWNED\\u{7}\\u{1b}[2J\\u{9b}31m\\u{7f} (EVIL).\n");
}

// Covers two ways to have no usable configuration, a missing file and one that does not parse.
// Both end with status 2 and no request, but with different messages, because the remedy differs.
TEST_F(RestE2E, NoCloudUrlFailsBeforeAnyRequest) {
  // Signing in had written this file; without it no cloud URL is left to use.
  std::filesystem::remove(config::config_toml_path(paths));
  auto run = korvel({"project", "list"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "{\"error\":\"no cloud URL configured: set [daemon].cloud_url in korvel config or "
            "export KORVEL_API_URL\"}\n");
  EXPECT_TRUE(sent().empty());

  // A file that is there but does not load is what the user must fix.
  korvel::testing::write_file(config::config_toml_path(paths), "[daemon\n");
  // Private, as korvel writes it: one open to others is narrowed, with a WARN.
  std::filesystem::permissions(config::config_toml_path(paths), std::filesystem::perms(0600));
  auto broken = korvel({"project", "list"});
  EXPECT_EQ(broken.status, 2);
  // The whole of standard error must parse as one object, so any log line printed beside it would
  // make this fail.
  Json said = Json::parse(broken.err, nullptr, false);
  ASSERT_TRUE(said.is_object()) << broken.err;
  // Only the beginning is compared, up to the file's path; what follows is the parser's own
  // wording.
  EXPECT_EQ(said["error"].get<std::string>().rfind(
                "config.toml does not load: parsing " + config::config_toml_path(paths).string() +
                    ": ",
                0),
            0u)
      << broken.err;
  EXPECT_TRUE(sent().empty());
}

}  // namespace rest_e2e_t
}  // namespace korvel::cli::e2e
