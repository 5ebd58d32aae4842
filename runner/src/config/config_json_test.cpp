/*
 * Checks the JSON form of the configuration in both directions, and the patches applied to it. The
 * reading tests start from a small valid document, merge one edit into it and give the result to
 * config_from_json_value, so a case differs from a good document in a known place. Others hold the
 * JSON reader against the TOML one, compare written output with exact text, and read back what was
 * written. The helpers rest on merge_json_patch and parse_config_toml, so a fault in either also
 * shows up in tests that are not about them.
 */
#include "config/config_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "config/config_toml.h"
#include "config/json_patch.h"
#include "config/toml_library.h"

namespace korvel::config {
namespace config_json_test {
using nlohmann::json;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The least that reads without error: `version`, `daemon` and its `cloud_url` are required, the
// lists and `cli` are not.
json base_doc() { return json::parse(R"({"version": 2, "daemon": {"cloud_url": "u"}})"); }

// Holds the three required runner keys; agent, program sections and approval policy are left to
// their defaults.
json runner_doc() {
  return json{{"name", "r"}, {"runner_id", kId}, {"workspace", {{"working_dir", "/w"}}}};
}

// `edit` is merged into a document that has one minimal runner and one work dir.
json doc_with(const json& edit) {
  json doc = base_doc();
  doc["runner"] = json::array({runner_doc()});
  doc["workdir"] = json::array({json{{"name", "w"}, {"path", "/r"}}});
  // A null in `edit` is stored in the document and does not remove the key, which is how the cases
  // below get a null in front of the reader.
  merge_json_patch(doc, edit);
  return doc;
}

// Merging replaces arrays whole, so an edit to the runner cannot be given as a partial list
// element. The section is merged into a full runner first, and the edit then carries that complete
// runner: {"name": null} still arrives with its runner_id and workspace.
json in_runner(json section) {
  json r = runner_doc();
  merge_json_patch(r, section);
  return json{{"runner", json::array({r})}};
}

// Does for the single work dir what in_runner does for the runner; name and path are its two
// required keys.
json in_workdir(json fields) {
  json w = json{{"name", "w"}, {"path", "/r"}};
  merge_json_patch(w, fields);
  return json{{"workdir", json::array({w})}};
}

TEST(ConfigJson, ReadFailures) {
  // The wording separates a wrong type from a number out of range. 4294967296 is 2^32, one more
  // than a u32 holds, and gives "invalid value", as -1 does; 1e2 and 14.0 are whole numbers but
  // JSON floats, so they give "invalid type". An empty codex object fails on `binary`, although
  // leaving codex out is accepted.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "missing field `version`"},
      {json{{"version", 2}}, "missing field `daemon`"},
      {json::array(), "invalid type: sequence, expected struct Config"},
      {json(nullptr), "invalid type: null, expected struct Config"},
      {doc_with({{"version", -1}}), "invalid value: integer `-1`, expected u32"},
      {doc_with({{"version", 4294967296ULL}}), "invalid value: integer `4294967296`, expected u32"},
      {doc_with(json::parse(R"({"version": 1e2})")),
       "invalid type: floating point `100.0`, expected u32"},
      {doc_with({{"daemon", {{"cloud_url", nullptr}}}}), "invalid type: null, expected a string"},
      {doc_with({{"daemon", {{"auto_update", nullptr}}}}),
       "invalid type: null, expected a boolean"},
      {doc_with({{"daemon", {{"log_retention_days", 14.0}}}}),
       "invalid type: floating point `14.0`, expected u32"},
      {doc_with({{"daemon", {{"dev_machine_id", 5}}}}),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {doc_with({{"daemon", nullptr}}), "invalid type: null, expected struct DaemonConfig"},
      {doc_with({{"cli", 3}}), "invalid type: integer `3`, expected struct CliSection"},
      {doc_with({{"runner", nullptr}}), "invalid type: null, expected a sequence"},
      {doc_with({{"runner", json::object()}}), "invalid type: map, expected a sequence"},
      {doc_with({{"runner", json::array({"r"})}}),
       "invalid type: string \"r\", expected struct RunnerConfig"},
      {doc_with({{"runner", json::array({json::object()})}}), "missing field `name`"},
      {doc_with({{"runner", json::array({json{{"name", "r"}, {"runner_id", kId}}})}}),
       "missing field `workspace`"},
      {doc_with(in_runner({{"name", nullptr}})), "invalid type: null, expected a string"},
      {doc_with(in_runner({{"runner_id", nullptr}})),
       "invalid type: null, expected a formatted UUID string"},
      {doc_with(in_runner({{"workspace", nullptr}})),
       "invalid type: null, expected struct WorkspaceSection"},
      {doc_with(in_runner({{"workspace", {{"working_dir", nullptr}}}})),
       "invalid type: null, expected path string"},
      {doc_with(in_runner({{"agent", nullptr}})),
       "invalid type: null, expected struct AgentSection"},
      {doc_with(in_runner({{"agent", {{"kind", "openclaw"}}}})),
       "unknown variant `openclaw`, expected one of `codex`, `claude_code`, `cursor_agent`, "
       "`open_claw`, `grok`, `muse_code`"},
      {doc_with(in_runner({{"codex", nullptr}})),
       "invalid type: null, expected struct CodexSection"},
      {doc_with(in_runner({{"codex", json::object()}})), "missing field `binary`"},
      {doc_with(in_runner({{"codex", {{"binary", nullptr}}}})),
       "invalid type: null, expected a string"},
      {doc_with(in_runner({{"grok", nullptr}})), "invalid type: null, expected struct GrokSection"},
      {doc_with(in_runner({{"claude_code", {{"binary", nullptr}}}})),
       "invalid type: null, expected a string"},
      {doc_with(in_runner({{"approval_policy", nullptr}})),
       "invalid type: null, expected struct ApprovalPolicySection"},
      {doc_with(in_runner({{"approval_policy",
                            {{"auto_approve_readonly_shell", false},
                             {"auto_approve_workspace_writes", false},
                             {"auto_approve_network", nullptr}}}})),
       "invalid type: null, expected a boolean"},
      {doc_with(in_workdir({{"keep_paths", nullptr}})), "invalid type: null, expected a sequence"},
      {doc_with(in_workdir({{"pool_size", 2.0}})),
       "invalid type: floating point `2.0`, expected u64"},
      {doc_with(in_workdir({{"pool_size", -1}})), "invalid value: integer `-1`, expected u64"},
      {doc_with(in_workdir({{"clean_mode", nullptr}})), "invalid type: null, expected a string"},
      {doc_with({{"workdir", "w"}}), "invalid type: string \"w\", expected a sequence"},
  };
  for (const auto& [doc, message] : cases) {
    auto config = config_from_json_value(doc);
    // Stops the test here, because the next line asks for an error that a good result does not
    // have.
    ASSERT_FALSE(config.ok()) << doc.dump();
    EXPECT_EQ(config.error().message(), message) << doc.dump();
  }
}

TEST(ConfigJson, NullMeansAbsentForOptionalKeys) {
  // The runner and work dir are given in full, since these lists replace those of the base
  // document. `unknown` holds an array to show that a key the reader does not know is skipped
  // whatever its value.
  json doc = doc_with(
      {{"cli", nullptr},
       {"daemon", {{"dev_machine_id", nullptr}}},
       {"runner",
        json::array(
            {json{{"name", "r"},
                  {"runner_id", kId},
                  {"workspace", {{"working_dir", "/w"}}},
                  {"pod_id", nullptr},
                  {"project_slug", nullptr},
                  {"workspace_slug", nullptr},
                  {"workdir", nullptr},
                  {"codex", {{"binary", "c"}, {"codex_home", nullptr}, {"model_default", nullptr}}},
                  {"grok", {{"model_default", nullptr}}},
                  {"unknown", {1, 2}}}})},
       {"workdir", json::array({json{{"name", "w"},
                                     {"path", "/r"},
                                     {"setup_command", nullptr},
                                     {"worktrees_dir", nullptr},
                                     {"pool_size", 18446744073709551615ULL}}})}});
  auto config = config_from_json_value(doc);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_FALSE(config->cli);
  EXPECT_FALSE(config->daemon.dev_machine_id);
  const RunnerConfig& r = config->runner.at(0);
  EXPECT_FALSE(r.pod_id || r.project_slug || r.workspace_slug || r.workdir);
  EXPECT_FALSE(r.codex.codex_home || r.codex.model_default);
  // The grok object held nothing but a null model, so its program name comes from the default
  // section.
  EXPECT_EQ(r.grok, default_grok_section());
  EXPECT_EQ(r.approval_policy, approval_policy_defaults());
  // This is 2^64 - 1, the largest u64; it would be lost if the number passed through a signed
  // integer.
  EXPECT_EQ(config->workdir.at(0).pool_size, 18446744073709551615ULL);
  EXPECT_FALSE(config->workdir.at(0).setup_command || config->workdir.at(0).worktrees_dir);

  // A null inside the section clears that one value, and the section itself stays present, unlike
  // "cli": null above.
  auto cli =
      config_from_json_value(doc_with({{"cli", {{"token", nullptr}, {"default_project", "p"}}}}));
  ASSERT_TRUE(cli.ok());
  ASSERT_TRUE(cli->cli);
  EXPECT_FALSE(cli->cli->token);
  EXPECT_EQ(cli->cli->default_project, "p");
}

// The same document as TOML and as JSON fails with the same message (the TOML
// one adds its position).
TEST(ConfigJson, SameMessagesAsToml) {
  // Ends inside [daemon], so a case can go on with daemon keys or open a new header.
  const std::string head = "version = 2\n[daemon]\ncloud_url = \"u\"\n";
  // Ends inside [runner.workspace]; anything added after it has to start with its own header.
  const std::string runner = std::string("[[runner]]\nname = \"r\"\nrunner_id = \"") + kId +
                             "\"\n[runner.workspace]\nworking_dir = \"/w\"\n";
  // Each document has one wrong value at most, or just missing keys. This matters because the JSON
  // side has its keys sorted while the TOML reader follows the text: with two wrong values the two
  // could report different ones.
  const std::string docs[] = {
      "",
      "version = 2\n",
      "version = -4\n",
      "version = 2.5\n",
      head + "auto_update = \"no\"\n",
      head + "dev_machine_id = \"zz\"\n",
      head + "[[runner]]\nname = \"r\"\n",
      head + runner + "[runner.agent]\nkind = \"Grok\"\n",
      head + runner + "[runner.codex]\ncodex_home = \"/h\"\n",
      head + runner + "[runner.approval_policy]\nauto_approve_network = true\n",
      head + runner + "[runner.approval_policy]\nallowlist_commands = [true]\n",
      head + runner + "[runner.cursor_agent]\nbinary = [\"a\"]\n",
      head + "[[workdir]]\nname = \"w\"\npath = \"/r\"\nclean_mode = \"FULL\"\n",
      head + "[[workdir]]\nname = \"w\"\npath = \"/r\"\npool_size = -2\n",
      head + "[[workdir]]\nname = \"w\"\n",
      head + "[runner]\nname = \"r\"\n",
  };
  for (const auto& doc : docs) {
    auto from_toml = parse_config_toml(doc);
    ASSERT_FALSE(from_toml.ok()) << doc;
    std::ostringstream text;
    // The JSON text is made from the same TOML, so the two inputs cannot drift apart. These
    // documents must be well-formed TOML, wrong in content but not in syntax.
    text << toml::json_formatter{toml::parse(doc)};
    auto from_json = config_from_json_value(json::parse(text.str()));
    ASSERT_FALSE(from_json.ok()) << text.str();
    std::string toml_message = from_toml.error().message();
    // Cuts from the last " at line ". With no position rfind gives npos, and substr then keeps the
    // whole message.
    toml_message = toml_message.substr(0, toml_message.rfind(" at line "));
    EXPECT_EQ(from_json.error().message(), toml_message) << doc;
  }
}

// Many values differ from the defaults so that a field lost on the way to JSON and back shows up:
// version 3, a path with a backslash, the kind `open_claw`, and an allow list that is empty where
// the default has six commands.
Config sample_config() {
  auto config = parse_config_toml(std::string(R"(version = 3
[daemon]
cloud_url = "https://cloud.test"
dev_machine_id = "0e4f2c3a-9b1d-4c5e-8f70-112233445566"
[[runner]]
name = "a"
runner_id = "67e55044-10b1-426f-9247-bb680e5fe0c8"
project_slug = "p"
workdir = "w"
[runner.workspace]
working_dir = 'C:\repo'
[runner.agent]
kind = "open_claw"
[runner.codex]
binary = "codex"
codex_home = "/h"
path_prepend = "/p"
model_token_file = "/t"
effort_default = "high"
[runner.approval_policy]
auto_approve_readonly_shell = true
auto_approve_workspace_writes = false
auto_approve_network = false
allowlist_commands = []
denylist_commands = ["sudo"]
[[workdir]]
name = "w"
path = "/r"
keep_paths = ["a", "b"]
setup_command = "make"
[cli]
token = "t"
)"));
  // EXPECT and not ASSERT, because the ASSERT macros work only in functions that return void.
  EXPECT_TRUE(config.ok()) << config.error().message();
  return *config;
}

TEST(ConfigJson, WritesSortedKeysAndLeavesAbsentValuesOut) {
  // The whole text is compared, which pins the key order as well as the defaults. Empty runner and
  // workdir lists are written as [], while `cli` has no key at all.
  auto minimal = config_to_json_value(new_config("u"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->dump(),
            R"({"daemon":{"agent_observability_v1":false,"auto_update":true,"cloud_url":"u",)"
            R"("log_level":"info","log_retention_days":14},"runner":[],"version":2,"workdir":[]})");

  // Built from the structs and not from text, so what is not set here comes from the structs' own
  // defaults.
  Config config = new_config("u");
  RunnerConfig r;
  r.name = "r";
  r.runner_id = util::Uuid::parse(kId).value();
  r.workspace.working_dir = "/w";
  config.runner.push_back(r);
  WorkdirConfig w;
  w.name = "w";
  w.path = "/r";
  config.workdir.push_back(w);
  config.cli = CliSection{};
  auto value = config_to_json_value(config);
  ASSERT_TRUE(value.ok());
  std::vector<std::string> keys;
  // Both calls reach the same element of the document, so the two iterators belong together and
  // can be compared.
  for (auto it = (*value)["runner"][0].begin(); it != (*value)["runner"][0].end(); ++it) {
    keys.push_back(it.key());
  }
  // pod_id, project_slug, workspace_slug and workdir have no value and therefore no key; the
  // agent, program and policy sections are written though nothing set them.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "approval_policy", "claude_code", "codex",
                                            "cursor_agent", "grok", "muse_code", "name", "openclaw",
                                            "runner_id", "workspace"}));
  EXPECT_EQ((*value)["runner"][0]["agent"], json({{"kind", "codex"}}));
  EXPECT_EQ((*value)["runner"][0]["codex"], json({{"binary", "codex"}}));
  // The list of kept paths is empty and has no key; the mode and the pool size of 2 are defaults.
  EXPECT_EQ(
      (*value)["workdir"][0],
      json({{"clean_mode", "keep-ignored"}, {"name", "w"}, {"path", "/r"}, {"pool_size", 2}}));
  // An empty object, not null: null would read back as no section.
  EXPECT_EQ((*value)["cli"], json::object());
  EXPECT_EQ((*value)["runner"][0]["approval_policy"]["allowlist_commands"].size(), 6u);
}

TEST(ConfigJson, ReadsBackWhatItWrites) {
  const Config config = sample_config();
  auto value = config_to_json_value(config);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["runner"][0]["agent"]["kind"], "open_claw");
  EXPECT_EQ((*value)["runner"][0]["approval_policy"]["allowlist_commands"], json::array());
  auto back = config_from_json_value(*value);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Compares the whole Config, so a field that the writer or a reader forgets fails here if
  // sample_config gives it a value other than its default.
  EXPECT_EQ(*back, config);

#ifndef _WIN32
  // Linux names are bytes; a Windows name is UTF-16, never ill-formed text.
  Config bad = config;
  // The byte 0xFF occurs nowhere in UTF-8. The rest of the configuration is the one just written
  // without error, so the path must be the cause.
  bad.runner[0].workspace.working_dir = "/w/\xff";
  auto failed = config_to_json_value(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");
#endif
}

TEST(JsonPatch, MergeRules) {
  // Each entry is target, patch and result. Objects merge key by key at any depth: {"b": {"c": 9}}
  // changes c and keeps d and a. Arrays, scalars and null replace what was there, a patch that is
  // no object replaces the whole target, and a target that is no object gives way to an object
  // patch.
  const std::tuple<json, json, json> cases[] = {
      {json{{"a", 1}, {"b", {{"c", 2}, {"d", 3}}}}, json{{"b", {{"c", 9}}}},
       json{{"a", 1}, {"b", {{"c", 9}, {"d", 3}}}}},
      {json{{"a", 1}}, json{{"n", {{"deep", true}}}}, json{{"a", 1}, {"n", {{"deep", true}}}}},
      {json{{"a", {1, 2, 3}}}, json{{"a", {4}}}, json{{"a", {4}}}},
      {json{{"a", 1}}, json{{"a", nullptr}}, json{{"a", nullptr}}},
      {json{{"a", {{"b", 1}}}}, json{{"a", "flat"}}, json{{"a", "flat"}}},
      {json{{"a", 1}}, json(5), json(5)},
      {json(5), json{{"a", 1}}, json{{"a", 1}}},
  };
  // Bound by value, since `cases` is const and merge_json_patch changes its first argument.
  for (auto [target, patch, expected] : cases) {
    merge_json_patch(target, patch);
    EXPECT_EQ(target, expected) << patch.dump();
  }
}

TEST(JsonPatch, ApplyConfigPatch) {
  Config config = sample_config();
  // sample_config leaves this unset; with it the next check can show that clearing the token
  // spares its neighbour.
  config.cli->workspace_slug = "ws";

  Config token_removed = config;
  ASSERT_TRUE(apply_config_patch(token_removed, json{{"cli", {{"token", nullptr}}}}).ok());
  EXPECT_FALSE(token_removed.cli->token);
  EXPECT_EQ(token_removed.cli->workspace_slug, "ws");

  Config daemon_only = config;
  // The unknown key `extra` does not make the patch fail, and the comparison below shows that it
  // changes nothing.
  ASSERT_TRUE(
      apply_config_patch(daemon_only, json{{"daemon", {{"log_level", "trace"}}}, {"extra", 1}})
          .ok());
  EXPECT_EQ(daemon_only.daemon.log_level, "trace");
  Config expected = config;
  expected.daemon.log_level = "trace";
  EXPECT_EQ(daemon_only, expected);

  Config replaced = config;
  // An empty array clears the runners, while a list the patch does not name stays as it was.
  ASSERT_TRUE(apply_config_patch(replaced, json{{"runner", json::array()}}).ok());
  EXPECT_TRUE(replaced.runner.empty());
  EXPECT_EQ(replaced.workdir, config.workdir);

  // A runner list replaces the old one whole, so a partial element fails, and
  // a failed patch leaves the configuration as it was.
  Config untouched = config;
  // The runner already in the list has a runner_id, so this message shows that the new element was
  // not merged with it.
  auto failed = apply_config_patch(untouched, json{{"runner", json::array({{{"name", "x"}}})}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "missing field `runner_id`");
  EXPECT_EQ(untouched, config);
}

}  // namespace config_json_test
}  // namespace korvel::config
