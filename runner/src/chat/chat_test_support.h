// A runner with its folder, a real git working directory, its shared state and
// router, and an outbound link whose messages the chat tests read.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client_msg.h"
#include "cloud/outbound.h"
#include "config/config.h"
#include "run/approval_router.h"
#include "state/chat_session.h"
#include "state/shared_state.h"
#include "testing/fake_agents/fake_install.h"
#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/path_text.h"
#include "workspace/pool.h"
#include "workspace/startup.h"

namespace korvel::chat::test {

using namespace std::chrono_literals;
using Msg = cloud::ClientMsg;

// Runs a test body on the runtime; a body that hangs fails the test instead of
// hanging the suite (a bound on a fault, not a timing assertion).
template <typename T>
T run_on(async::Runtime& rt, async::awaitable<T> body) {
  auto r = rt.block_on(async::with_timeout(std::move(body), std::chrono::seconds(120),
                                           async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Waits (real time, bounded) until `cond` holds.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The scripted app server installed as `codex`.
struct FakeCodex {
  explicit FakeCodex(const std::string& script)
      : program(testing::install_fake(FAKE_CODEX, dir.path(), "codex")) {
    testing::write_file(dir.path() / "script", script);
  }
  std::string binary() const { return util::path_to_utf8(program); }
  // The JSON lines the app server read.
  std::vector<nlohmann::json> stdin_frames() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir.path() / "record");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("stdin")) {
        auto frame = nlohmann::json::parse(j["stdin"].get<std::string>(), nullptr, false);
        if (!frame.is_discarded()) out.push_back(frame);
      }
    }
    return out;
  }
  bool read_method(const std::string& method) const {
    for (const auto& f : stdin_frames()) {
      if (f.value("method", "") == method) return true;
    }
    return false;
  }
  testing::TempDir dir;
  std::filesystem::path program;
};

inline constexpr const char* kCodexHandshake = R"(ignore_sigterm
expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
)";

class ChatFixture : public ::testing::Test {
 public:
  ChatFixture() {
    runner.name = "bot";
    runner.runner_id = util::Uuid::new_v4();
    runner.workspace.working_dir = tmp / "work";
    EXPECT_TRUE(testing::make_repo(tmp / "work").ok());
    config.runner.push_back(runner);
    state = state::new_shared_state(config);
    state::set_approval_router(state, router);
  }

  // The session context over the fixture's channels (a fresh mailbox each time).
  state::ChatSessionContext context(util::Uuid session_id) {
    auto [tx, rx] = async::channel<state::ChatCommand>(state::kChatMailboxCapacity);
    mailbox = tx;
    auto [active_tx, active_rx] = async::watch<bool>(false);
    turn_active = active_rx;
    state::ChatSessionContext ctx{session_id,
                                  state::OutboundSender::queued(out_tx, runner.runner_id),
                                  runner,
                                  runner.runner_id,
                                  tmp / "runner",
                                  state,
                                  router,
                                  pool ? std::optional(pool->canonical()) : std::nullopt,
                                  pool,
                                  std::move(rx),
                                  std::move(active_tx),
                                  close_signal};
    return ctx;
  }

  void command(state::ChatCommand c) {
    auto sending = mailbox.send(std::move(c));
    ASSERT_TRUE(run_on(rt, std::move(sending)));
  }

  void take_into(std::deque<Msg>& out) {
    for (;;) {
      auto r = out_rx.try_recv();
      if (!r.value) break;
      out.push_back(std::move(r.value->message));
    }
  }

  // Waits (real time, bounded) for a message that `pred` accepts; collects all.
  template <typename T>
  const T* wait_for(const std::function<bool(const T&)>& pred = nullptr) {
    const T* found = nullptr;
    eventually([&] {
      take_into(seen);
      for (const auto& m : seen) {
        if (const T* v = m.get_if<T>(); v && (!pred || pred(*v))) {
          found = v;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  template <typename T>
  std::vector<const T*> all() {
    take_into(seen);
    std::vector<const T*> out;
    for (const auto& m : seen) {
      if (const T* v = m.get_if<T>()) out.push_back(v);
    }
    return out;
  }

  // The stage names of the timing events seen so far, in bridge_seq order.
  std::vector<std::string> stages() {
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (const auto* e : all<Msg::ChatEvent>()) {
      if (e->kind == "chat_timing") got.emplace_back(e->bridge_seq, e->payload["stage"]);
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> out;
    for (auto& [seq, stage] : got) out.push_back(stage);
    return out;
  }

  // The position of the first message of type T, or npos.
  template <typename T>
  std::size_t index_of() {
    take_into(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].is<T>()) return i;
    }
    return std::string::npos;
  }

  // A work directory cloned from a bare origin with a pool of one desk.
  bool start_pool() {
    auto seed = tmp / "seed";
    auto failed = [](const Error& e) {
      ADD_FAILURE() << e.full();
      return false;
    };
    if (auto made = testing::make_repo(seed); !made.ok()) return failed(made.error());
    if (auto bare = testing::make_bare_origin(seed, tmp / "origin.git"); !bare.ok()) {
      return failed(bare.error());
    }
    if (auto cloned =
            testing::git_sync(tmp, {"clone", "-q", (tmp / "origin.git").string(), "clone"});
        !cloned.ok()) {
      return failed(cloned.error());
    }
    config::WorkdirConfig wd;
    wd.name = "repo";
    wd.path = tmp / "clone";
    wd.pool_size = 1;
    runner.workdir = "repo";
    pool = run_on(
        rt, workspace::start_worktree_pool(wd, tmp / "worktrees", async::RealClock::instance()));
    return pool.has_value();
  }

  testing::TempDir tmp_dir;
  std::filesystem::path tmp = tmp_dir.path();
  config::Config config;
  config::RunnerConfig runner;
  std::shared_ptr<run::ApprovalRouter> router = std::make_shared<run::ApprovalRouter>();
  state::DaemonSharedState state;
  std::optional<workspace::WorktreePool> pool;
  std::pair<async::UnboundedSender<cloud::RunnerOutbound>, async::Receiver<cloud::RunnerOutbound>>
      out = async::unbounded_channel<cloud::RunnerOutbound>();
  async::UnboundedSender<cloud::RunnerOutbound>& out_tx = out.first;
  async::Receiver<cloud::RunnerOutbound>& out_rx = out.second;
  async::Sender<state::ChatCommand> mailbox;
  async::WatchReceiver<bool> turn_active;
  async::Notify close_signal;
  std::deque<Msg> seen;
  // Time stands still unless a test moves it: agent handshakes never time out
  // on a loaded machine, and the long limits pass at once when moved.
  async::ManualClock clock;
  async::ScopedClock use_clock{clock};
  async::Runtime rt{4};
};

}  // namespace korvel::chat::test
