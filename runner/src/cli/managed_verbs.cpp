/*
 * Carries out the five provisioning verbs and registers them in the handler table. Bootstrap
 * stores the cloud URL, token, workspace and machine id in config.toml; enroll needs that file and
 * either reuses a runner block or creates a runner in the cloud and then writes its block. Enroll
 * and rebind both set engine paths through apply_managed_engine_paths, and enroll activates the
 * runner afterwards. The configuration file is the only state the verbs share, and each one prints
 * its result only once its work has succeeded.
 */
#include "cli/managed_verbs.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>

#include "cli/cli_settings.h"
#include "cli/cloud_lookup.h"
#include "cli/cloud_url_check.h"
#include "cli/handler_support.h"
#include "cli/runner_block.h"
#include "cli/workspace_context.h"
#include "cloud/api_client.h"
#include "cloud/cloud_client.h"
#include "cloud/runner_create.h"
#include "config/config_file.h"
#include "config/mutate.h"
#include "config/validate.h"
#include "platform/hostname.h"
#include "platform/os_error.h"
#include "util/async/co_try.h"
#include "util/async/runtime.h"
#include "util/json/writer.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::cli {

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Limits the host part of a runner name only; the "desktop-" prefix and the project come on top.
// The text is plain ASCII by the time it is cut, so bytes and characters agree.
constexpr std::size_t kRunnerNameHostChars = 96;

// Either path is enough to mark a block. apply_managed_engine_paths sets both, so a block that has
// been through enroll is found again by a later rebind.
bool is_managed_block(const config::RunnerConfig& r) {
  return r.codex.codex_home.has_value() || r.codex.model_token_file.has_value();
}

// A block without a project matches nothing, not even an empty name.
bool same_project(const config::RunnerConfig& r, std::string_view project) {
  return r.project_slug && util::ascii_iequals(*r.project_slug, project);
}

// The next code point of `text` at `at` (advanced past it); U+FFFD for a
// broken sequence.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the
  // comparisons and shifts below.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The caller guarantees that `at` lies inside the text; the loops in this file test that before
  // each call.
  unsigned char b = byte(at);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte such as 0xA9 fits no pattern and gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || at + len > text.size()) {
    // Stepping over a single byte keeps the callers' loops moving and lets decoding resume at the
    // next byte.
    ++at;
    return 0xFFFD;
  }
  // The shift drops the length bits of the first byte. For "é" (C3 A9), 0xC3 & 0x1F is 3, and the
  // next byte adds 0x29: 3 * 64 + 41 = 233, which is U+00E9.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  at += len;
  return c;
}

// Reads until end of file, so it returns only after the writing side has closed the stream. Empty
// input is a success here; bootstrap turns it into an error.
Result<std::string> read_stdin_text() {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A read interrupted by a signal has not failed. This test has to precede the general one, or
    // a signal would abort the bootstrap.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(platform::last_os_error().context("reading machine token from stdin"));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked once on the complete text, because a multi-byte character may be split between two
  // reads of the buffer.
  if (!util::is_valid_utf8(text))
    return Err(
        Error("stream did not contain valid UTF-8").context("reading machine token from stdin"));
  return std::string(util::trim(text));
}

