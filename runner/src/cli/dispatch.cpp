#include "cli/dispatch.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "cli/help.h"
#include "cli/tui_tab.h"
#include "config/paths.h"
#include "platform/os_error.h"
#include "util/log.h"
#include "util/text.h"
#include "util/path_text.h"

namespace korvel::cli {

namespace {

constexpr std::string_view kTarget = "korvel::cli";

// Never reached by the program: every command of the grammar has its handler
// (commands_without_handler says which have none). Only a partial table, as
// some tests build, gets here.
Error no_handler(std::string_view path) {
  return Error::format("internal error: no handler is installed for `korvel {}`", path);
}

template <typename T>
concept HasSubcommand = requires(T& t) {
  t.command.index();
};

// The commands under `Record` (named `path`) that reach no handler, by the
// rule Router::route follows: the record's own handler, else each
// subcommand's.
template <typename Record>
void collect_unrouted(const HandlerTable& handlers, const std::string& path,
                      std::vector<std::string>& out) {
  if (handlers.has<Record>()) return;
  if constexpr (HasSubcommand<Record>) {
    auto each = [&]<typename... Sub>(std::variant<Sub...>*) {
      (collect_unrouted<Sub>(handlers, path + " " + std::string(Sub::kCommand), out), ...);
    };
    each(static_cast<decltype(Record::command)*>(nullptr));
  } else {
    out.push_back(path);
  }
}

std::string paths_debug(const config::Paths& p) {
  return fmt::format("Paths {{ config_dir: {}, data_dir: {}, runtime_dir: {} }}",
                     util::quoted(util::path_to_utf8(p.config_dir)), util::quoted(util::path_to_utf8(p.data_dir)),
                     util::quoted(util::path_to_utf8(p.runtime_dir)));
}

Status write_stdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return platform::os_error(errno ? errno : EIO).context("writing help to standard output");
  }
  return {};
}

class Router {
 public:
  Router(const HandlerTable& handlers, FlowContext& ctx) : handlers_(handlers), ctx_(ctx) {}

  // The handler of the record itself, else of the chosen subcommand's record.
  template <typename Record>
  FlowResult route(Record& record, const std::string& path) {
    if (handlers_.has<Record>()) return handlers_.run(record, ctx_);
    if constexpr (HasSubcommand<Record>) {
      return std::visit(
          [&](auto& sub) {
            return route(sub, path + " " + std::string(std::decay_t<decltype(sub)>::kCommand));
          },
          record.command);
    } else {
      return no_handler(path);
    }
  }

  FlowResult route_command(Command& command) {
    return std::visit(
        [&](auto& record) -> FlowResult {
          using Record = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<Record, AiArgs>) {
            return ai(record);
          } else if constexpr (std::is_same_v<Record, tui_cmd::Args>) {
            return tui(record);
          } else {
            return route(record, std::string(Record::kCommand));
          }
        },
        command);
  }

 private:
  FlowResult ai(AiArgs& args) {
    std::string joined;
    for (const std::string& word : args.message) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    AiRequest request{std::string(util::trim(joined)), args.json, args.timeout};
    if (request.message.empty()) {
      std::fflush(stdout);
      std::fputs(std::string(kEmptyAiMessageLine).c_str(), stderr);
      return 2;
    }
    if (handlers_.has<AiRequest>()) return handlers_.run(request, ctx_);
    return no_handler("ai");
  }

  FlowResult tui(tui_cmd::Args& args) {
    TuiRequest request;
    if (args.tab) {
      auto tab = parse_tui_tab(*args.tab);
      if (!tab) return unknown_tui_tab_error(*args.tab);
      request.start_tab = *tab;
    }
    if (handlers_.has<TuiRequest>()) return handlers_.run(request, ctx_);
    return no_handler("tui");
  }

  const HandlerTable& handlers_;
  FlowContext& ctx_;
};

// No command word: the short help when config.toml exists, else the login.
FlowResult bare_invocation(Router& router, const config::Paths& paths,
                           const DispatchOptions& options) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(config::config_toml_path(paths), ec);
  if (ec || !std::filesystem::exists(st)) {
    AuthArgs login{auth::login::Args{}};
    return router.route(login, "auth");
  }
  CommandSpec root = build_cli_command();
  const CommandSpec* path[] = {&root};
  TRY(write_stdout(render_help(path, options.bin_name, false) + "\n"));
  return 0;
}

}  // namespace

std::vector<std::string> commands_without_handler(const HandlerTable& handlers) {
  std::vector<std::string> out;
  // `ai` and `tui` reach the records the dispatcher prepares for them.
  auto each = [&]<typename... Record>(std::variant<Record...>*) {
    auto one = [&]<typename R>(R*) {
      if constexpr (std::is_same_v<R, AiArgs>) {
        if (!handlers.has<AiRequest>()) out.emplace_back(R::kCommand);
      } else if constexpr (std::is_same_v<R, tui_cmd::Args>) {
        if (!handlers.has<TuiRequest>()) out.emplace_back(R::kCommand);
      } else {
        collect_unrouted<R>(handlers, std::string(R::kCommand), out);
      }
    };
    (one(static_cast<Record*>(nullptr)), ...);
  };
  each(static_cast<Command*>(nullptr));
  return out;
}

FlowResult async_main(Cli cli, const HandlerTable& handlers, async::Runtime& runtime,
                      const DispatchOptions& options) {
  if (options.init_logging) util::log::init_logging(cli.log);
  TRY_ASSIGN(config::Paths paths, config::resolve_paths(cli.config_dir, cli.data_dir));
  util::log::debug(kTarget, "resolved runner paths", {{"paths", paths_debug(paths)}});

  FlowContext ctx{paths, runtime};
  Router router(handlers, ctx);
  if (!cli.command) return bare_invocation(router, paths, options);
  return router.route_command(*cli.command);
}

}  // namespace korvel::cli
