// The Muse Code adapter against the scripted stream-JSON fake: one `muse exec`
// per turn with its prompt file, the session carried over and the turn
// start's failures and stalls. Crashes, interrupts and shutdowns, handled
// alike for every per-turn kind, are in agents/per_turn_process_test.cpp.
#include "agents/muse_code/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "agents/core/per_turn_test_support.h"
#include "util/async/clock.h"
#include "util/async/runtime.h"
#include "util/log.h"

namespace korvel::muse_code {
namespace {
namespace process_t {

using namespace std::chrono_literals;
using agent::test::event_names;
using agent::test::exit_of;
using nlohmann::json;

constexpr const char* kMadeUp = "muse-5a5a5a5a-0000-4000-8000-123456789abc";

using MuseCodeKindTest =
    agent::test::PerTurnKindTest<MuseCodeBridge, MuseCodeTurn, &start_muse_code_bridge,
                                 &next_muse_code_event>;

class MuseCodeProcess : public MuseCodeKindTest {
 protected:
  MuseCodeProcess()
      : MuseCodeKindTest(FAKE_STREAM_JSON, "muse", "5a5a5a5a-0000-4000-8000-123456789abc") {
    config::MuseCodeSection section;
    section.binary = fake.program().string();
    bridge = new_muse_code_bridge(section, std::nullopt, std::nullopt);
    bridge.prompt_folder = prompts.path();
  }

  std::size_t prompt_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(prompts.path())) ++n;
    return n;
  }

  testing::TempDir prompts;
};

TEST_F(MuseCodeProcess, TwoTurnsWithTheirOwnPromptFiles) {
  fake.script(1, R"(read_to_eof
emit {"type":"system","subtype":"init","session_id":"ms-1","model":"muse-large"}
emit_prompt_file
emit {"type":"tool_call","subtype":"completed","session_id":"ms-1","call_id":"c","result":{}}
emit {"type":"user","message":[1,2]}
emit {"type":"system","subtype":"init","session_id":"other","model":"other"}
emit {"type":"result","subtype":"success","result":"fine","duration_ms":1200}
emit {"type":"assistant","message":"late"}
)");
  fake.script(2, R"(emit {"type":"assistant","message":{"content":[]},"session_id":"ms-2"}
emit {"type":"result","subtype":"error_budget","result":""}
)");
  auto first = start(turn_of("write a poem\nabout \"files\""));
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->session_id, "ms-1");
  EXPECT_EQ(first->model, "muse-large");
  auto events = drain(*first);
  EXPECT_EQ(event_names(events),
            (std::vector<std::string>{"assistant/message", "tool_call/completed", "user/message",
                                      "<completed>"}));
  EXPECT_EQ(std::get<agent::RawEvent>(events[0]).params.at("content").at(0).at("text"),
            "write a poem\nabout \"files\"");
  EXPECT_EQ(std::get<agent::RawEvent>(events[1]).params,
            json::parse(R"({"type":"tool_call","call_id":"c","result":{}})"));
  EXPECT_EQ(std::get<agent::Completed>(events.back()).payload.at("duration_ms"), 1200);

  auto prompt_record = fake.record_with("prompt_file", 1);
  ASSERT_TRUE(prompt_record.is_object());
  std::filesystem::path first_file = prompt_record.at("prompt_file").get<std::string>();
  EXPECT_EQ(prompt_record.at("prompt"), "write a poem\nabout \"files\"");
#ifdef _WIN32
  // A Windows file's access is its security descriptor; the fake sees the file.
  EXPECT_EQ(prompt_record.at("mode"), "present");
#else
  EXPECT_EQ(prompt_record.at("mode"), "600");
#endif
  EXPECT_EQ(first_file.parent_path(), prompts.path());
  EXPECT_EQ(first_file.filename().string().size(), 58u);
  EXPECT_TRUE(first_file.filename().string().starts_with("korvel-muse-prompt-"));
  // The turn's output ended: its prompt file is gone.
  EXPECT_FALSE(std::filesystem::exists(first_file));

  auto second = start(turn_of("", "override"));
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_EQ(second->session_id, "ms-2");
  EXPECT_EQ(second->model, "override");
  auto second_events = drain(*second);
  EXPECT_EQ(event_names(second_events),
            (std::vector<std::string>{"assistant/message", "<failed>"}));
  EXPECT_EQ(second_events.back(),
            agent::AgentEvent(agent::Failed{"", cloud::FailureReason::AgentCrash}));
  EXPECT_EQ(current_session_id(bridge), "ms-2");

  EXPECT_EQ(fake.argv(1), (std::vector<std::string>{"exec", "--json", "--prompt-file",
                                                    first_file.string(), "--yolo"}));
  auto second_file = fake.record_with("prompt_file", 2).at("prompt_file").get<std::string>();
  EXPECT_NE(second_file, first_file.string());
  EXPECT_EQ(fake.record_with("prompt_file", 2).at("prompt"), "");
  EXPECT_EQ(fake.argv(2),
            (std::vector<std::string>{"exec", "--json", "--prompt-file", second_file, "--yolo",
                                      "--model", "override", "--session-id", "ms-1"}));
  rt.block_on(shutdown_muse_code(bridge, 5s));
  EXPECT_EQ(prompt_files(), 0u);
}

