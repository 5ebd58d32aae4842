// A stand-in for `codex app-server`, driven by a script so tests can make it
// behave well or badly.
//
// It finds its folder D from FAKE_CODEX_DIR, else from the folder of argv[0]
// (tests start it through a link D/codex, so the command line stays exactly
// what the runner passes; on Windows through a copy D/codex.exe, whose own
// folder is D). With FAKE_CODEX_REAL_SHAPE set, a command's approval request
// carries what the real program's does besides (its parse of the command and
// the word list it offers to allow, which stops at the first operator).
// It runs the script D/script and records what it
// was given in D/record as JSON lines:
//   {"argv":[…],"cwd":"…","env":{…},"pid":…,"pgid":…}   first line
//   {"stdin":"…"}                                        each line read from stdin
//   {"stdin_eof":true}                                   when stdin ended
//   {"sigterm":true}                                     a SIGTERM that was ignored
//   {"marker":"…"}                                       the script's `mark` lines
//
// Script lines (blank lines and lines starting with "#" are skipped):
//   emit <text>            write <text> and "\n" to stdout
//   emit_bytes <hex>       write the bytes given in hex and "\n" to stdout
//   emit_repeated <n> <prefix>\t<unit>\t<suffix>
//                          one line: prefix, unit n times, suffix (over-long lines)
//   flood <n> <text>       <text> as n lines, as fast as the pipe takes them
//   flood_messages <n>     n distinct completed agent messages, as fast as the pipe
//                          takes them
//   write_file <path> [text]  write a file (a change in the workspace)
//   remove <path>          remove a file or a folder with all it holds (an
//                          agent's `rm -rf .git` in its workspace)
//   sh <command>           run <command> through /bin/sh in the workspace (an
//                          agent's own git commands); records {"sh":…,"rc":…}
//                          (through the system's shell on Windows)
//   stderr <text>          write <text> and "\n" to stderr
//   close_stdout           close stdout (the process lives on)
//   sleep <ms>             pause
//   expect <method> [json] wait for a stdin message with that "method"; with
//                          json (an object), answer {"jsonrpc":"2.0","id":<its
//                          id>, …the object's members}. At the end of stdin
//                          before it comes: record a marker and exit 3
//   expect_reply <id>      wait for a stdin message with that "id" and no "method"
//   ignore_eof             reaching the end of stdin no longer exits
//   ignore_sigterm         SIGTERM is recorded and otherwise ignored from here on
//                          (Windows sends none)
//   grandchild <ms>        start a child that keeps stdout open for <ms>;
//                          records {"grandchild":<its pid>}
//   orphan_sleeper <s>     start `sleep <s>` in a session of its own through a
//                          double fork (it leaves this process's group and is
//                          orphaned at once; on Windows a sleeper of its own
//                          with no streams, in this process's job); records
//                          {"sleeper":<its pid>, "by":<this process's pid>}
//   wait_file <path>       pause until <path> exists (a test's go-ahead)
//   mark <text>            record a marker line
//   hang                   wait forever (only a signal ends it)
//   exit <code>            exit with <code>
//   serve                  act as the app server does (below) until stdin ends
//
// `serve` follows what the real app server was seen to do: no "jsonrpc" in
// what it writes; "Not initialized" (-32600) for a request before
// "initialize"; one thread "th-1" ("thread/resume" of "th-1" succeeds, of any
// other id fails as the real one does); every frame of a turn carries threadId and
// turnId; a "turn/start" while a turn runs is merged into it (the running
// turn's id is answered); "turn/started" follows the "turn/start" answer
// after 200 ms, and an interrupt before it is refused ("no active turn to
// interrupt"). The prompt text picks the turn:
//   run: <cmd>   a command that asks for approval with a server request (ids
//                from 0); the turn waits for the response to that id
//                ({"decision":"accept"|"acceptForSession"|"decline"}); an
//                "approval/response" notification is ignored
//   background: <cmd>  as run: <cmd>, but once accepted <cmd> runs through
//                /bin/sh in a session of its own, a child of this process
//                that the turn's interrupt leaves running (the real server
//                keeps an accepted command in a background terminal);
//                records {"background":<its pid>}; the turn runs until
//                interrupted (Linux only: elsewhere the command is not run)
//   slow         runs until "turn/interrupt" with its threadId and turnId
//                ("Invalid request: missing field `threadId`" without)
//   huge         the reply is one message of 17 MiB, then "turn/completed"
//   fail         an "error" notification, then, 100 ms later, its own
//                "turn/completed" with status "failed"
//   …commit and push…  (anywhere in the text) writes DEMO.md in its working
//                folder, commits it and pushes the branch it is on (or
//                "korvel/demo" from a detached head) to origin; the reply
//                says "pushed", or "push failed" and the turn fails
//   anything else  the reply "hello", its token usage, "turn/completed"
// After the last line it waits for the end of stdin and exits 0 (as the app
// server does), or hangs when `ignore_eof` was given. Stdin is read all the
// time by a thread of its own, so every line is recorded as it arrives; the
// end of stdin exits 0 at once unless `ignore_eof` was given.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_agents/fake_os.h"

