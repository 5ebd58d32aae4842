// The one place where command flows are wired to the dispatcher, for example:
//
//   table.set<runner::UsePackageArgs>(run_runner_use_package);
//   table.set<AuthArgs>(run_auth_command);
//
// Every command of the grammar reaches one of them (dispatch_test checks it).
#include "cli/ai_command.h"
#include "cli/auth_command.h"
#include "cli/connect_command.h"
#include "cli/context_file.h"
#include "cli/doctor.h"
#include "cli/handler_table.h"
#include "cli/managed_verbs.h"
#include "cli/remove_command.h"
#include "cli/rest_commands.h"
#include "cli/run_handler.h"
#include "cli/runner_commands.h"
#include "cli/service_commands.h"
#include "cli/status_command.h"
#include "cli/tui_command.h"
#include "cli/update_command.h"
#include "cli/use_package_handler.h"
#include "cli/workdir_commands.h"

namespace korvel::cli {

void install_handlers(HandlerTable& table) {
  install_use_package_handler(table);
  install_run_handler(table);
  install_auth_handlers(table);
  install_runner_handlers(table);
  install_connect_handler(table);
  install_service_handlers(table);
  install_managed_handlers(table);
  install_update_handler(table);
  install_rest_handlers(table);
  install_context_handlers(table);
  install_workdir_handlers(table);
  install_remove_handler(table);
  install_ai_handler(table);
  install_doctor_handler(table);
  install_status_handler(table);
  install_tui_handler(table);
}

}  // namespace korvel::cli
