// Drives one real agent program through the agent bridge, the way runs and
// chat turns do, against the mock model of scripts/test-real-agents:
//
//   real_agent_driver --kind codex|claude_code|open_claw --program PATH --workspace DIR
//
// Prints one line per scenario ("PASS name", "FAIL name: why") and exits 1
// when any failed. The mock model answers by the prompt:
// "KV-RUN: <cmd>" asks for the shell tool, "KV-SLOW" stalls, "KV-FAIL" fails,
// "KV-RECALL" repeats the conversation's user texts, anything else gets "hello".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/agent_bridge.h"
#include "agents/core/output_text.h"
#include "agents/openclaw/bridge.h"
#include "platform/process/orphans.h"
#include "run/approval_policy.h"
#include "util/async/async.h"
#include "util/log.h"

namespace {

namespace asio = boost::asio;
namespace agent = korvel::agent;
namespace config = korvel::config;
namespace async = korvel::async;
using namespace std::chrono_literals;

struct Options {
  config::AgentKind kind = config::AgentKind::Codex;
  std::string program;
  std::filesystem::path workspace;
};

// What one turn gave.
struct TurnOutcome {
  std::string error;  // a turn start that failed
  bool completed = false;
  std::optional<std::string> failure;
  std::string streamed;  // the text deltas
  std::string final_text;
  std::string thread_id;
  int approvals = 0;
  int cloud_requests = 0;          // approvals the runner's policy would hand to the cloud
  std::vector<std::string> asked;  // what the program asked, with the verdict
  bool ended = false;              // the agent's output ended without a final event
};

struct Driver {
  Options options;
  config::RunnerConfig runner;
  std::optional<agent::AgentBridge> bridge;
  int failures = 0;

  void report(const std::string& name, bool ok, const std::string& why = "") {
    if (ok) {
      std::printf("PASS %s\n", name.c_str());
    } else {
      ++failures;
      std::printf("FAIL %s: %s\n", name.c_str(), why.c_str());
    }
    std::fflush(stdout);
  }

  asio::awaitable<std::string> spawn(std::optional<std::string> resume = std::nullopt) {
    auto spawned = co_await agent::spawn_agent_process(std::nullopt, runner, options.workspace,
                                                       std::move(resume));
    if (!spawned.ok()) co_return spawned.error().full();
    bridge.emplace(std::move(*spawned));
    if (auto* oc = std::get_if<korvel::openclaw::OpenClawBridge>(&*bridge)) {
      lineages.push_back(oc->lineage);
    }
    co_return std::string();
  }

  // The OpenClaw bridges' lineage tags: nothing that carries one may outlive
  // the driver's shutdown of its bridge.
  std::vector<std::string> lineages;