// HOSTNAME when it is not blank (unchanged), else the kernel's host name
// trimmed, else "desktop".
std::string managed_host_label() {
  if (const char* env = std::getenv("HOSTNAME")) {
    std::string_view v(env);
    // A value that is blank or not valid UTF-8 falls through to the kernel's name.
    if (util::is_valid_utf8(v) && !util::trim(v).empty()) return std::string(v);
  }
  if (auto kernel = platform::kernel_host_name()) {
    std::string lossy = util::decode_utf8_lossy(*kernel);
    std::string_view trimmed = util::trim(lossy);
    // `trimmed` points into `lossy`, which ends with this block, so the result is copied out.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "desktop";
}

void print_line(const std::string& json) { write_out(json + "\n"); }

// The URL and the token are checked before anything is stored, so bad input leaves the
// configuration as it was. The three stores follow in order, each with its own error context, and
// the JSON line appears only after the last one.
FlowResult bootstrap(managed::BootstrapArgs args, FlowContext& ctx) {
  TRY(validate_cloud_url(args.cloud_url));
  TRY_ASSIGN(std::string token, read_stdin_text());
  if (token.empty()) return Err(Error("no machine token on stdin"));
  const config::Paths& paths = ctx.paths;
  TRY(check_cli_cloud_binding(paths, args.cloud_url, token)
          .context("writing machine token to config.toml"));
  TRY(write_workspace_binding(paths, args.workspace)
          .context("writing workspace binding to config.toml"));
  // Under the lock like every other writer, so a concurrent change is not lost.
  auto saved = config::mutate_config(paths, [&](config::Config& c) -> Status {
    c.daemon.dev_machine_id = args.dev_machine_id;
    return {};
  });
  if (!saved.ok())
    return Err(std::move(saved).error().context("writing enrolled dev-machine identity"));
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("config");
  w.string(util::path_to_utf8(config::config_toml_path(paths)));
  w.end_object();
  print_line(out);
  return 0;
}

// `first_runner` also tells the two outcomes apart: no value means an existing runner was reused,
// so "reused" is true and the "first_runner" key is left out. A value of false still means a new
// runner, just not the first.
std::string enroll_line(const config::RunnerConfig& runner, std::optional<bool> first_runner) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("reused");
  w.boolean(!first_runner.has_value());
  w.key("runner_id");
  w.string(runner.runner_id.to_string());
  w.key("name");
  w.string(runner.name);
  if (first_runner) {
    w.key("first_runner");
    w.boolean(*first_runner);
  }
  w.end_object();
  return out;
}

// The identifier the cloud knows `project` by; none when it knows no such
// project (the creation then reports that).
awaitable<Result<std::optional<std::string>>> cloud_project_identifier(const config::Config& config,
                                                                       std::string workspace,
                                                                       std::string project) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The token is read without a check, so the caller must have made sure that the [cli] section
  // and its token exist; enroll does that first.
  cloud::ApiContext context{strip_trailing_slashes(config.daemon.cloud_url), std::move(workspace),
                            *config.cli->token};
  CO_TRY(validate_cloud_url(context.cloud_url));
  CO_TRY_ASSIGN(cloud::ApiClient api, cloud::build_api_http_client(std::move(context), ex));
  auto row = co_await resolve_project(api, std::move(project));
  if (row.ok()) co_return std::optional<std::string>(row->identifier);
  // Only "not found" becomes an empty answer. Other failures stop the enroll, since going on to
  // create could give a project that already has a runner a second one.
  if (row.error().kind == cloud::ApiErrorKind::NotFound) co_return std::optional<std::string>();
  co_return Err(Error(row.error().message).context("looking up the project in the cloud"));
}