TEST_F(MuseCodeProcess, TheFirstFrameSuppliesTheSession) {
  struct Case {
    const char* name;
    const char* script;
    std::string session;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"init without session id",
       "emit {\"type\":\"system\",\"subtype\":\"init\",\"model\":\"\"}\n"
       "emit {\"type\":\"result\",\"subtype\":\"err\"}\n",
       kMadeUp,
       {"<completed>"}},
      {"tool call without session id",
       "emit {\"type\":\"tool_call\",\"subtype\":\"started\"}\n",
       kMadeUp,
       {"tool_call/started"}},
      {"unknown object with a session id",
       "emit {\"type\":\"banner\",\"session_id\":\"u-1\"}\n",
       "u-1",
       {"unknown"}},
      {"result first",
       "emit {\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"r\"}\n",
       "r",
       {"<completed>"}},
      {"empty session id",
       "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"\"}\n",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeStreamJson one(FAKE_STREAM_JSON, "muse");
    one.script(c.script);
    MuseCodeBridge b = new_muse_code_bridge({}, "m", "before");
    b.binary = one.program();
    b.prompt_folder = prompts.path();
    auto turn = start_on(b, turn_of("p"));
    ASSERT_TRUE(turn.ok()) << turn.error().full();
    EXPECT_EQ(turn->session_id, c.session);
    EXPECT_EQ(turn->model, "m");
    EXPECT_EQ(current_session_id(b), c.session);
    EXPECT_EQ(event_names(drain_on(b, *turn)), c.events);
  }
}

TEST_F(MuseCodeProcess, StartFailures) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"only non-JSON lines, then exit", "emit warming up\nemit still warming\nexit 0\n",
       "muse exec stdout closed before emitting any frame"},
      {"silence", "hang\n", "timed out waiting for muse exec's first frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The silent agent's wait passes five times faster; one that exits is
    // waited for on the real clock, however slowly a loaded machine starts it.
    const bool stalls = std::string_view(c.error).starts_with("timed out");
    std::optional<async::ScaledClock> clock;
    std::optional<async::ScopedClock> use;
    if (stalls) use.emplace(clock.emplace(5));
    fake.script(c.script);
    bridge.session_id = "keep";
    util::log::CaptureSink sink;
    auto turn = start(turn_of("p"));
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error().message(), c.error);
    EXPECT_TRUE(bridge.process);
    EXPECT_EQ(bridge.session_id, "keep");
    EXPECT_EQ(prompt_files(), 1u);  // kept with the process record
    rt.block_on(shutdown_muse_code(bridge, 5s));
    EXPECT_EQ(prompt_files(), 0u);
  }

  bridge.prompt_folder = prompts.path() / "missing";
  auto unwritable = start(turn_of("p"));
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().message(), "preparing muse prompt file");
  ASSERT_GE(unwritable.error().causes().size(), 2u);
  EXPECT_TRUE(unwritable.error().causes()[0].starts_with("writing muse prompt file to " +
                                                         bridge.prompt_folder.string()));
}

TEST_F(MuseCodeProcess, WarnsAboutLinesThatAreNoFrames) {
  fake.script(R"(emit {"type":"system","subtype":"init","session_id":"s"}
emit not json at all
emit {"type":"tool_call","session_id":"s"}
emit {"type":"result","subtype":"success","duration_ms":1.5}
emit {"type":"result","subtype":"success"}
)");
  util::log::CaptureSink sink;
  auto turn = start(turn_of("p"));
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(event_names(drain(*turn)),
            (std::vector<std::string>{"unknown", "unknown", "<completed>"}));
  std::vector<std::string> warnings;
  for (const auto& r : sink.records()) {
    if (r.level == util::log::Level::kWarn) {
      EXPECT_EQ(r.target, "korvel::muse_code::process");
      warnings.push_back(r.message);
    }
  }
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings)
    EXPECT_TRUE(w.starts_with("muse exec emitted unparsable json (")) << w;
  EXPECT_TRUE(warnings[0].ends_with("): not json at all"));
}

TEST_F(MuseCodeProcess, ANewTurnEndsTheLastOnesProcessAndPromptFile) {
  fake.script(1, "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\nhang\n");
  fake.script(2, "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\nhang\n");
  auto first = start(turn_of("p"));
  ASSERT_TRUE(first.ok());
  agent::ExitReceiver old_exit = bridge.process->handles.exit;
  std::filesystem::path old_file = bridge.turn_files.path();
  Result<MuseCodeTurn> second = Err(Error("not started"));
  {
    // The last turn's process runs on: the start waits for it, then kills it.
    // Five times faster: the 5 s wait takes 1 s, and the new process still has
    // 6 s for its first frame on a loaded machine.
    async::ScaledClock clock(5);
    async::ScopedClock use(clock);
    second = start(turn_of("q"));
  }
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_TRUE(std::filesystem::exists(bridge.turn_files.path()));
  EXPECT_TRUE(rt.block_on(exit_of(old_exit)));
  util::log::CaptureSink sink;
  rt.block_on(shutdown_muse_code(bridge, 5s));
#ifdef _WIN32
  // No polite request to stop there: the agent is terminated after the grace.
  EXPECT_TRUE(sink.contains("muse exec did not exit within grace"));
#else
  EXPECT_TRUE(sink.contains("muse exec exited gracefully"));
#endif
  EXPECT_EQ(prompt_files(), 0u);
}

}  // namespace process_t
}  // namespace
}  // namespace korvel::muse_code