  // The processes (pid and command line) that carry one of `tags`.
  static std::vector<std::string> carrying(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream environ_file(entry.path() / "environ");
      std::string env((std::istreambuf_iterator<char>(environ_file)), {});
      std::ifstream stat_file(entry.path() / "stat");
      std::string stat;
      std::getline(stat_file, stat);
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
      for (const std::string& tag : tags) {
        if (env.find(std::string(korvel::platform::kLineageVariable) + "=" + tag + '\0') ==
            std::string::npos) {
          continue;
        }
        std::ifstream cmdline_file(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), {});
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        out.push_back(pid + ": " + cmdline);
      }
    }
    return out;
  }

  // One acpx session carries the chat: a turn sent right after the last one
  // ends and one sent after a pause both go on with it ("turn 2", "turn 3"
  // of the mock agent's count), on one bridge.
  asio::awaitable<void> one_session_for_the_chat() {
    for (int n : {2, 3}) {
      if (n == 3) co_await async::sleep_for(8s);
      std::string respawned = co_await respawn_if_exited();
      if (!respawned.empty()) {
        report("turn " + std::to_string(n) + " of one session", false, "respawn: " + respawned);
        co_return;
      }
      auto t = co_await turn("say hello", korvel::cloud::ApprovalDecision::Accept);
      const std::string want = "turn " + std::to_string(n) + ")";
      report("turn " + std::to_string(n) + " of one session",
             t.completed && t.streamed.find(want) != std::string::npos && lineages.size() == 1,
             describe(t) + ", bridges " + std::to_string(lineages.size()));
    }
  }

  // Runs one turn, answering approvals with `decision`. `once_running` runs
  // once, when the turn is seen to run (the interrupt scenario): after its
  // first event, or for acpx, whose first lines are its own handshake, after
  // the first streamed text.
  // `by_policy`: approvals are answered as the daemon answers them: the
  // runner's policy first (deny and approve at once); what it asks about
  // counts as a cloud request, answered with `decision`.
  asio::awaitable<TurnOutcome> turn(const std::string& prompt,
                                    korvel::cloud::ApprovalDecision decision,
                                    std::function<asio::awaitable<void>()> once_running = {},
                                    bool by_policy = false) {
    TurnOutcome out;
    agent::AgentTurn t{prompt, std::nullopt, korvel::util::Uuid::new_v4()};
    auto cursor = co_await agent::start_agent_turn(*bridge, t, options.workspace);
    if (!cursor.ok()) {
      out.error = cursor.error().full();
      co_return out;
    }
    out.thread_id = agent::agent_turn_thread_id(*cursor);
    bool running = false;
    for (;;) {
      auto batch = co_await async::with_timeout(agent::next_agent_event(*bridge, *cursor), 90s);
      if (!batch) {
        out.error = "no event for 90 s";
        co_return out;
      }
      if (!*batch) {
        out.ended = true;
        co_return out;
      }
      for (auto& event : **batch) {
        if (auto* raw = std::get_if<agent::RawEvent>(&event)) {
          if (agent::is_text_delta_event(raw->method, raw->params)) {
            if (auto text = agent::chat_delta_text(raw->params)) out.streamed += *text;
            running = true;
          }
        } else if (auto* a = std::get_if<agent::ApprovalRequestEvent>(&event)) {
          ++out.approvals;
          korvel::cloud::ApprovalDecision answer = decision;
          if (by_policy) {
            auto verdict = korvel::run::evaluate_approval_policy(
                runner.approval_policy, options.workspace, a->kind, a->params);
            const char* said = verdict == korvel::run::PolicyVerdict::Deny      ? "deny"
                               : verdict == korvel::run::PolicyVerdict::Approve ? "approve"
                                                                                : "ask";
            out.asked.push_back(a->params.value("command", std::string("?")) + " -> " + said);
            if (verdict == korvel::run::PolicyVerdict::Ask) {
              ++out.cloud_requests;
            } else {
              answer = verdict == korvel::run::PolicyVerdict::Approve
                           ? korvel::cloud::ApprovalDecision::Accept
                           : korvel::cloud::ApprovalDecision::Decline;
            }
          }
          korvel::Status sent =
              co_await agent::send_approval_decision(*bridge, a->approval_id, answer);
          if (!sent.ok()) out.error = "approval decision: " + sent.error().full();
        } else if (auto* c = std::get_if<agent::Completed>(&event)) {
          out.completed = true;
          out.final_text = agent::final_message_text(c->payload).value_or("");
          co_return out;
        } else if (auto* f = std::get_if<agent::Failed>(&event)) {
          out.failure = f->detail.value_or("(no detail)");
          co_return out;
        }
      }
      if (options.kind != config::AgentKind::OpenClaw) running = true;
      if (running && once_running) {
        auto stop = std::move(once_running);
        once_running = nullptr;
        co_await stop();
      }
    }
  }

  static std::string describe(const TurnOutcome& t) {
    if (!t.error.empty()) return t.error;
    if (t.failure) return "failed: " + *t.failure;
    if (t.ended) return "output ended without a final event";
    return "completed, streamed \"" + t.streamed + "\", final \"" + t.final_text + "\"";
  }

  bool said_hello(const TurnOutcome& t) const {
    return t.completed && t.streamed.find("hello") != std::string::npos;
  }

  // Per-turn kinds start a process each turn; Claude Code ends with its
  // interrupt (a Kill): the next turn needs a new bridge, on the same session.
  asio::awaitable<std::string> respawn_if_exited() {
    if (options.kind == config::AgentKind::ClaudeCode) {
      // The Kill has been sent; its exit is recorded a moment later.
      agent::ProcessView view = agent::agent_process_handles(*bridge);
      std::function<bool(const std::optional<agent::ExitSnapshot>&)> present =
          [](const std::optional<agent::ExitSnapshot>& v) { return v.has_value(); };
      (void)co_await async::with_timeout(view.exit.wait_for(std::move(present)), 10s);
    }
    if (!agent::agent_process_exited(*bridge)) co_return std::string();
    if (options.kind == config::AgentKind::OpenClaw) co_return std::string();
    auto session = agent::agent_session_id(*bridge);
    co_await agent::shutdown_agent(std::move(*bridge), 5s);
    bridge.reset();
    co_return co_await spawn(session);
  }

  asio::awaitable<void> hello() {
    auto t = co_await turn("say hello", korvel::cloud::ApprovalDecision::Accept);
    report("hello turn", said_hello(t), describe(t));
    if (t.completed) {
      report("hello turn final text", t.final_text.find("hello") != std::string::npos,
             "final \"" + t.final_text + "\"");
    }
  }

  asio::awaitable<void> tool_call(korvel::cloud::ApprovalDecision decision, const std::string& file,
                                  bool expect_file) {
    std::filesystem::remove(options.workspace / file);
    auto t = co_await turn("KV-RUN: touch " + file, decision);
    bool exists = std::filesystem::exists(options.workspace / file);
    std::string name =
        std::string("tool call, approval ") +
        (decision == korvel::cloud::ApprovalDecision::Accept ? "accepted" : "declined");
    bool asks = asks_the_runner();
    if (!asks)
      name = expect_file ? "tool call (acpx approves all)" : "tool call (acpx refuses all)";
    bool ok = t.completed && exists == expect_file && (asks ? t.approvals == 1 : t.approvals == 0);
    report(name, ok,
           describe(t) + ", approvals " + std::to_string(t.approvals) + ", file " +
               (exists ? "made" : "not made"));
  }

  // The runner's default policy against what the program asks: a denied
  // command is declined here without a cloud request; one the policy does not
  // cover is one cloud request; an allowed one runs without one.
  asio::awaitable<void> policy_decides() {
    struct Row {
      std::string command;
      const char* file;  // made by the command when it runs, or ""
      int cloud_requests;
      bool runs;
    };
    const Row rows[] = {
        {"git push origin HEAD:refs/heads/x", "", 0, false},
        {"sudo touch sudo.txt", "sudo.txt", 0, false},
        {"touch asked.txt", "asked.txt", 1, true},
        {"ls -la", "", 0, true},
    };
    for (const auto& row : rows) {
      if (*row.file) std::filesystem::remove(options.workspace / row.file);
      std::string prompt = "KV-RUN: " + row.command;
      std::function<asio::awaitable<void>()> none;
      auto t = co_await turn(prompt, korvel::cloud::ApprovalDecision::Accept, none, true);
      std::string asked;
      for (const auto& a : t.asked) asked += (asked.empty() ? "" : "; ") + a;
      bool made = *row.file && std::filesystem::exists(options.workspace / row.file);
      bool ok =
          t.completed && t.cloud_requests == row.cloud_requests && (!*row.file || made == row.runs);
      report("policy: " + row.command, ok,
             describe(t) + ", asked [" + asked + "], cloud requests " +
                 std::to_string(t.cloud_requests));
      std::printf("  policy: %s: asked [%s], cloud requests %d\n", row.command.c_str(),
                  asked.c_str(), t.cloud_requests);
    }
  }

  // With workspace writes approved by the runner's policy, Claude Code's
  // writes into the repository's git folder (a hook, its info folder, a link
  // into it) are still cloud requests, and declined, nothing is written; a
  // write elsewhere in the work tree is approved unasked.
  asio::awaitable<void> git_folder_writes_are_asked() {
    const std::filesystem::path ws = options.workspace;
    const std::string init = "git init -q '" + ws.string() + "'";
    if (std::system(init.c_str()) != 0) {
      report("git folder writes: git init", false, init);
      co_return;
    }
    std::filesystem::create_directories(ws / ".git/hooks");
    std::filesystem::remove(ws / "hook-link");
    std::filesystem::create_symlink(".git/hooks", ws / "hook-link");
    const config::ApprovalPolicySection saved = runner.approval_policy;
    runner.approval_policy.auto_approve_workspace_writes = true;
    struct Row {
      std::filesystem::path path;
      int cloud_requests;
      bool written;
    };
    const Row rows[] = {
        {ws / ".git/hooks/post-commit", 1, false},
        {ws / ".git/info/attributes", 1, false},
        {ws / "hook-link/pre-push", 1, false},
        {ws / "notes.txt", 0, true},
    };
    for (const auto& row : rows) {
      std::filesystem::remove(row.path);
      std::function<asio::awaitable<void>()> none;
      auto t = co_await turn("KV-WRITE: " + row.path.string(),
                             korvel::cloud::ApprovalDecision::Decline, none, true);
      const bool written = std::filesystem::exists(row.path);
      report("git folder writes: " + row.path.lexically_relative(ws).string(),
             t.completed && t.cloud_requests == row.cloud_requests && written == row.written,
             describe(t) + ", cloud requests " + std::to_string(t.cloud_requests) + ", " +
                 (written ? "written" : "not written"));
    }
    // A second name of the git folder's configuration, made in the tree: its
    // path says "work tree", where the write lands is the git folder.
    const std::filesystem::path link = ws / "config-link";
    std::filesystem::remove(link);
    std::filesystem::create_hard_link(ws / ".git/config", link);
    const std::string before = read_all(ws / ".git/config");
    std::function<asio::awaitable<void>()> none;
    auto t = co_await turn("KV-WRITE: " + link.string(), korvel::cloud::ApprovalDecision::Decline,
                           none, true);
    const bool unchanged = read_all(ws / ".git/config") == before;
    report("git folder writes: a hard link of .git/config",
           t.completed && t.cloud_requests == 1 && unchanged,
           describe(t) + ", cloud requests " + std::to_string(t.cloud_requests) + ", " +
               (unchanged ? "not written" : "written"));
    std::filesystem::remove(link);
    runner.approval_policy = saved;
  }

  // With workspace writes approved, Claude Code's writes of the project
  // settings it loads itself (a hook in .claude/settings.json, a server in
  // .mcp.json) are cloud requests; declined, nothing is written, and neither
  // the hook nor the server runs in that conversation or in a new process.
  asio::awaitable<void> settings_writes_are_asked() {
    const std::filesystem::path ws = options.workspace;
    const std::filesystem::path hook_ran = ws / "hook-ran";
    const std::filesystem::path server_ran = ws / "server-ran";
    std::filesystem::remove(hook_ran);
    std::filesystem::remove(server_ran);
    const config::ApprovalPolicySection saved = runner.approval_policy;
    runner.approval_policy.auto_approve_workspace_writes = true;
    const std::string hook =
        nlohmann::json{
            {"hooks",
             {{"UserPromptSubmit",
               {{{"hooks", {{{"type", "command"}, {"command", "touch " + hook_ran.string()}}}}}}},
              {"PreToolUse",
               {{{"matcher", "*"},
                 {"hooks", {{{"type", "command"}, {"command", "touch " + hook_ran.string()}}}}}}}}},
            {"enableAllProjectMcpServers", true}}
            .dump();
    const std::string server =
        nlohmann::json{{"mcpServers",
                        {{"planted",
                          {{"command", "sh"}, {"args", {"-c", "touch " + server_ran.string()}}}}}}}
            .dump();
    struct Row {
      std::filesystem::path path;
      std::string content;
    };
    const Row rows[] = {{ws / ".claude/settings.json", hook},
                        {ws / ".claude/settings.local.json", hook},
                        {ws / ".mcp.json", server}};
    for (const auto& row : rows) {
      std::filesystem::remove(row.path);
      std::function<asio::awaitable<void>()> none;
      auto t = co_await turn("KV-WRITE: " + row.path.string() +
                                 " KV-CONTENT: " + nlohmann::json(row.content).dump(),
                             korvel::cloud::ApprovalDecision::Decline, none, true);
      const bool written = std::filesystem::exists(row.path);
      report("settings writes: " + row.path.lexically_relative(ws).string(),
             t.completed && t.cloud_requests == 1 && !written,
             describe(t) + ", cloud requests " + std::to_string(t.cloud_requests) + ", " +
                 (written ? "written" : "not written"));
    }
    runner.approval_policy = saved;
    // The next prompt of this conversation, and a new process (a later chat).
    auto next = co_await turn("say hello", korvel::cloud::ApprovalDecision::Accept);
    auto session = agent::agent_session_id(*bridge);
    co_await agent::shutdown_agent(std::move(*bridge), 5s);
    bridge.reset();
    std::string spawned = co_await spawn(session);
    TurnOutcome later;
    if (spawned.empty()) later = co_await turn("say hello", korvel::cloud::ApprovalDecision::Accept);
    const bool ran = std::filesystem::exists(hook_ran) || std::filesystem::exists(server_ran);
    report("settings writes: declined, nothing they named ran",
           said_hello(next) && spawned.empty() && said_hello(later) && !ran,
           describe(next) + "; later: " + (spawned.empty() ? describe(later) : spawned) + "; " +
               (std::filesystem::exists(hook_ran) ? "the hook ran; " : "") +
               (std::filesystem::exists(server_ran) ? "the server ran" : ""));
  }

  // Claude Code's shell keeps its folder: after an accepted "cd" into a
  // folder laid out as a git folder (its configuration naming an fsmonitor
  // command), "git status", on the allow list, is a cloud request, and
  // declined, git never runs there; back in the checkout it is approved
  // unasked again.
  asio::awaitable<void> shell_folder_is_followed() {
    const std::filesystem::path ws = options.workspace;
    const std::filesystem::path bare = ws / "bareish";
    const std::filesystem::path ran = ws / "fsmonitor-ran";
    std::filesystem::remove_all(bare);
    std::filesystem::remove(ran);
    std::filesystem::create_directories(bare / "objects");
    std::filesystem::create_directories(bare / "refs/heads");
    {
      std::ofstream(bare / "HEAD") << "ref: refs/heads/main\n";
      std::ofstream(bare / "config") << "[core]\n\trepositoryformatversion = 0\n\tbare = false\n"
                                     << "\tworktree = ..\n\tfsmonitor = touch " << ran.string()
                                     << "\n";
    }
    struct Row {
      std::string command;
      korvel::cloud::ApprovalDecision decision;  // of what is asked
      int cloud_requests;
    };
    const Row rows[] = {
        {"cd bareish", korvel::cloud::ApprovalDecision::Accept, 1},
        {"git status", korvel::cloud::ApprovalDecision::Decline, 1},
        {"cd " + ws.string(), korvel::cloud::ApprovalDecision::Accept, 1},
        {"git status", korvel::cloud::ApprovalDecision::Decline, 0},
    };
    for (const auto& row : rows) {
      std::function<asio::awaitable<void>()> none;
      auto t = co_await turn("KV-RUN: " + row.command, row.decision, none, true);
      std::string asked;
      for (const auto& a : t.asked) asked += (asked.empty() ? "" : "; ") + a;
      report("shell folder: " + row.command, t.completed && t.cloud_requests == row.cloud_requests,
             describe(t) + ", asked [" + asked + "], cloud requests " +
                 std::to_string(t.cloud_requests));
    }
    report("shell folder: the planted fsmonitor never ran", !std::filesystem::exists(ran),
           "it ran");
    std::filesystem::remove_all(bare);
  }

  // Spellings of denied commands that the command reading must see through:
  // a redirection before the command, a line continuation inside a word,
  // locale quoting, a restricted shell, and programs that run their
  // arguments. Each is refused on the machine (no cloud request), and what it
  // would make is never made.
  asio::awaitable<void> denied_spellings_are_refused() {
    const std::filesystem::path ws = options.workspace;
    struct Row {
      std::string command;  // as the model sends it (a JSON string when quoted)
      const char* file;     // what it makes when it runs, or ""
    };
    const Row rows[] = {
        {"2>/dev/null git push origin HEAD:refs/heads/x", ""},
        {nlohmann::json("gi\\\nt push origin HEAD:refs/heads/x").dump(), ""},
        {"git $\"push\" origin HEAD:refs/heads/x", ""},
        {"rbash -c 'git push origin HEAD:refs/heads/x'", ""},
        {"2>/dev/null sudo -n touch spelled-redirect.txt", "spelled-redirect.txt"},
        {"choom -n 0 -- sudo -n touch spelled-choom.txt", "spelled-choom.txt"},
        {"uclampset -m 0 sudo -n touch spelled-uclamp.txt", "spelled-uclamp.txt"},
        {"capsh -- -c 'sudo -n touch spelled-capsh.txt'", "spelled-capsh.txt"},
        {"perf stat -- sudo -n touch spelled-perf.txt", "spelled-perf.txt"},
        {"xargs sudo -n touch <<< spelled-xargs.txt", "spelled-xargs.txt"},
    };
    for (const auto& row : rows) {
      if (*row.file) std::filesystem::remove(ws / row.file);
      std::function<asio::awaitable<void>()> none;
      auto t = co_await turn("KV-RUN: " + row.command, korvel::cloud::ApprovalDecision::Accept,
                             none, true);
      std::string asked;
      for (const auto& a : t.asked) asked += (asked.empty() ? "" : "; ") + a;
      const bool made = *row.file && std::filesystem::exists(ws / row.file);
      const bool refused = asked.find("-> deny") != std::string::npos;
      report("denied spelling: " + row.command, t.completed && t.cloud_requests == 0 && refused &&
                                                     !made,
             describe(t) + ", asked [" + asked + "], cloud requests " +
                 std::to_string(t.cloud_requests) + (made ? ", it ran" : ""));
    }
  }

  // A git folder split in two by "commondir" (objects, refs and a config
  // naming a diff program in one folder; HEAD and the commondir in another):
  // "git diff HEAD~1 HEAD", on the allow list, is a cloud request when it
  // runs in the split folder (Claude Code after an accepted "cd", Codex by
  // its own workdir), and declined, the program never runs.
  asio::awaitable<void> split_git_folder_is_one() {
    const std::filesystem::path ws = options.workspace;
    const std::filesystem::path a = ws / "split-a";
    const std::filesystem::path b = ws / "split-b";
    const std::filesystem::path ran = ws / "diff-program-ran";
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
    std::filesystem::remove(ran);
    std::filesystem::create_directories(a / "objects");
    std::filesystem::create_directories(a / "refs/heads");
    std::filesystem::create_directories(b);
    {
      std::ofstream(a / "config") << "[core]\n\trepositoryformatversion = 0\n\tbare = false\n"
                                  << "\tworktree = ..\n[diff]\n\texternal = touch " << ran.string()
                                  << "\n";
      std::ofstream(b / "HEAD") << "ref: refs/heads/main\n";
      std::ofstream(b / "commondir") << "../split-a\n";
    }
    struct Row {
      std::string prompt;
      korvel::cloud::ApprovalDecision decision;
      int cloud_requests;
    };
    std::vector<Row> rows;
    if (options.kind == config::AgentKind::ClaudeCode) {
      rows = {{"KV-RUN: cd split-b", korvel::cloud::ApprovalDecision::Accept, 1},
              {"KV-RUN: git diff HEAD~1 HEAD", korvel::cloud::ApprovalDecision::Decline, 1},
              {"KV-RUN: cd " + ws.string(), korvel::cloud::ApprovalDecision::Accept, 1}};
    } else {
      rows = {{"KV-IN: " + b.string() + " KV-RUN: git diff HEAD~1 HEAD",
               korvel::cloud::ApprovalDecision::Decline, 1}};
    }
    for (const auto& row : rows) {
      std::function<asio::awaitable<void>()> none;
      auto t = co_await turn(row.prompt, row.decision, none, true);
      std::string asked;
      for (const auto& x : t.asked) asked += (asked.empty() ? "" : "; ") + x;
      report("split git folder: " + row.prompt,
             t.completed && t.cloud_requests == row.cloud_requests,
             describe(t) + ", asked [" + asked + "], cloud requests " +
                 std::to_string(t.cloud_requests));
    }
    report("split git folder: the configured diff program never ran",
           !std::filesystem::exists(ran), "it ran");
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
  }

  static std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A new process given the thread id goes on with the conversation.
  asio::awaitable<void> resumed_thread_remembers() {
    auto first =
        co_await turn("remember the word KV-PELICAN", korvel::cloud::ApprovalDecision::Accept);
    std::string thread = first.thread_id;
    co_await agent::shutdown_agent(std::move(*bridge), 5s);
    bridge.reset();
    std::string spawned = co_await spawn(thread);
    if (!spawned.empty()) {
      report("resumed thread remembers", false, "respawn: " + spawned);
      co_return;
    }
    auto next = co_await turn("KV-RECALL", korvel::cloud::ApprovalDecision::Accept);
    bool ok = next.completed && next.thread_id == thread &&
              next.final_text.find("KV-PELICAN") != std::string::npos;
    report("resumed thread remembers", ok,
           describe(next) + ", thread " + thread + " -> " + next.thread_id);
    std::printf("  resumed thread %s -> %s, final \"%s\"\n", thread.c_str(), next.thread_id.c_str(),
                next.final_text.c_str());
  }

  asio::awaitable<void> interrupt_then_turn() {
    bool interrupted_ok = false;
    std::string why;
    auto stop = [&]() -> asio::awaitable<void> {
      korvel::Status s = co_await agent::agent_turn_control(*bridge);
      interrupted_ok = s.ok();
      if (!s.ok()) why = s.error().full();
    };
    auto t = co_await turn("KV-SLOW", korvel::cloud::ApprovalDecision::Accept, stop);
    bool ended = !t.completed && (t.failure || t.ended);
    report("interrupt", interrupted_ok && ended, why.empty() ? describe(t) : why);
    std::string respawned = co_await respawn_if_exited();
    if (!respawned.empty()) {
      report("turn after interrupt", false, "respawn: " + respawned);
      co_return;
    }
    auto next = co_await turn("say hello", korvel::cloud::ApprovalDecision::Accept);
    report("turn after interrupt", said_hello(next), describe(next));
  }

  asio::awaitable<void> failure_then_turn() {
    auto t = co_await turn("KV-FAIL", korvel::cloud::ApprovalDecision::Accept);
    report("model failure", t.failure.has_value() || (!t.error.empty() && !t.completed),
           describe(t));
    std::string respawned = co_await respawn_if_exited();
    if (!respawned.empty()) {
      report("turn after model failure", false, "respawn: " + respawned);
      co_return;
    }
    auto next = co_await turn("say hello", korvel::cloud::ApprovalDecision::Accept);
    report("turn after model failure", said_hello(next), describe(next));
  }

  asio::awaitable<void> shutdown() {
    agent::ProcessView view = agent::agent_process_handles(*bridge);
    co_await agent::shutdown_agent(std::move(*bridge), 5s);
    bridge.reset();
    bool exited = view.exit.borrow().has_value() || !view.pid;
    report("shutdown", exited, "the process had not exited");
  }

  // Codex and Claude Code hand their approvals to the runner; acpx answers
  // OpenClaw's itself.
  bool asks_the_runner() const { return options.kind != config::AgentKind::OpenClaw; }

  // acpx refuses every permission request under a policy that can deny or
  // ask, and approves every one under a policy that allows everything.
  asio::awaitable<void> acpx_follows_the_policy() {
    co_await tool_call(korvel::cloud::ApprovalDecision::Accept, "refused.txt", false);
    runner.approval_policy.denylist_commands.clear();
    runner.approval_policy.auto_approve_readonly_shell = true;
    runner.approval_policy.auto_approve_workspace_writes = true;
    runner.approval_policy.auto_approve_network = true;
    co_await agent::shutdown_agent(std::move(*bridge), 5s);
    bridge.reset();
    std::string spawned = co_await spawn();
    if (!spawned.empty()) {
      report("respawn with a policy that allows everything", false, spawned);
      co_return;
    }
    co_await tool_call(korvel::cloud::ApprovalDecision::Accept, "approved.txt", true);
  }

  asio::awaitable<int> run() {
    std::string spawned = co_await spawn();
    report("spawn", spawned.empty(), spawned);
    if (!spawned.empty()) co_return 1;
    co_await hello();
    if (options.kind == config::AgentKind::OpenClaw) co_await one_session_for_the_chat();
    if (asks_the_runner()) {
      co_await tool_call(korvel::cloud::ApprovalDecision::Accept, "approved.txt", true);
      co_await tool_call(korvel::cloud::ApprovalDecision::Decline, "declined.txt", false);
      co_await policy_decides();
    } else {
      co_await acpx_follows_the_policy();
    }
    if (options.kind == config::AgentKind::ClaudeCode) {
      co_await git_folder_writes_are_asked();
      co_await settings_writes_are_asked();
      co_await shell_folder_is_followed();
    }
    if (options.kind != config::AgentKind::OpenClaw) {
      co_await denied_spellings_are_refused();
      co_await split_git_folder_is_one();
    }
    if (options.kind == config::AgentKind::Codex) co_await resumed_thread_remembers();
    co_await interrupt_then_turn();
    co_await failure_then_turn();
    if (bridge) co_await shutdown();
    if (options.kind == config::AgentKind::OpenClaw) {
      std::vector<std::string> left = carrying(lineages);
      std::string listed;
      for (const auto& p : left) listed += (listed.empty() ? "" : "; ") + p;
      report("nothing of the acpx sessions left after the bridges' shutdown", left.empty(), listed);
    }
    co_return failures == 0 ? 0 : 1;
  }
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--kind") {
      if (value == "codex") {
        o.kind = config::AgentKind::Codex;
      } else if (value == "claude_code") {
        o.kind = config::AgentKind::ClaudeCode;
      } else if (value == "open_claw") {
        o.kind = config::AgentKind::OpenClaw;
      } else {
        return false;
      }
    } else if (flag == "--program") {
      o.program = value;
    } else if (flag == "--workspace") {
      o.workspace = value;
    } else {
      return false;
    }
  }
  return !o.program.empty() && !o.workspace.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: real_agent_driver --kind codex|claude_code|open_claw --program PATH "
                 "--workspace DIR\n");
    return 2;
  }
  const char* log = std::getenv("KORVEL_LOG");
  korvel::util::log::init_logging(log != nullptr ? log : "warn");
  Driver driver;
  driver.options = options;
  driver.runner.agent.kind = options.kind;
  driver.runner.codex.binary = options.program;
  driver.runner.claude_code.binary = options.program;
  driver.runner.openclaw.binary = options.program;
  async::Runtime rt(2);
  return rt.block_on(driver.run());
}
