/*
 * Runs deserialize_machine_msg over two tables of JSON texts, one whose rows must decode and one
 * whose rows must be refused. Each text goes through tree() first, because the decoder takes a
 * parsed value. Valid rows are compared as whole messages and invalid ones by their complete error
 * text, so a change of wording in the decoder fails here too. A new case is one more row, and its
 * name shows up in the failure trace.
 */
#include "cloud/machine_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/protocol_test_support.h"

namespace korvel::cloud {
namespace machine_msg_test {

using namespace testing;  // NOLINT
using M = MachineMsg;

struct Valid {
  const char* name;
  std::string text;
  MachineMsg want;
};

std::vector<Valid> valid_cases() {
  // Aggregate initialisation fills the fields in declaration order. All nine are strings, so
  // reordering CreateRunnerCmd would still compile and put these texts in the wrong fields.
  CreateRunnerCmd full{"r-1", "ws", "PRJ", "pod", "name", "/w", "codex", "m", "high"};
  CreateRunnerCmd three;
  three.request_id = "a";
  three.workspace_slug = "b";
  three.project = "c";
  CreateRunnerCmd blanks;
  // The surrounding spaces must survive: decoding does not trim.
  blanks.name = "  x  ";
  // An absent id and a null id both give nullopt, and the hyphenated, simple, braced and uppercase
  // URN spellings all equal uuid_a(). Unknown object members are skipped, as "extra" shows.
  return {
      {"ping with only its tag", R"({"type":"ping"})", M::Ping{}},
      {"ping with other members", R"({"type":"ping","ts":"2024-01-01T00:00:00Z","x":[{}]})",
       M::Ping{}},
      {"ping as an array", R"(["ping"])", M::Ping{}},
      {"config_push does not read its policy",
       R"({"type":"config_push","approval_policy":{"auto_approve_network":"not even a bool"}})",
       M::ConfigPush{}},
      {"welcome with only its tag", R"({"type":"welcome"})", M::Welcome{std::nullopt}},
      {"welcome with a null id", R"({"type":"welcome","dev_machine_id":null})",
       M::Welcome{std::nullopt}},
      {"welcome with a hyphenated id",
       R"({"type":"welcome","dev_machine_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       M::Welcome{uuid_a()}},
      {"welcome with a simple id",
       R"({"type":"welcome","dev_machine_id":"67e5504410b1426f9247bb680e5fe0c8"})",
       M::Welcome{uuid_a()}},
      {"welcome with a braced id",
       R"({"type":"welcome","dev_machine_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})",
       M::Welcome{uuid_a()}},
      {"welcome with a URN id",
       R"({"type":"welcome","dev_machine_id":"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"})",
       M::Welcome{uuid_a()}},
      {"welcome array with an id", R"(["welcome","67e55044-10b1-426f-9247-bb680e5fe0c8"])",
       M::Welcome{uuid_a()}},
      {"create_runner with only its tag", R"({"type":"create_runner"})", M::CreateRunner{}},
      {"create_runner with every field and an unknown member",
       R"({"type":"create_runner","request_id":"r-1","workspace_slug":"ws","project":"PRJ","pod":"pod",)"
       R"("name":"name","working_dir":"/w","agent":"codex","model":"m","reasoning_effort":"high","extra":5})",
       M::CreateRunner{full}},
      {"create_runner array with three texts", R"(["create_runner","a","b","c"])",
       M::CreateRunner{three}},
      {"create_runner keeps texts exactly", R"({"type":"create_runner","name":"  x  "})",
       M::CreateRunner{blanks}},
  };
}

TEST(MachineMsgTest, DecodesValidForms) {
  for (const Valid& c : valid_cases()) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_machine_msg(tree(c.text));
    // A failed ASSERT leaves the whole test, since r then holds no message to read; the EXPECTs
    // below let the later rows run.
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->tag(), c.want.tag());
    EXPECT_TRUE(*r == c.want);
  }
}

struct Invalid {
  const char* name;
  std::string text;
  std::string error;
};

std::vector<Invalid> invalid_cases() {
  // Object members are visited in key order, not text order: with project null and agent 1, agent
  // comes first and its error is the one reported. Array lengths count the values after the tag,
  // so ten texts after "create_runner" give length 10 against 9 fields. A null is refused for a
  // text field although dev_machine_id accepts one, and the UUID error counts characters from 1.
  return {
      {"no tag", R"({"dev_machine_id":null})", "missing field `type`"},
      {"empty array", "[]", "missing field `type`"},
      {"tag in the wrong case", R"({"type":"Create_Runner"})",
       "unknown variant `Create_Runner`, expected one of `welcome`, `ping`, `create_runner`, "
       "`config_push`"},
      {"tag given as a number", R"({"type":2})",
       "invalid type: integer `2`, expected variant identifier"},
      {"a string message", R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum MachineMsg"},
      {"a number message", "1.5",
       "invalid type: floating point `1.5`, expected internally tagged enum MachineMsg"},
      {"a boolean message", "false",
       "invalid type: boolean `false`, expected internally tagged enum MachineMsg"},
      {"a null message", "null", "invalid type: null, expected internally tagged enum MachineMsg"},
      {"project null", R"({"type":"create_runner","project":null})",
       "invalid type: null, expected a string"},
      {"model a number", R"({"type":"create_runner","model":5})",
       "invalid type: integer `5`, expected a string"},
      {"agent sorts before project", R"({"type":"create_runner","project":null,"agent":1})",
       "invalid type: integer `1`, expected a string"},
      {"dev_machine_id a number", R"({"type":"welcome","dev_machine_id":3})",
       "invalid type: integer `3`, expected a formatted UUID string"},
      {"dev_machine_id not a UUID", R"({"type":"welcome","dev_machine_id":"xyz"})",
       "UUID parsing failed: invalid character: found `x` at 1"},
      {"ping array too long", R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {"welcome array too long", R"(["welcome",null,null])",
       "invalid length 2, expected 1 element in sequence"},
      {"create_runner array too long",
       R"(["create_runner","1","2","3","4","5","6","7","8","9","10"])",
       "invalid length 10, expected 9 elements in sequence"},
  };
}

TEST(MachineMsgTest, RefusesInvalidFormsWithTheirTexts) {
  for (const Invalid& c : invalid_cases()) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_machine_msg(tree(c.text));
    // A row that decodes after all has no error to compare, so the test stops here before reading
    // one.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), c.error);
  }
}

}  // namespace machine_msg_test
}  // namespace korvel::cloud
