#include "state/runner_instance.h"

#include "config/config_file.h"

namespace korvel::state {

RunnerInstance new_runner_instance(const config::RunnerConfig& runner, const config::Paths& paths,
                                   OutboundSender outbound,
                                   std::shared_ptr<cloud::RunnerTransport> transport,
                                   const config::Config& config, StatusVersion version,
                                   std::shared_ptr<ApprovalRouterHandle> router) {
  RunnerInstance inst;
  inst.outbound = std::move(outbound);
  inst.name = runner.name;
  inst.config = std::make_shared<const config::RunnerConfig>(runner);
  inst.runner_id = runner.runner_id;
  inst.data_dir = config::runner_data_dir(paths, runner.runner_id);
  inst.state = new_shared_state(one_runner_config(config, runner), std::move(version));
  inst.approval_router = router;
  set_approval_router(inst.state, std::move(router));

  auto [mailbox_tx, mailbox_rx] = async::channel<cloud::MailboxEntry>(cloud::kMailboxCapacity);
  inst.mailbox_tx = std::move(mailbox_tx);
  inst.mailbox_rx =
      std::make_shared<TakeOnce<async::Receiver<cloud::MailboxEntry>>>(std::move(mailbox_rx));
  auto [ack_tx, ack_rx] = async::unbounded_channel<std::string>();
  inst.ack_tx = std::move(ack_tx);
  inst.ack_rx = std::make_shared<TakeOnce<async::Receiver<std::string>>>(std::move(ack_rx));
  inst.teardown = std::make_shared<std::atomic<bool>>(false);
  inst.refused_frames = std::make_shared<cloud::RefusedFrames>();
  inst.agent_version = std::make_shared<Cell<std::optional<std::string>>>();
  inst.transport = std::move(transport);
  inst.chat_admissions = std::make_shared<ChatAdmissions>(inst.data_dir);
  return inst;
}

bool RunnerRegistry::contains(const util::Uuid& id) const {
  std::lock_guard lock(m_);
  return runners_.contains(id);
}

void RunnerRegistry::insert(const RunnerInstance& instance) {
  std::lock_guard lock(m_);
  runners_.insert_or_assign(instance.runner_id, instance);
}

void RunnerRegistry::erase(const util::Uuid& id) {
  std::lock_guard lock(m_);
  runners_.erase(id);
}

std::optional<RunnerInstance> RunnerRegistry::find(const util::Uuid& id) const {
  std::lock_guard lock(m_);
  auto it = runners_.find(id);
  if (it == runners_.end()) return std::nullopt;
  return it->second;
}

std::vector<RunnerInstance> RunnerRegistry::lookup_runner() const {
  std::lock_guard lock(m_);
  std::vector<RunnerInstance> out;
  out.reserve(runners_.size());
  for (const auto& [id, inst] : runners_) out.push_back(inst);
  return out;
}

std::size_t RunnerRegistry::size() const {
  std::lock_guard lock(m_);
  return runners_.size();
}

void EndedRunners::insert(const util::Uuid& id, DaemonSharedState state) {
  std::lock_guard lock(m_);
  runners_.insert_or_assign(id, std::move(state));
}

void EndedRunners::erase(const util::Uuid& id) {
  std::lock_guard lock(m_);
  runners_.erase(id);
}

std::vector<std::pair<util::Uuid, DaemonSharedState>> EndedRunners::list() const {
  std::lock_guard lock(m_);
  return {runners_.begin(), runners_.end()};
}

std::optional<std::set<util::Uuid>> EndedRunners::configured_ids(const config::Paths& paths) {
  const std::filesystem::path file = config::config_toml_path(paths);
  std::error_code ec;
  FileStamp stamp;
  stamp.size = std::filesystem::file_size(file, ec);
  if (!ec) stamp.modified = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  {
    std::lock_guard lock(m_);
    if (read_stamp_ == stamp) return read_ids_;
  }
  Result<config::Config> loaded = config::load_config(paths);
  if (!loaded.ok()) return std::nullopt;
  std::set<util::Uuid> ids;
  for (const config::RunnerConfig& r : loaded->runner) ids.insert(r.runner_id);
  std::lock_guard lock(m_);
  read_stamp_ = stamp;
  read_ids_ = ids;
  return ids;
}

}  // namespace korvel::state
