/*
 * Decides whether an announced version should be installed and runs that installation as a
 * separate task. The start function goes through its conditions, takes the latch and spawns the
 * swap; the swap awaits the self-update service, records the result and gives the latch back. Two
 * flags in the shared latch steer this: `running` is held for the length of one attempt, while
 * `swapped` is set on success and is not cleared here.
 */
#include "daemon/auto_update.h"

#include <fmt/format.h>

#include "state/log_target.h"
#include "util/log.h"
#include "util/version_core.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kUpdateTarget = state::kSupervisorLogTarget;

// Clears the latch when the swap task ends, also when it is dropped unfinished
// (the daemon's stop), so a later welcome can start a swap again.
class LatchRelease {
 public:
  explicit LatchRelease(std::shared_ptr<state::AutoUpdateLatch> latch) : latch_(std::move(latch)) {}
  LatchRelease(const LatchRelease&) = delete;
  LatchRelease& operator=(const LatchRelease&) = delete;
  ~LatchRelease() {
    if (latch_) latch_->running.store(false);
  }

 private:
  std::shared_ptr<state::AutoUpdateLatch> latch_;
};

std::string outcome_debug(const state::SelfUpdateOutcome& o) {
  switch (o.kind) {
    case state::SelfUpdateOutcome::Kind::AlreadyLatest:
      return "AlreadyLatest";
    case state::SelfUpdateOutcome::Kind::Available:
      return fmt::format("Available {{ version: \"{}\" }}", o.version);
    case state::SelfUpdateOutcome::Kind::Swapped:
      return fmt::format("Swapped {{ new_version: \"{}\" }}", o.version);
  }
  return "unknown";
}

// Writes the version to the starting runner's record, the daemon's own and those of the registered
// runners. A record reached twice just gets the same value again.
boost::asio::awaitable<void> record_on_disk(const state::DaemonHandles& handles,
                                            const state::DaemonSharedState& state,
                                            const std::string& version) {
  state.record->on_disk_version.set(version);
  handles.daemon_state.record->on_disk_version.set(version);
  auto runners = co_await handles.runners->read();
  for (const auto& [id, entry] : *runners) entry.state.record->on_disk_version.set(version);
}

}  // namespace

bool announced_version_is_newer(std::string_view running, std::string_view announced) {
  const std::optional<util::VersionCore> have = util::parse_version_core(running);
  const std::optional<util::VersionCore> offered = util::parse_version_core(announced);
  // Text that doesn't parse on either side counts as not newer, so an announcement such as
  // "latest" starts nothing.
  if (!have || !offered) return false;
  return *offered > *have;
}

bool maybe_start_auto_update(const async::executor& ex, const std::string& announced,
                             std::string_view running, const state::DaemonSharedState& state,
                             const state::DaemonHandles& handles) {
  if (!announced_version_is_newer(running, announced)) return false;
  // Covers a version that an earlier swap put on disk while the old one is still running.
  if (state.record->on_disk_version.get() == announced) return false;
  // The daemon-wide configuration cell, which config_update replaces: the
  // start-up copy in the handles would miss a switch-off made while running.
  if (!handles.daemon_state.record ||
      !handles.daemon_state.record->config.with(
          [](const config::Config& c) { return c.daemon.auto_update; })) {
    return false;
  }
  if (!handles.services || !handles.services->self_update) return false;
  if (handles.update_latch->swapped.load()) return false;
  bool expected = false;
  // Taken last, so a refusal by an earlier condition never leaves the latch held. Of several
  // callers arriving together, the exchange from false to true succeeds for one.
  if (!handles.update_latch->running.compare_exchange_strong(expected, true)) return false;
  async::spawn(ex, auto_update_swap(announced, handles, state));
  return true;
}

// The parameters are taken by value because the coroutine goes on running after the caller's
// references may be gone.
boost::asio::awaitable<void> auto_update_swap(std::string target, state::DaemonHandles handles,
                                              state::DaemonSharedState state) {
  // Built before the first suspension, so each way out below clears `running`.
  const LatchRelease release(handles.update_latch);
  log::info(kUpdateTarget, "auto-update: swapping korvel on disk", {{"target", target}});
  auto updating = handles.services->self_update(handles.paths);
  Result<state::SelfUpdateOutcome> outcome = co_await std::move(updating);
  if (!outcome.ok()) {
    // `swapped` stays false on this path and the next, so a later announcement can try again.
    log::info(kUpdateTarget, "auto-update: swap failed", {{"error", outcome.error().full()}});
    co_return;
  }
  if (outcome->kind != state::SelfUpdateOutcome::Kind::Swapped) {
    log::debug(kUpdateTarget, "auto-update: no swap performed",
               {{"other", outcome_debug(*outcome)}});
    co_return;
  }
  // Set while the latch is still held: whoever sees `running` false after a successful swap also
  // finds `swapped` true. The records are written before the release too.
  handles.update_latch->swapped.store(true);
  log::info(kUpdateTarget, "auto-update: swap complete; restart to apply",
            {{"new_version", outcome->version}});
  co_await record_on_disk(handles, state, outcome->version);
}

}  // namespace korvel::daemon