#ifndef _WIN32
#include <spawn.h>

#include <csignal>

extern char** environ;
#endif

namespace {

using Json = nlohmann::json;

std::string g_record_path;
std::atomic<bool> g_ignore_eof{false};
fake_os::AppendFile g_record;
std::mutex g_record_mutex;

void write_all(int fd, const std::string& text) { fake_os::write_stream(fd, text); }

void record(const Json& line) {
  std::lock_guard lock(g_record_mutex);
  g_record.append(line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

#ifndef _WIN32
void on_sigterm(int) {
  static const char kLine[] = "{\"sigterm\":true}\n";
  g_record.append(kLine, sizeof(kLine) - 1);
}
#endif

// Lines from stdin, oldest first, for `expect`.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool eof = false;
} g_inbox;

void read_stdin() {
  std::string line;
  char buf[4096];
  for (;;) {
    const std::size_t n = fake_os::read_stdin(buf, sizeof buf);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        continue;
      }
      record(Json{{"stdin", line}});
      {
        std::lock_guard lock(g_inbox.m);
        g_inbox.lines.push_back(line);
      }
      g_inbox.cv.notify_all();
      line.clear();
    }
  }
  if (!line.empty()) record(Json{{"stdin", line}});
  record(Json{{"stdin_eof", true}});
  if (!g_ignore_eof.load()) std::_Exit(0);
  {
    std::lock_guard lock(g_inbox.m);
    g_inbox.eof = true;
  }
  g_inbox.cv.notify_all();
}

// The next stdin message that `match` accepts; earlier ones are dropped.
// Exits 3 when stdin ends first.
Json wait_for(const std::function<bool(const Json&)>& match, const std::string& what) {
  std::unique_lock lock(g_inbox.m);
  for (;;) {
    while (!g_inbox.lines.empty()) {
      std::string line = std::move(g_inbox.lines.front());
      g_inbox.lines.pop_front();
      Json msg = Json::parse(line, nullptr, false);
      if (!msg.is_discarded() && match(msg)) return msg;
    }
    if (g_inbox.eof) {
      lock.unlock();
      record(Json{{"marker", "stdin ended while expecting " + what}});
      std::_Exit(3);
    }
    g_inbox.cv.wait(lock);
  }
}

void emit(int fd, const std::string& text) { write_all(fd, text + "\n"); }

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void record_start(int argc, char** argv) {
  Json start{{"argv", fake_os::arguments(argc, argv)},
             {"cwd", fake_os::current_dir()},
             {"env", fake_os::environment()},
             {"pid", fake_os::process_id()}};
  if (auto group = fake_os::process_group()) start["pgid"] = *group;
  record(start);
}

std::string folder_of([[maybe_unused]] const char* argv0) {
  if (auto d = fake_os::env("FAKE_CODEX_DIR")) return *d;
#ifdef _WIN32
  return fake_os::own_folder();
#else
  std::string p = argv0;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
#endif
}

[[noreturn]] void hang() { fake_os::hang(); }