// Arguments and paths are taken by value, so the coroutine owns them across its suspensions.
awaitable<Result<std::string>> enroll(managed::EnrollArgs args, config::Paths paths) {
  auto loaded = config::load_config(paths);
  if (!loaded.ok())
    co_return Err(
        std::move(loaded).error().context("loading config.toml — run `__managed bootstrap` first"));
  config::Config config = std::move(*loaded);
  if (!config.cli || !config.cli->token)
    co_return Err(Error("no [cli].token — run `__managed bootstrap` first"));
  const std::string token = *config.cli->token;

  // This points into `config`, so `config` has to stay unchanged for as long as the pointer is
  // used.
  const config::RunnerConfig* existing = find_managed_runner(config, args.project);
  // With no blocks at all there is nothing to reuse, and the request to the cloud is spared.
  if (!existing && !config.runner.empty()) {
    // The blocks hold the project's identifier; a project given another way
    // (its id) is looked up, so that asking again never makes a second runner.
    CO_TRY_ASSIGN(std::optional<std::string> identifier,
                  co_await cloud_project_identifier(config, args.workspace, args.project));
    if (identifier) existing = find_managed_runner(config, *identifier);
  }
  if (existing) {
    config::RunnerConfig runner = *existing;
    // The paths are selected by the project stored in the block, because args.project may be an id
    // that no block holds. They are written before the activation, so the runner is activated with
    // its engine paths already in the file.
    CO_TRY(apply_managed_engine_paths(paths, args.engine_paths,
                                      runner.project_slug.value_or(args.project)));
    CO_TRY(co_await activate_managed_runner(paths, runner.name));
    co_return enroll_line(runner, std::nullopt);
  }

  // The label goes to the cloud as it is; only the generated name uses the sanitized form. A name
  // given explicitly is used unchanged.
  std::string host = args.host_label ? *args.host_label : managed_host_label();
  std::string name = args.name
                         ? *args.name
                         : fmt::format("desktop-{}-{}", sanitize_runner_name(host), args.project);
  // The creation request carries this id, so it is settled first, and a failure here leaves no
  // runner in the cloud.
  auto dev_machine = persist_dev_machine_id(paths);
  if (!dev_machine.ok())
    co_return Err(std::move(dev_machine).error().context("ensuring local dev-machine identity"));
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = cloud::new_cloud_client(ex, config.daemon.cloud_url, 60s);
  if (!client.ok())
    co_return Err(std::move(client).error().context("building HTTP transport for cloud"));
  cloud::CreateRunnerInput input;
  input.dev_machine_id = *dev_machine;
  input.project = args.project;
  input.host_label = host;
  input.workspace_slug = args.workspace;
  input.name = name;
  auto created = co_await cloud::create_runner_in_cloud(*client, token, std::move(input));
  if (!created)
    co_return Err(created.error().to_error().context("registering the managed runner with Korvel"));
  // The block is built from the cloud's reply, so it can be written only after the creation has
  // succeeded.
  NewRunner block;
  block.reply = std::move(created).value();
  block.cloud_url = config.daemon.cloud_url;
  block.working_dir = args.working_dir;
  block.binding = binding::None{};
  auto added = co_await add_runner_block(paths, std::move(block));
  if (!added.ok())
    co_return Err(std::move(added).error().context("writing the managed runner to config.toml"));
  // The block carries the project as the cloud stored it, which may differ
  // from how it was asked for (an id, other letter case): select it by that.
  CO_TRY(apply_managed_engine_paths(paths, args.engine_paths,
                                    added->runner.project_slug.value_or(args.project)));
  CO_TRY(co_await activate_managed_runner(paths, added->runner.name));
  co_return enroll_line(added->runner, added->first_runner);
}

// A first load without a change decides whether there is anything to remove, which lets a call
// that matches nothing leave the file untouched.
FlowResult remove_verb(managed::RemoveArgs args, FlowContext& ctx) {
  std::size_t removed = 0;
  // The count is taken under the lock; nothing is rewritten when it is 0.
  auto loaded = config::load_config(ctx.paths);
  if (!loaded.ok()) return Err(std::move(loaded).error().context("loading config.toml"));
  for (const auto& r : loaded->runner) removed += same_project(r, args.project) ? 1 : 0;
  if (removed > 0) {
    auto saved = config::mutate_config(ctx.paths, [&](config::Config& c) -> Status {
      // Replaces the earlier tally with the number erased from the configuration handed to this
      // callback, which may have changed since the first load.
      removed = std::erase_if(
          c.runner, [&](const config::RunnerConfig& r) { return same_project(r, args.project); });
      return {};
    });
    if (!saved.ok()) return Err(std::move(saved).error().context("rewriting config.toml"));
  }
  // The doubled braces are the format library's escape for literal ones.
  print_line(fmt::format("{{\"ok\":true,\"removed\":{}}}", removed));
  return 0;
}

FlowResult model_token(managed::ModelTokenArgs args, FlowContext&) {
  TRY_ASSIGN(std::string credential, read_model_token(args.file));
  write_out(credential + "\n");
  return 0;
}

FlowResult rebind(managed::EnginePathsArgs args, FlowContext& ctx) {
  // Without a project, only blocks already marked as managed are rewritten, and finding none is a
  // success.
  TRY(apply_managed_engine_paths(ctx.paths, args, std::nullopt));
  return 0;
}

}  // namespace

