#include "desktop/src/managed_runner/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::managed_runner {
namespace {

using korvel::testing::read_file;
using korvel::testing::write_file;
using nlohmann::json;

std::string error_of(const auto& result) { return result.ok() ? "(ok)" : result.error().full(); }

desktop::CommandCall call_of(std::string name, json payload) {
  desktop::CommandCall call;
  call.name = std::move(name);
  call.payload = std::move(payload);
  return call;
}

desktop::CommandCall with_page(desktop::CommandCall call, std::shared_ptr<desktop::PageSink> page) {
  call.page = std::move(page);
  return call;
}

// The events a page received.
struct RecordingPage : desktop::PageSink {
  void deliver_event(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), nlohmann::json::parse(payload_json));
    texts.push_back(std::move(payload_json));
  }
  void deliver_channel(std::uint64_t, std::string, std::function<void()>) override {}
  std::vector<std::string> texts;  // as the page receives them
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

class ManagedCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_->folders = [this]() -> Result<AppFolders> { return folders_; };
    ctx_->daemons = &daemons_;
    register_managed_runner_commands(table_, ctx_);
  }
  void TearDown() override { rt_.block_on(stop_managed_daemons(daemons_)); }
  // One call through the table: its JSON reply, or its failure text.
  Result<json> run(std::string name, json payload,
                   std::shared_ptr<desktop::PageSink> page = nullptr) {
    auto promise = std::make_shared<std::promise<desktop::Reply>>();
    auto reply = promise->get_future();
    const bool known = table_.dispatch(
        with_page(call_of(std::move(name), std::move(payload)), std::move(page)),
        [promise](desktop::Reply r) { promise->set_value(std::move(r)); }, rt_.get_executor());
    if (!known) return Err(Error("not in the table"));
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return Err(Error("no reply"));
    }
    auto r = reply.get();
    if (auto* text = std::get_if<std::string>(&r)) return Err(Error(*text));
    return json(std::get<desktop::ReplyJson>(std::move(r)));
  }
  ManagedPaths paths() const { return resolve_managed_paths(folders_); }

  korvel::testing::TempDir tmp_;
  AppFolders folders_{tmp_ / "app", tmp_ / "res"};
  async::Runtime rt_{2};
  DaemonState daemons_;
  std::shared_ptr<ManagedCommandContext> ctx_ = std::make_shared<ManagedCommandContext>();
  desktop::CommandTable table_;
};

TEST_F(ManagedCommandsTest, EveryCommandOfTheAreaIsThereByItsExactName) {
  std::vector<std::string> names = table_.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "detect_korvel_cli", "install_korvel_cli", "korvel_cli_login",
                       "managed_bootstrap", "managed_doctor", "managed_enroll", "managed_paths",
                       "managed_sign_out", "managed_start_daemon", "managed_stop_daemon",
                       "managed_write_engine_config", "managed_write_model_token"}));
}