// The app-server model behind `serve`.
class AppServer {
 public:
  void run() {
    for (;;) {
      std::optional<Json> got = next_message(started_due_);
      if (!got) {
        begin_turn();
        continue;
      }
      const Json& msg = *got;
      if (msg.is_discarded()) continue;
      if (msg.contains("method") && msg.contains("id")) {
        on_request(msg);
      } else if (msg.contains("id")) {
        on_response(msg);
      } else if (msg.value("method", "") == "approval/response") {
        record(Json{{"marker", "ignored approval/response notification"}});
      }
    }
  }

 private:
  // The next message, or nothing once `due` passed first.
  static std::optional<Json> next_message(
      std::optional<std::chrono::steady_clock::time_point> due) {
    std::unique_lock lock(g_inbox.m);
    for (;;) {
      if (!g_inbox.lines.empty()) {
        std::string line = std::move(g_inbox.lines.front());
        g_inbox.lines.pop_front();
        return Json::parse(line, nullptr, false);
      }
      if (g_inbox.eof) std::_Exit(0);
      if (!due) {
        g_inbox.cv.wait(lock);
      } else if (g_inbox.cv.wait_until(lock, *due) == std::cv_status::timeout &&
                 g_inbox.lines.empty()) {
        return std::nullopt;
      }
    }
  }