std::string sanitize_runner_name(std::string_view label) {
  std::string mapped;
  std::size_t at = 0;
  while (at < label.size()) {
    char32_t c = next_code_point(label, at);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || c == '.';
    // The cast loses nothing, since a kept code point is always ASCII.
    mapped += keep ? static_cast<char>(c) : '-';
  }
  std::size_t first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "host";
  std::size_t last = mapped.find_last_not_of('-');
  // For "--a.b_c--" the first kept character is at 2 and the last at 6, so 6 - 2 + 1 = 5
  // characters remain.
  return mapped.substr(first, last - first + 1).substr(0, kRunnerNameHostChars);
}

// The result is null when no block matches. Otherwise it points into config.runner and is invalid
// once that vector changes or goes away.
const config::RunnerConfig* find_managed_runner(const config::Config& config,
                                                std::string_view project) {
  for (const auto& r : config.runner)
    if (same_project(r, project)) return &r;
  return nullptr;
}

Status apply_managed_engine_paths(const config::Paths& paths,
                                  const managed::EnginePathsArgs& engine,
                                  const std::optional<std::string>& project) {
  auto saved = config::mutate_config(paths, [&](config::Config& c) -> Status {
    // A named project without a block is an error, reported before any block is touched.
    if (project && !find_managed_runner(c, *project))
      return Err(Error::format("enrolled runner for {} not found in config", *project));
    for (auto& r : c.runner) {
      // A block that has neither marker path yet can be reached only through its project. The
      // second condition moves the other managed blocks to the same engine at the same time.
      bool selected = (project && same_project(r, *project)) || is_managed_block(r);
      if (!selected) continue;
      r.codex.binary = util::decode_utf8_lossy(util::path_to_utf8(engine.engine));
      r.codex.codex_home = engine.codex_home;
      r.codex.path_prepend = engine.path_prepend;
      r.codex.model_token_file = engine.model_token_file;
    }
    // The whole configuration is validated after the edits, so an invalid block elsewhere also
    // makes the call fail.
    if (auto invalid = config::validate_config(c))
      return Err(Error::format("managed config failed validation: {}", invalid->display()));
    return {};
  });
  if (!saved.ok()) return Err(std::move(saved).error());
  return {};
}

// A file that cannot be read or is not UTF-8 gives the "unavailable" error, while readable text
// with bad content gives "empty or malformed".
Result<std::string> read_model_token(const std::filesystem::path& file) {
  constexpr std::string_view kUnavailable =
      "managed model credential unavailable; reconnect Korvel Desktop";
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err(platform::last_os_error().context(std::string(kUnavailable)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(platform::last_os_error().context(std::string(kUnavailable)));
  // Checked before the loop below, whose decoder does not test the continuation bytes itself.
  if (!util::is_valid_utf8(text))
    return Err(Error("stream did not contain valid UTF-8").context(std::string(kUnavailable)));
  std::string_view credential = util::trim(text);
  bool malformed = credential.empty();
  // The trim has removed outer white space, so what is found here lies inside: "tok 123" is
  // refused. The loop ends at the first such character.
  for (std::size_t at = 0; at < credential.size() && !malformed;) {
    char32_t c = next_code_point(credential, at);
    malformed = util::is_white_space(c) || util::is_control(c);
  }
  if (malformed) return Err(Error("managed model credential is empty or malformed"));
  return std::string(credential);
}

void install_managed_handlers(HandlerTable& table) {
  table.set<managed::BootstrapArgs>(bootstrap);
  // Enroll is a coroutine while the table takes plain functions, so this wrapper runs it to its
  // end on the runtime and prints the line only if it succeeded.
  table.set<managed::EnrollArgs>([](managed::EnrollArgs args, FlowContext& ctx) -> FlowResult {
    TRY_ASSIGN(std::string line, ctx.runtime.block_on(enroll(std::move(args), ctx.paths)));
    print_line(line);
    return 0;
  });
  table.set<managed::RemoveArgs>(remove_verb);
  table.set<managed::ModelTokenArgs>(model_token);
  table.set<managed::EnginePathsArgs>(rebind);
}

}  // namespace korvel::cli
