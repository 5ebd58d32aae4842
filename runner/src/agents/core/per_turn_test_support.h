// The fixture the process tests of the per-turn kinds (Cursor Agent, Muse
// Code) share: the scripted stream-JSON fake under the kind's program name, a
// workspace, a runtime and one bridge of the kind (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/core/core_test_support.h"
#include "testing/fake_agents/fake_stream_json_support.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"
#include "util/uuid.h"

namespace korvel::agent::test {

// `Start` and `Next` are the kind's turn start and next-batch calls.
template <typename Bridge, typename Turn, auto Start, auto Next>
class PerTurnKindTest : public ::testing::Test {
 protected:
  // `fake` is the fake_stream_json binary, `program` the kind's program name.
  PerTurnKindTest(const char* fake_binary, const char* program, const char* run)
      : fake(fake_binary, program), run_id(*util::Uuid::parse(run)) {}

  AgentTurn turn_of(std::string prompt, std::optional<std::string> model = std::nullopt) const {
    return {std::move(prompt), std::move(model), run_id};
  }
  // A turn start of `b` (the fixture's bridge unless given) in the workspace.
  Result<Turn> start(const AgentTurn& turn) { return start_on(bridge, turn); }
  Result<Turn> start_on(Bridge& b, const AgentTurn& turn) {
    return rt.block_on(Start(b, turn, workspace.path()));
  }
  // Every event of the turn until its output ends.
  std::vector<AgentEvent> drain(Turn& turn) { return drain_on(bridge, turn); }
  std::vector<AgentEvent> drain_on(Bridge& b, Turn& turn) {
    return rt.block_on(collect_events([&] { return Next(b, turn); }));
  }

  testing::FakeStreamJson fake;
  testing::TempDir workspace;
  async::Runtime rt{2};
  Bridge bridge;
  util::Uuid run_id;
};

}  // namespace korvel::agent::test
