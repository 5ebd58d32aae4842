/*
 * Reads, merges and writes the front matter file that ties a local directory to cloud projects. A
 * write parses the present file into a `ContextModel`, puts one project into it and renders the
 * whole file anew, so what the model does not hold is not carried over. Reader and writer form a
 * pair: values go out as JSON-style quoted strings and are decoded as JSON on the way in. The same
 * writer serves `context init`, the hook for other commands and the daemon's refresh before a run.
 */
#include "cli/context_file.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cli/cloud_lookup.h"
#include "cli/handler_support.h"
#include "cli/rest_frame.h"
#include "cli/small_group_args.h"
#include "cli/workspace_context.h"
#include "cloud/api_context.h"
#include "config/file_read.h"
#include "platform/atomic_file.h"
#include "run/context_refresh.h"
#include "util/json/writer.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::cli {
namespace context_flow {

namespace fs = std::filesystem;

// A value after its key's colon: a double-quoted scalar decoded as a JSON
// string when it is one exactly; the text between the quotes when it is not;
// anything else as it stands.
std::string scalar_value(std::string_view raw) {
  std::string_view v = util::trim(raw);
  // The size test matters for a value that is a single quote mark: it is both front and back, and
  // `size() - 2` below would wrap around.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  try {
    // `"a\tb"` decodes to a text with a real tab. `"a" "b"` also starts and ends with a quote but
    // is not one JSON string, so the parser throws and the last line returns `a" "b`.
    auto decoded = nlohmann::json::parse(v);
    if (decoded.is_string()) return decoded.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::string(v.substr(1, v.size() - 2));
}

// `key` includes its colon, so `name:` cannot match a longer key such as `name_x:`. `out` is left
// untouched when the key does not match.
bool take(std::string_view line, std::string_view key, std::string& out) {
  if (!line.starts_with(key)) return false;
  out = scalar_value(line.substr(key.size()));
  return true;
}

}  // namespace context_flow

// Splits the text into lines, then walks them up to the closing "---". This is a reader for the
// flat layout `render_context_file` writes, not a YAML parser: it goes by the order of the lines
// and ignores their indentation.
ContextModel parse_context_file(std::string_view text) {
  using context_flow::take;
  ContextModel model;
  std::vector<std::string_view> lines;
  // The lines are views into `text`, so nothing is copied. A final newline adds no empty line, and
  // a last line without one is still taken.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    // Files saved with Windows line ends would otherwise fail the comparison with "---".
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.empty() || lines[0] != "---") return model;
  // The project being read. It is moved into the model when the next `- id:` begins or the lines
  // run out, hence the second push after the loop.
  std::optional<cloud::ProjectRow> open;
  // The fence is compared before trimming, so an indented "---" does not end the front matter.
  // Without a closing fence the rest of the text is read.
  for (std::size_t i = 1; i < lines.size() && lines[i] != "---"; ++i) {
    std::string_view line = util::trim_start(lines[i]);
    std::string value;
    if (take(line, "workspace_slug:", model.workspace_slug)) continue;
    if (take(line, "default_project_id:", model.default_project_id)) continue;
    if (take(line, "- id:", value)) {
      if (open) model.projects.push_back(std::move(*open));
      open = cloud::ProjectRow{};
      open->id = value;
      continue;
    }
    // Project keys before the first `- id:` belong to no project and are skipped; `open` must hold
    // a value before the lines below use it.
    if (!open) continue;
    if (take(line, "identifier:", open->identifier)) continue;
    if (take(line, "name:", open->name)) continue;
    if (take(line, "description:", open->description)) continue;
    // Only "true", in any letter case, sets the flag; "yes" leaves it false.
    if (take(line, "is_default:", value)) open->is_default = util::ascii_lower(value) == "true";
  }
  if (open) model.projects.push_back(std::move(*open));
  return model;
}