// What the argument reader makes of each payload, for the commands with
// arguments. The body of a refused call does not run (checked below).
TEST_F(ManagedCommandsTest, ArgumentsAreReadByTheirKeysAndRefusedWithTheKeyAndCommand) {
  struct Case {
    const char* command;
    json payload;
    std::string error;  // empty: decodes
  };
  const auto missing = [](const char* key, const char* command) {
    return std::string("invalid args `") + key + "` for command `" + command + "`: command " +
           command + " missing required key " + key;
  };
  const std::vector<Case> cases = {
      {"managed_start_daemon", json::object(), missing("workspace", "managed_start_daemon")},
      {"managed_start_daemon",
       {{"workspace", nullptr}},
       "invalid args `workspace` for command `managed_start_daemon`: invalid type: null, expected "
       "a string"},
      {"managed_start_daemon",
       {{"workspace", 5}},
       "invalid args `workspace` for command `managed_start_daemon`: invalid type: integer `5`, "
       "expected a string"},
      {"managed_stop_daemon", json::object(), ""},
      {"managed_stop_daemon", {{"graceSeconds", nullptr}}, ""},
      {"managed_stop_daemon", {{"graceSeconds", 30}}, ""},
      {"managed_stop_daemon",
       {{"graceSeconds", -1}},
       "invalid args `graceSeconds` for command `managed_stop_daemon`: invalid value: integer "
       "`-1`, expected u64"},
      {"managed_stop_daemon",
       {{"graceSeconds", 2.5}},
       "invalid args `graceSeconds` for command `managed_stop_daemon`: invalid type: floating "
       "point `2.5`, expected u64"},
      {"managed_stop_daemon",
       {{"graceSeconds", "30"}},
       "invalid args `graceSeconds` for command `managed_stop_daemon`: invalid type: string "
       "\"30\", expected u64"},
      // The first failing argument in the listed order decides.
      {"managed_bootstrap", {{"workspace", 1}}, missing("cloudUrl", "managed_bootstrap")},
      {"managed_bootstrap",
       {{"cloudUrl", "u"}, {"workspace", "w"}, {"machineToken", "t"}},
       missing("devMachineId", "managed_bootstrap")},
      {"managed_enroll",
       {{"workspace", "w"}, {"project", "p"}},
       missing("hostLabel", "managed_enroll")},
      {"managed_write_model_token",
       {{"token", true}},
       "invalid args `token` for command `managed_write_model_token`: invalid type: boolean "
       "`true`, expected a string"},
      {"managed_write_engine_config",
       {{"profile", "x"}},
       "invalid args `profile` for command `managed_write_engine_config`: invalid type: string "
       "\"x\", expected struct AgentProfile"},
      {"managed_write_engine_config",
       {{"profile", {{"model", "m"}}}},
       "invalid args `profile` for command `managed_write_engine_config`: missing field "
       "`available`"},
      {"managed_write_engine_config",
       {{"profile", {{"available", true}, {"model", nullptr}}}},
       "invalid args `profile` for command `managed_write_engine_config`: invalid type: null, "
       "expected a string"},
      {"managed_sign_out",
       {{"clearChatHistory", "me"}},
       "invalid args `clearChatHistory` for command `managed_sign_out`: invalid type: string "
       "\"me\", expected struct ClearChatHistory"},
      {"managed_sign_out",
       {{"clearChatHistory", json::object()}},
       "invalid args `clearChatHistory` for command `managed_sign_out`: missing field `account`"},
      {"managed_sign_out",
       {{"clearChatHistory", {{"account", 7}}}},
       "invalid args `clearChatHistory` for command `managed_sign_out`: invalid type: integer "
       "`7`, expected a string"},
      {"korvel_cli_login", {{"cloudUrl", "u"}}, missing("deviceCode", "korvel_cli_login")},
      {"korvel_cli_login",
       {{"deviceCode", "d"}, {"cloudUrl", "u"}, {"workspace", 3}},
       "invalid args `workspace` for command `korvel_cli_login`: invalid type: integer `3`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    std::string got;
    const std::string_view name = c.command;
    const desktop::CommandCall call = call_of(c.command, c.payload);
    if (name == "managed_start_daemon") got = error_of(decode_workspace_arg(call));
    if (name == "managed_stop_daemon") got = error_of(decode_stop_daemon_args(call));
    if (name == "managed_bootstrap") got = error_of(decode_bootstrap_args(call));
    if (name == "managed_enroll") got = error_of(decode_enroll_args(call));
    if (name == "managed_write_model_token") got = error_of(decode_model_token_args(call));
    if (name == "managed_write_engine_config") got = error_of(decode_engine_config_args(call));
    if (name == "managed_sign_out") got = error_of(decode_sign_out_args(call));
    if (name == "korvel_cli_login") got = error_of(decode_cli_login_args(call));
    EXPECT_EQ(got, c.error.empty() ? "(ok)" : c.error);
  }
}

TEST_F(ManagedCommandsTest, DecodedArgumentsCarryTheirValues) {
  auto profile = decode_engine_config_args(call_of(
      "managed_write_engine_config",
      json::parse(R"({"profile":{"reason_code":"r","extra":[1],"model":"m","available":false}})")));
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(*profile, (AgentProfile{false, "", "m", "r"}));

  auto boot = decode_bootstrap_args(call_of(
      "managed_bootstrap",
      json::parse(R"({"devMachineId":"d","machineToken":" t\n","workspace":"w","cloudUrl":"c"})")));
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(boot->cloud_url, "c");
  EXPECT_EQ(boot->machine_token, " t\n");  // handed to the child unchanged
  EXPECT_EQ(boot->dev_machine_id, "d");

  auto login = decode_cli_login_args(call_of(
      "korvel_cli_login", json::parse(R"({"deviceCode":"d","cloudUrl":"c","workspace":null})")));
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->workspace, std::nullopt);

  auto stop = decode_stop_daemon_args(
      call_of("managed_stop_daemon", json::parse(R"({"graceSeconds":30})")));
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->grace_seconds, 30u);
}

