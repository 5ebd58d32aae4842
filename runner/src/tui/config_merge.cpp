#include "tui/config_merge.h"

#include <fmt/format.h>

#include <string>

#include "tui/overlay.h"
#include "tui/settings_cards.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

const config::RunnerConfig* runner_by_id(const config::Config& c, const util::Uuid& id) {
  for (const auto& r : c.runner) {
    if (r.runner_id == id) return &r;
  }
  return nullptr;
}

std::size_t position_of(const config::Config& c, const config::RunnerConfig* r) {
  return static_cast<std::size_t>(r - c.runner.data());
}

// One field: the edit is taken when disk still has the base value (or already
// the edited one); otherwise the other writer's value would be lost.
template <typename T>
Status carry(T& on_disk, const T& edited, const T& before, const std::string& what,
             bool keep_mine) {
  if (edited == before || on_disk == edited) return {};
  if (!(on_disk == before) && !keep_mine) return Error(std::string(kConflictPrefix) + what);
  on_disk = edited;
  return {};
}

// The runner's fields go through their texts, which is how the cards show
// and compare them; the text form is written back through the same setters.
Status carry_runner(config::Config& out, std::size_t out_pos, const config::Config& draft,
                    std::size_t draft_pos, const config::Config& before, std::size_t before_pos,
                    const std::string& name, bool keep_mine) {
  for (std::size_t f = 0; f < kRunnerFieldCount; ++f) {
    const auto id = static_cast<FieldId>(f);
    const std::string edited = field_text(draft, id, draft_pos);
    const std::string prior = field_text(before, id, before_pos);
    const std::string now = field_text(out, id, out_pos);
    if (edited == prior || now == edited) continue;
    if (now != prior && !keep_mine) {
      return Error(std::string(kConflictPrefix) + fmt::format("field {} of runner {}",
                                                              field_focus_id(id) + 6,
                                                              util::quoted(name)));
    }
    config::RunnerConfig& target = out.runner[out_pos];
    const config::RunnerConfig& source = draft.runner[draft_pos];
    switch (field_kind(id)) {
      case FieldKind::kText:
      case FieldKind::kNumber:
        // The draft's text passed the field's rule when it was typed.
        if (Status s = commit_field_edit(out, id, edited, out_pos); !s) return s;
        break;
      case FieldKind::kEnum:
        target.agent = source.agent;
        break;
      case FieldKind::kBool:
        if (id == FieldId::kAutoReadonly)
          target.approval_policy.auto_approve_readonly_shell =
              source.approval_policy.auto_approve_readonly_shell;
        if (id == FieldId::kAutoWrites)
          target.approval_policy.auto_approve_workspace_writes =
              source.approval_policy.auto_approve_workspace_writes;
        if (id == FieldId::kAutoNetwork)
          target.approval_policy.auto_approve_network = source.approval_policy.auto_approve_network;
        break;
    }
  }
  return {};
}

}  // namespace

Status merge_draft_into(config::Config& disk, const config::Config& draft,
                        const std::optional<config::Config>& base, bool keep_mine,
                        std::vector<std::string>* dropped) {
  std::vector<std::string> dropped_here;
  const config::Config& before = base ? *base : disk;
  config::Config out = disk;
  if (Status s = carry(out.daemon.log_level, draft.daemon.log_level, before.daemon.log_level,
                       "daemon log_level", keep_mine);
      !s)
    return s;
  if (Status s = carry(out.daemon.log_retention_days, draft.daemon.log_retention_days,
                       before.daemon.log_retention_days, "daemon log_retention_days", keep_mine);
      !s)
    return s;
  if (Status s = carry(out.daemon.auto_update, draft.daemon.auto_update, before.daemon.auto_update,
                       "daemon auto_update", keep_mine);
      !s)
    return s;
  for (std::size_t d = 0; d < draft.runner.size(); ++d) {
    const config::RunnerConfig& edited = draft.runner[d];
    const config::RunnerConfig* prior = runner_by_id(before, edited.runner_id);
    const config::RunnerConfig* now = runner_by_id(out, edited.runner_id);
    // A runner the UI did not know before (none in the draft should be) is
    // compared with itself on disk.
    if (!prior) prior = now;
    if (!prior) continue;
    if (!now) {
      if (*prior == edited) continue;  // removed meanwhile, and not edited here
      // Named as the other writer knew it: an edit here may have renamed it.
      if (keep_mine) {
        dropped_here.push_back(prior->name);
        continue;
      }
      return Error(std::string(kConflictPrefix) +
                   fmt::format("runner {} was removed", util::quoted(prior->name)));
    }
    const config::Config& prior_config =
        base && runner_by_id(*base, edited.runner_id) ? *base : out;
    if (Status s = carry_runner(out, position_of(out, now), draft, d, prior_config,
                                position_of(prior_config, prior), edited.name, keep_mine);
        !s)
      return s;
  }
  disk = std::move(out);
  if (dropped) *dropped = std::move(dropped_here);
  return {};
}

}  // namespace korvel::tui