std::string yaml_scalar(std::string_view text) {
  std::string escaped;
  json::append_escaped(escaped, text);
  // The JSON escaping leaves DEL (0x7F) and the C1 controls (U+0080-U+009F,
  // C2 80-C2 9F in UTF-8) raw; YAML readers treat them as non-printable.
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // Plain `char` may be signed, and then bytes from 0x80 up would be negative and never equal
    // 0xC2.
    auto c = static_cast<unsigned char>(escaped[i]);
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < escaped.size() &&
               static_cast<unsigned char>(escaped[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(escaped[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(escaped[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The keys and their prefixes have to stay in step with `parse_context_file`. The text below the
// closing fence is fixed, so notes added there by hand are replaced at the next write.
std::string render_context_file(const ContextModel& model) {
  std::string out = "---\n";
  out += "workspace_slug: " + yaml_scalar(model.workspace_slug) + "\n";
  out += "default_project_id: " + yaml_scalar(model.default_project_id) + "\n";
  out += "projects:\n";
  for (const auto& p : model.projects) {
    out += "  - id: " + yaml_scalar(p.id) + "\n";
    out += "    identifier: " + yaml_scalar(p.identifier) + "\n";
    out += "    name: " + yaml_scalar(p.name) + "\n";
    out += "    description: " + yaml_scalar(p.description) + "\n";
    out += std::string("    is_default: ") + (p.is_default ? "true" : "false") + "\n";
  }
  out +=
      "---\n\n# Korvel Workspace Context\n\nThis workspace is linked to the Korvel projects "
      "above.\n";
  return out;
}

cloud::ApiResult<std::filesystem::path> write_context_file(
    const std::filesystem::path& workspace_dir, const std::string& workspace_slug,
    const cloud::ProjectRow& project) {
  namespace fs = std::filesystem;
  fs::path dir = workspace_dir / ".korvel";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return api_failure(fmt::format("creating {}: {}", util::path_to_utf8(dir), ec.message()),
                       cloud::ApiErrorKind::RequestFailed);
  fs::path file = dir / "context.md";
  auto existing = config::detail::read_utf8_file(file);
  // When there is no file to read, as on the first write, the merge starts from the empty model.
  ContextModel model = existing.ok() ? parse_context_file(*existing) : ContextModel{};
  model.workspace_slug = workspace_slug;
  // The project written last becomes the default, whichever one was named before. This is separate
  // from the `is_default` flag, which is copied from the project itself.
  model.default_project_id = project.id;
  bool replaced = false;
  // Projects are matched by id. A match is overwritten in place, which keeps the file order and
  // avoids a second entry; a new id goes to the end.
  for (auto& p : model.projects) {
    if (p.id == project.id) {
      p = project;
      replaced = true;
      break;
    }
  }
  if (!replaced) model.projects.push_back(project);
  // Atomic: an agent reading the file while a run starts never sees half of it.
  Status written =
      platform::write_atomic(file, render_context_file(model), platform::Access::others_read);
  if (!written.ok())
    return api_failure(
        fmt::format("writing {}: {}", util::path_to_utf8(file), written.error().message()),
        cloud::ApiErrorKind::RequestFailed);
  return file;
}

namespace context_flow {

// The daemon's refresh: the settings of the configuration it runs with (never
// the environment, which is not the user's shell there).
boost::asio::awaitable<Status> refresh_for_run(std::filesystem::path workspace,
                                               std::string project_slug,
                                               std::optional<std::string> workspace_slug,
                                               config::Config config) {
  cloud::ApiContext context;
  context.cloud_url = strip_trailing_slashes(util::trim(config.daemon.cloud_url));
  // The first source that applies wins: the run's own slug, then the CLI section, then the first
  // runner in the config.
  if (workspace_slug && !workspace_slug->empty()) {
    context.workspace_slug = *workspace_slug;
  } else if (config.cli && config.cli->workspace_slug) {
    context.workspace_slug = *config.cli->workspace_slug;
  } else if (!config.runner.empty() && config.runner.front().workspace_slug) {
    context.workspace_slug = *config.runner.front().workspace_slug;
  }
  if (config.cli && config.cli->token) context.token = *config.cli->token;
  // Checked before a client is built, so a daemon without a CLI sign-in gets one clear message
  // instead of a failed request.
  if (context.cloud_url.empty() || context.workspace_slug.empty() || context.token.empty())
    co_return Err(Error("no cloud URL, workspace slug or CLI token in config.toml"));
  auto ex = co_await boost::asio::this_coro::executor;
  auto api = cloud::build_api_http_client(std::move(context), ex);
  if (!api.ok()) co_return Err(std::move(api).error());
  auto project = co_await resolve_project(*api, std::move(project_slug));
  if (!project) co_return Err(Error(project.error().message));
  // `context` has been moved into the client, so the slug is read back from there.
  auto written = write_context_file(workspace, api->workspace_slug, *project);
  if (!written) co_return Err(Error(written.error().message));
  co_return Status();
}

boost::asio::awaitable<cloud::ApiResult<std::string>> context_init(const cloud::ApiClient& api,
                                                                   InitArgs args) {
  // A blank project is refused before the directory is looked at or the cloud is asked.
  if (util::trim(args.project).empty())
    co_return api_failure("--project must not be empty", cloud::ApiErrorKind::InvalidRequest);
  fs::path dir;
  if (args.workspace) {
    dir = *args.workspace;
  } else {
    std::error_code ec;
    dir = fs::current_path(ec);
    if (ec)
      co_return api_failure(fmt::format("resolving current directory: {}", ec.message()),
                            cloud::ApiErrorKind::RequestFailed);
  }
  KORVEL_API_CO_TRY(project, co_await resolve_project(api, args.project));
  // What is written is the row the cloud returned, not the text the user typed.
  KORVEL_API_CO_TRY(file, write_context_file(dir, api.workspace_slug, project));
  // The object type sorts its keys, so the output order does not depend on the order here.
  nlohmann::json out{{"path", util::path_to_utf8(file)},
                     {"project",
                      {{"description", project.description},
                       {"id", project.id},
                       {"identifier", project.identifier},
                       {"is_default", project.is_default},
                       {"name", project.name}}}};
  co_return compact_json(out);
}

}  // namespace context_flow

// Connects this code to its three callers: the `context init` command, the commands that write the
// file through the hook of workspace_context.h, and the daemon's refresh.
void install_context_handlers(HandlerTable& table) {
  table.set<InitArgs>([](InitArgs args, FlowContext& ctx) -> FlowResult {
    return run_rest_command(
        ctx, [&](const cloud::ApiClient& api) { return context_flow::context_init(api, args); });
  });
  set_context_file_writer([](const std::filesystem::path& dir, const std::string& slug,
                             const cloud::ProjectRow& project) -> Status {
    // The hook reports only success or failure, so the file's path is dropped and the error is
    // reduced to its message.
    auto written = write_context_file(dir, slug, project);
    if (!written) return Err(Error(written.error().message));
    return {};
  });
  korvel::run::set_context_file_refresher(context_flow::refresh_for_run);
}

}  // namespace korvel::cli