TEST_F(ManagedCommandsTest, ARefusedArgumentStopsTheCommandBeforeItsBodyRuns) {
  write_file(paths().model_token_file, "old");
  const auto r = run("managed_write_model_token", {{"token", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(paths().model_token_file), "old");

  write_file(paths().config_dir / "config.toml", "x");
  const auto s = run("managed_sign_out", {{"clearChatHistory", 1}});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(std::filesystem::exists(paths().config_dir / "config.toml"));
}

TEST_F(ManagedCommandsTest, RepliesAreTheBodiesResultsAsJson) {
  const auto layout = run("managed_paths", json());
  ASSERT_TRUE(layout.ok()) << layout.error().full();
  EXPECT_EQ(*layout, json::parse(*managed_paths_json(paths())));
  EXPECT_FALSE(std::filesystem::exists(paths().root)) << "managed_paths creates nothing";

  const auto doctor = run("managed_doctor", json());
  ASSERT_TRUE(doctor.ok()) << doctor.error().full();
  EXPECT_EQ((*doctor)["host_label"], "desktop-" + read_file(paths().root / "device-id"));

  EXPECT_EQ(*run("managed_write_model_token", {{"token", "  secret \n"}}), json());
  EXPECT_EQ(read_file(paths().model_token_file), "secret");

  const auto refused = run("managed_write_engine_config", {{"profile", {{"available", false}}}});
  EXPECT_EQ(error_of(refused),
            "profile unavailable (); refusing to write an engine config that cannot run");
  EXPECT_EQ(*run("managed_write_engine_config", {{"profile", {{"available", true}}}}), json());
  EXPECT_TRUE(std::filesystem::exists(paths().codex_home / "config.toml"));

  EXPECT_EQ(error_of(run("managed_start_daemon", {{"workspace", "a/b"}})),
            "Invalid workspace slug");
  EXPECT_EQ(error_of(run("managed_enroll",
                         {{"workspace", "acme"}, {"project", "a b"}, {"hostLabel", "h"}})),
            "Invalid project identifier");
  EXPECT_EQ(*run("managed_stop_daemon", {{"graceSeconds", 30}}), json());
}

TEST_F(ManagedCommandsTest, AFolderLookupFailureIsTheCommandsReply) {
  ctx_->folders = []() -> Result<AppFolders> {
    return Err(Error("resolving app data dir: no home"));
  };
  for (const char* name : {"managed_paths", "managed_doctor"}) {
    EXPECT_EQ(error_of(run(name, json())), "resolving app data dir: no home") << name;
  }
  EXPECT_EQ(error_of(run("managed_sign_out", json::object())), "resolving app data dir: no home");
  // Detection never fails: it still answers.
  ctx_->cli_search = [](const AppFolders&) { return CliSearch{{}, std::nullopt, "/nonexistent"}; };
  EXPECT_EQ(*run("detect_korvel_cli", json()),
            json::parse(R"({"installed":false,"path":null,"version":null})"));
}

TEST_F(ManagedCommandsTest, SignOutClearsTheNamedAccountsChatHistoryAndReportsItsFailure) {
  std::vector<std::pair<std::filesystem::path, std::string>> cleared;
  ctx_->clear_chat_history = [&](const std::filesystem::path& chat_dir,
                                 const std::string& account) {
    cleared.emplace_back(chat_dir, account);
    if (account.empty()) return Status(Err(Error("chat history requires a signed-in account")));
    return ok_status();
  };
  write_file(paths().model_token_file, "t");
  EXPECT_EQ(*run("managed_sign_out", {{"clearChatHistory", nullptr}}), json());
  EXPECT_TRUE(cleared.empty());
  EXPECT_FALSE(std::filesystem::exists(paths().model_token_file));

  EXPECT_EQ(*run("managed_sign_out", {{"clearChatHistory", {{"account", "me@x"}, {"k", 1}}}}),
            json());
  write_file(paths().model_token_file, "t");
  EXPECT_EQ(error_of(run("managed_sign_out", {{"clearChatHistory", {{"account", ""}}}})),
            "chat history requires a signed-in account");
  // The files went all the same.
  EXPECT_FALSE(std::filesystem::exists(paths().model_token_file));
  using Cleared = std::vector<std::pair<std::filesystem::path, std::string>>;
  EXPECT_EQ(cleared, (Cleared{{paths().chat_dir, "me@x"}, {paths().chat_dir, ""}}));
}

TEST_F(ManagedCommandsTest, InstallProgressReachesTheCallingPage) {
  const auto source = tmp_ / "res" / "bin" / "korvel";
  write_file(source, "shipped");
  const auto home = tmp_ / "home";
  ctx_->install_context = [&](const AppFolders&) {
    return InstallContext{source, home.string(), InstallerSource{}};
  };
  auto page = std::make_shared<RecordingPage>();
  ASSERT_TRUE(run("install_korvel_cli", json(), page).ok());
  EXPECT_EQ(read_file(home / ".local" / "bin" / "korvel"), "shipped");
  ASSERT_EQ(page->events.size(), 3u);
  for (const auto& [name, payload] : page->events) {
    EXPECT_EQ(name, "korvel-install-log");
    EXPECT_TRUE(payload.contains("line") && !payload.contains("stream")) << payload.dump();
  }
}

}  // namespace
}  // namespace korvel::managed_runner
