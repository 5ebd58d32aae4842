#include "cli/tui_command.h"

#include <filesystem>
#include <system_error>

#include "cli/tui_actions.h"
#include "config/paths.h"
#include "platform/dirs.h"
#include "platform/terminal.h"
#include "tui/main_loop.h"
#include "util/async/runtime.h"
#include "util/path_text.h"

namespace korvel::cli {

FlowResult run_tui_command(TuiRequest request, FlowContext& ctx) {
  std::error_code ec;
  const bool have_config =
      std::filesystem::status(config::config_toml_path(ctx.paths), ec).type() !=
          std::filesystem::file_type::not_found &&
      !ec;
  const auto tab =
      have_config ? static_cast<tui::TuiTab>(request.start_tab) : tui::TuiTab::kGeneral;

  tui::TuiOptions options;
  options.tasks = make_tui_action_tasks(ctx.runtime);
  // Whatever the rest of the program writes to standard error while the UI
  // runs goes to a log file in the runtime folder, not over the screen.
  if (platform::create_dir_all(ctx.paths.runtime_dir, platform::Access::owner_only)) {
    options.stderr_file = util::path_to_utf8(ctx.paths.runtime_dir / "tui.log");
  } else {
    options.stderr_file = platform::null_device_path();
  }
  Status s = tui::run_tui(ctx.paths, tab, std::move(options));
  if (!s) return std::move(s).error();
  return 0;
}

void install_tui_handler(HandlerTable& table) { table.set<TuiRequest>(run_tui_command); }

}  // namespace korvel::cli