  static void send(const Json& frame) { emit(1, frame.dump()); }
  static void reply(const Json& id, Json result) {
    send(Json{{"id", id}, {"result", std::move(result)}});
  }
  static void refuse(const Json& id, int code, const std::string& message) {
    send(Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}});
  }

  Json tied(Json params) const {
    params["threadId"] = kThread;
    params["turnId"] = turn_id_;
    return params;
  }
  void notify(const std::string& method, Json params) {
    send(Json{{"method", method}, {"params", std::move(params)}});
  }
  Json turn_record(const std::string& status, Json error = Json()) const {
    return Json{{"id", turn_id_}, {"items", Json::array()}, {"status", status}, {"error", error}};
  }
  void status(Json flags_or_type) {
    Json st = flags_or_type.is_array() ? Json{{"type", "active"}, {"activeFlags", flags_or_type}}
                                       : Json{{"type", flags_or_type}};
    notify("thread/status/changed", {{"threadId", kThread}, {"status", st}});
  }
  void token_usage() {
    Json totals = {{"totalTokens", 7}, {"inputTokens", 5}, {"outputTokens", 2}};
    notify("thread/tokenUsage/updated",
           tied({{"tokenUsage", {{"total", totals}, {"last", totals}}}}));
  }
  void agent_message(const std::string& text) {
    Json item = {{"type", "agentMessage"}, {"id", "msg-" + turn_id_}, {"text", ""}};
    notify("item/started", tied({{"item", item}}));
    notify("item/agentMessage/delta", tied({{"itemId", item["id"]}, {"delta", text}}));
    item["text"] = text;
    notify("item/completed", tied({{"item", item}}));
  }
  void complete(const std::string& st, Json error = Json()) {
    status("idle");
    notify("turn/completed", {{"threadId", kThread}, {"turn", turn_record(st, std::move(error))}});
    active_ = false;
    started_ = false;
  }

  void on_request(const Json& msg) {
    const Json& id = msg["id"];
    const std::string method = msg.value("method", "");
    const Json params = msg.value("params", Json::object());
    if (!initialized_ && method != "initialize") return refuse(id, -32600, "Not initialized");
    if (method == "initialize") {
      initialized_ = true;
      return reply(id, {{"userAgent", "fake/0.177.3"}, {"platformOs", "linux"}});
    }
    if (method == "thread/start") {
      reply(id, {{"thread", {{"id", kThread}, {"status", {{"type", "idle"}}}}}});
      return notify("thread/started", {{"thread", {{"id", kThread}}}});
    }
    if (method == "thread/resume") {
      // The real server resumes a thread from its files; this one knows only
      // its own thread.
      std::string wanted = params.value("threadId", "");
      if (wanted != kThread) return refuse(id, -32600, "no rollout found for thread id " + wanted);
      return reply(id, {{"thread", {{"id", kThread}, {"status", {{"type", "idle"}}}}}});
    }
    if (method == "turn/start") return turn_start(id, params);
    if (method == "turn/interrupt") return interrupt(id, params);
    refuse(id, -32601, "method not found: " + method);
  }

  void turn_start(const Json& id, const Json& params) {
    if (!params.contains("threadId")) {
      return refuse(id, -32600, "Invalid request: missing field `threadId`");
    }
    if (active_) {
      record(Json{{"marker", "turn/start merged into running turn " + turn_id_}});
      return reply(id, {{"turn", turn_record("inProgress")}});
    }
    std::string text;
    if (params.contains("input") && params["input"].is_array() && !params["input"].empty()) {
      text = params["input"][0].value("text", "");
    }
    turn_id_ = "turn-" + std::to_string(++turns_);
    active_ = true;
    reply(id, {{"turn", turn_record("inProgress")}});
    // The turn runs a moment after the answer; an interrupt before is refused.
    prompt_ = text;
    started_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  }

  // Writes DEMO.md, commits it and pushes the branch it is on (or
  // "korvel/demo" from a detached head) to origin; 0 when all went through.
  static int commit_and_push() {
    std::ofstream(fake_os::path("DEMO.md"), std::ios::binary) << "hello from the fake agent\n";
    if (int rc = fake_os::run_program("git", {"add", "DEMO.md"}); rc != 0) return rc;
    if (int rc = fake_os::run_program("git", {"commit", "-q", "-m", "Add DEMO.md"}); rc != 0)
      return rc;
    std::string branch;
    if (fake_os::run_program("git", {"symbolic-ref", "--short", "-q", "HEAD"}, &branch) != 0)
      branch.clear();
    while (!branch.empty() && (branch.back() == '\n' || branch.back() == '\r')) branch.pop_back();
    if (branch.empty()) branch = "korvel/demo";
    return fake_os::run_program("git", {"push", "-q", "origin", "HEAD:refs/heads/" + branch});
  }

  void begin_turn() {
    started_due_.reset();
    started_ = true;
    const std::string text = prompt_;
    status(Json::array());
    notify("turn/started", {{"threadId", kThread}, {"turn", turn_record("inProgress")}});
    if (text.rfind("run: ", 0) == 0) return ask_approval(text.substr(5));
    if (text.rfind("background: ", 0) == 0) {
      background_ = true;
      return ask_approval(text.substr(12));
    }
    if (text == "slow") return;
    if (text == "huge") {
      agent_message(std::string(std::size_t{17} << 20, 'x'));
      token_usage();
      return complete("completed");
    }
    if (text == "fail") {
      status("systemError");
      Json error = {{"message", "stream disconnected before completion: mock model failure"}};
      notify("error", tied({{"error", error}, {"willRetry", false}}));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return complete("failed", error);
    }
    if (text.find("commit and push") != std::string::npos) {
      // git itself, with fixed arguments and no shell between (a shell's
      // quoting is not the same on every system: cmd.exe keeps the quotes
      // sh would take away); its output stays off stdout, which carries the
      // protocol.
      const int rc = commit_and_push();
      if (rc != 0) {
        agent_message("push failed");
        return complete("failed", Json{{"message", "git commit or push failed"}});
      }
      agent_message("pushed");
      token_usage();
      return complete("completed");
    }
    agent_message("hello");
    token_usage();
    complete("completed");
  }

  // What the real program's request also holds: its parse of the command,
  // and the words it offers to allow from now on, which stop at the first
  // operator (so they read like the whole command, and are not).
  static void add_real_shape(Json& params, const std::string& command) {
    Json words = Json::array();
    std::size_t at = 0;
    while (at < command.size()) {
      const std::size_t end = std::min(command.find(' ', at), command.size());
      const std::string w = command.substr(at, end - at);
      if (w == ";" || w == "&&" || w == "||" || w == "|") break;
      if (!w.empty()) words.push_back(w);
      at = end + 1;
    }
    params["kind"] = "command";
    params["startedAtMs"] = 1797462663746;
    params["environmentId"] = "local";
    params["commandActions"] = Json::array({{{"type", "unknown"}, {"command", command}}});
    params["proposedExecpolicyAmendment"] = words;
    params["availableDecisions"] =
        Json::array({"accept",
                     {{"acceptWithExecpolicyAmendment", {{"execpolicy_amendment", words}}}},
                     "cancel"});
  }

  void ask_approval(const std::string& command) {
    command_text_ = command;
    command_ = {{"type", "commandExecution"},
                {"id", "call-" + turn_id_},
                {"command", "/bin/bash -lc '" + command + "'"},
                {"cwd", "/tmp"},
                {"status", "inProgress"}};
    notify("item/started", tied({{"item", command_}}));
    status(Json::array({"waitingOnApproval"}));
    approval_id_ = next_request_id_++;
    Json params = tied(
        {{"itemId", command_["id"]},
         {"command", command_["command"]},
         {"cwd", "/tmp"},
         {"availableDecisions", Json::array({"accept", "acceptForSession", "decline", "cancel"})}});
    if (fake_os::env("FAKE_CODEX_REAL_SHAPE")) add_real_shape(params, command);
    send(Json{{"method", "item/commandExecution/requestApproval"},
              {"id", *approval_id_},
              {"params", std::move(params)}});
  }

  void on_response(const Json& msg) {
    if (!approval_id_ || msg["id"] != Json(*approval_id_) || !active_) {
      record(Json{{"marker", "response to no request: " + msg.dump()}});
      return;
    }
    std::string decision = msg.contains("result") && msg["result"].is_object()
                               ? msg["result"].value("decision", "")
                               : "";
    notify("serverRequest/resolved", {{"threadId", kThread}, {"requestId", *approval_id_}});
    approval_id_.reset();
    status(Json::array());
    bool ran = decision == "accept" || decision == "acceptForSession";
    if (ran && background_) {
      background_ = false;
      start_in_background(command_text_);
      return;  // the turn runs on, until interrupted
    }
    command_["status"] = ran ? "completed" : "declined";
    notify("item/completed", tied({{"item", command_}}));
    agent_message(ran ? "ran it" : "not run");
    token_usage();
    complete("completed");
  }

  void interrupt(const Json& id, const Json& params) {
    for (const char* field : {"threadId", "turnId"}) {
      if (!params.contains(field)) {
        return refuse(id, -32600, std::string("Invalid request: missing field `") + field + "`");
      }
    }
    if (!active_ || !started_ || params["turnId"] != Json(turn_id_)) {
      return refuse(id, -32600, "no active turn to interrupt");
    }
    reply(id, Json::object());
    approval_id_.reset();
    complete("interrupted");
  }

  static void start_in_background([[maybe_unused]] const std::string& command) {
#ifndef _WIN32
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string sh = "/bin/sh", c = "-c", cmd = command;
    char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    record(Json{{"background", pid}});
#else
    record(Json{{"marker", "background commands are not run on Windows"}});
#endif
  }

  static constexpr const char* kThread = "th-1";
  bool background_ = false;
  std::string command_text_;
  bool initialized_ = false;
  bool active_ = false;
  bool started_ = false;  // turn/started sent for the active turn
  std::optional<std::chrono::steady_clock::time_point> started_due_;
  std::string prompt_;
  int turns_ = 0;
  std::string turn_id_;
  Json command_;
  std::uint64_t next_request_id_ = 0;
  std::optional<std::uint64_t> approval_id_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  fake_os::sleeper_main();
