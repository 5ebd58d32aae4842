// A stand-in for `codex app-server`, driven by a script so tests can make it
// behave well or badly.
//
// It finds its folder D from FAKE_CODEX_DIR, else from the folder of argv[0]
// (tests start it through a link D/codex, so the command line stays exactly
// what the runner passes). It runs the script D/script and records what it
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
//   stderr <text>          write <text> and "\n" to stderr
//   sleep <ms>             pause
//   expect <method> [json] wait for a stdin message with that "method"; with
//                          json (an object), answer {"jsonrpc":"2.0","id":<its
//                          id>, …the object's members}. At the end of stdin
//                          before it comes: record a marker and exit 3
//   expect_reply <id>      wait for a stdin message with that "id" and no "method"
//   ignore_eof             reaching the end of stdin no longer exits
//   ignore_sigterm         SIGTERM is recorded and otherwise ignored from here on
//   grandchild <ms>        start a child that keeps stdout open for <ms>
//   mark <text>            record a marker line
//   hang                   wait forever (only a signal ends it)
//   exit <code>            exit with <code>
// After the last line it waits for the end of stdin and exits 0 (as the app
// server does), or hangs when `ignore_eof` was given. Stdin is read all the
// time by a thread of its own, so every line is recorded as it arrives; the
// end of stdin exits 0 at once unless `ignore_eof` was given.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::json;

std::string g_record_path;
std::atomic<bool> g_ignore_eof{false};
int g_record_fd = -1;
std::mutex g_record_mutex;

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void record(const Json& line) {
  std::lock_guard lock(g_record_mutex);
  if (g_record_fd < 0) return;
  write_all(g_record_fd, line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void on_sigterm(int) {
  static const char kLine[] = "{\"sigterm\":true}\n";
  if (g_record_fd >= 0) (void)::write(g_record_fd, kLine, sizeof(kLine) - 1);
}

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
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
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
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Json env = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  record(Json{{"argv", args},
              {"cwd", cwd},
              {"env", env},
              {"pid", static_cast<long>(::getpid())},
              {"pgid", static_cast<long>(::getpgrp())}});
}

std::string folder_of(const char* argv0) {
  if (const char* d = std::getenv("FAKE_CODEX_DIR"); d != nullptr && *d != 0) return d;
  std::string p = argv0;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = folder_of(argv[0]);
  g_record_path = dir + "/record";
  g_record_fd = ::open(g_record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  record_start(argc, argv);

  std::ifstream script(dir + "/script");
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
    } else if (op == "stderr") {
      emit(2, rest);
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
      ::signal(SIGTERM, on_sigterm);
    } else if (op == "grandchild") {
      long ms = std::stol(rest);
      if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::_Exit(0);
      }
    } else if (op == "mark") {
      record(Json{{"marker", rest}});
    } else if (op == "hang") {
      hang();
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