#endif
  const std::string dir = folder_of(argv[0]);
  g_record_path = dir + "/record";
  g_record = fake_os::AppendFile(g_record_path);
  record_start(argc, argv);

  std::ifstream script(fake_os::path(dir + "/script"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(script, l);) lines.push_back(l);

  std::thread(read_stdin).detach();

  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    std::string op = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (op == "emit") {
      emit(1, rest);
    } else if (op == "emit_bytes") {
      emit(1, from_hex(rest));
    } else if (op == "emit_repeated") {
      if (!fake_os::write_repeated_line(rest)) std::_Exit(3);
    } else if (op == "flood") {
      // flood <count> <text>: <text> as <count> lines, as fast as the pipe takes them.
      auto sp2 = rest.find(' ');
      long count = std::stol(rest.substr(0, sp2));
      std::string line1 = rest.substr(sp2 + 1) + "\n";
      std::string batch;
      for (int i = 0; i < 256; ++i) batch += line1;
      long left = count;
      for (; left >= 256; left -= 256) write_all(1, batch);
      for (; left > 0; --left) write_all(1, line1);
    } else if (op == "stderr") {
      emit(2, rest);
    } else if (op == "close_stdout") {
      fake_os::close_stdout();
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    } else if (op == "expect") {
      auto sp2 = rest.find(' ');
      std::string method = rest.substr(0, sp2);
      Json msg = wait_for(
          [&](const Json& m) { return m.is_object() && m.value("method", Json()) == method; },
          method);
      if (sp2 != std::string::npos) {
        Json members = Json::parse(rest.substr(sp2 + 1));
        std::string reply = "{\"jsonrpc\":\"2.0\",\"id\":" + msg.value("id", Json()).dump();
        for (auto& [k, v] : members.items()) reply += "," + Json(k).dump() + ":" + v.dump();
        emit(1, reply + "}");
      }
    } else if (op == "expect_reply") {
      Json id = Json::parse(rest);
      wait_for(
          [&](const Json& m) {
            return m.is_object() && !m.contains("method") && m.value("id", Json()) == id;
          },
          "reply " + rest);
    } else if (op == "ignore_eof") {
      g_ignore_eof = true;
    } else if (op == "ignore_sigterm") {
#ifndef _WIN32
      std::signal(SIGTERM, on_sigterm);
#endif
    } else if (op == "grandchild") {
      record(Json{{"grandchild", fake_os::start_stream_holder(std::stol(rest), false)}});
    } else if (op == "wait_file") {
      while (!fake_os::exists(rest)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (op == "orphan_sleeper") {
      const long sleeper = fake_os::start_orphan_sleeper(rest);
      record(Json{{"sleeper", sleeper}, {"by", fake_os::process_id()}});
    } else if (op == "flood_messages") {
      // n distinct agent messages, as fast as the pipe takes them.
      long n = std::stol(rest);
      for (long i = 1; i <= n; ++i) {
        emit(1,
             "{\"jsonrpc\":\"2.0\",\"method\":\"item/completed\",\"params\":{\"item\":"
             "{\"type\":\"agentMessage\",\"id\":\"m" +
                 std::to_string(i) + "\",\"text\":\"line " + std::to_string(i) + "\"}}}");
      }
    } else if (op == "write_file") {
      // A change in the workspace (the agent's working directory).
      auto sp2 = rest.find(' ');
      std::ofstream(fake_os::path(rest.substr(0, sp2)))
          << (sp2 == std::string::npos ? "" : rest.substr(sp2 + 1));
    } else if (op == "remove") {
      std::error_code ec;
      std::filesystem::remove_all(fake_os::path(rest), ec);
      if (ec) record(Json{{"marker", "remove failed: " + ec.message()}});
    } else if (op == "sh") {
      // A command of the agent's own in its workspace (git, say), through sh.
      const int rc = std::system(rest.c_str());
      record(Json{{"sh", rest}, {"rc", rc}});
    } else if (op == "mark") {
      record(Json{{"marker", rest}});
    } else if (op == "hang") {
      hang();
    } else if (op == "serve") {
      AppServer().run();
    } else if (op == "exit") {
      std::_Exit(std::stoi(rest));
    } else {
      record(Json{{"marker", "unknown script line: " + line}});
      std::_Exit(4);
    }
  }
  if (g_ignore_eof) hang();
  {
    std::unique_lock lock(g_inbox.m);
    g_inbox.cv.wait(lock, [] { return g_inbox.eof; });
  }
  return 0;
}
