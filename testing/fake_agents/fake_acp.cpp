// A stand-in for an Agent Client Protocol agent (grok's `agent stdio`, or acpx
// printing one turn), driven by a script so tests can make it behave well or
// badly on cue.
//
//   fake_acp --fake-script FILE --fake-record FILE [the agent's own arguments]
//
// The script has one command per line ('#' starts a comment line):
//   out TEXT           write TEXT and "\n" to stdout, with the ids kept by
//                      `expect` put in for $ID and $V (as JSON text)
//   out_hex HEX        write raw bytes (no newline added), e.g. invalid UTF-8
//   err TEXT           write TEXT and "\n" to stderr
//   sleep MS           pause
//   expect METHOD [V]  read one stdin line; it must be a request or
//                      notification of METHOD ("reply": an answer, i.e. a
//                      line with "result" or "error" and no "method"); its
//                      id is kept as $ID and, when V is given, as $V too
//   drain              read stdin to its end
//   ignore_sigterm     SIGTERM no longer ends the process
//   grandchild MS      fork a child that keeps stdout and stderr open for MS
//   hang               go silent for ever (stdin EOF is ignored too)
//   until_cancel MS    pause until acpx's `cancel` command has run (its
//                      record is there), for at most MS
//   owner_once S       as acpx's queue owner: unless RECORD.owner names one
//                      already, start `sleep S` in a session of its own
//                      through a double fork (it leaves this process's group
//                      and outlives it) and write its pid to RECORD.owner
//   crash              die of SIGSEGV
//   exit CODE          end now with CODE (the script's end is exit 0)
// A failed `expect` writes "fake_acp: …" to stderr and exits 3 (4 at EOF).
//
// acpx's session commands (an argument "sessions" or "cancel") run
// FILE.sessions or FILE.cancel instead and record to RECORD.sessions or
// RECORD.cancel; without that file they exit 1.
//
// The record file gets {"argv":[…],"cwd":…,"env":{…}} at start; every stdin
// line read is appended to FILE.stdin as it arrives.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Options {
  std::string script;
  std::string record;
  std::vector<std::string> args;
};

[[noreturn]] void die(int code, const std::string& message) {
  std::fprintf(stderr, "fake_acp: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

Options parse_options(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--fake-script") {
      o.script = argv[i + 1];
    } else if (name == "--fake-record") {
      o.record = argv[i + 1];
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  if (o.script.empty()) die(2, "--fake-script is required");
  return o;
}

void write_record(const Options& o) {
  if (o.record.empty()) return;
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::error_code ec;
  nlohmann::json rec = {
      {"argv", o.args}, {"cwd", std::filesystem::current_path(ec).string()}, {"env", env}};
  std::ofstream(o.record) << rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                          << "\n";
  std::ofstream(o.record + ".stdin", std::ios::trunc);  // present even when nothing is read
}

class Stdin {
 public:
  explicit Stdin(std::string record) : record_(std::move(record)) {}

  // One line without its "\n"; false at the end of input.
  bool read_line(std::string& line) {
    line.clear();
    char c;
    bool any = false;
    for (;;) {
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      any = true;
      if (c == '\n') break;
      line.push_back(c);
    }
    if (any && !record_.empty()) {
      std::ofstream(record_, std::ios::app) << line << "\n";
    }
    return any;
  }

 private:
  std::string record_;
};

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(5);  // the reader is gone
    done += static_cast<std::size_t>(n);
  }
}

// Longer names first, so $ID never eats the start of $IDX.
std::string substitute(std::string text, const std::map<std::string, std::string>& vars) {
  std::vector<std::pair<std::string, std::string>> ordered(vars.begin(), vars.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [name, value] : ordered) {
    const std::string key = "$" + name;
    for (std::size_t pos = 0; (pos = text.find(key, pos)) != std::string::npos;) {
      text.replace(pos, key.size(), value);
      pos += value.size();
    }
  }
  return text;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// True when `line` is what `expect want` accepts; sets `id` from it.
bool matches(const std::string& line, const std::string& want, std::string& id) {
  nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return false;
  auto method = msg.find("method");
  bool ok = false;
  if (want == "reply") {
    ok = method == msg.end() && (msg.contains("result") || msg.contains("error"));
  } else {
    ok = method != msg.end() && method->is_string() && method->get<std::string>() == want;
  }
  if (ok) id = msg.contains("id") ? msg["id"].dump() : "null";
  return ok;
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  const std::string base_record = o.record;
  // acpx's session commands ("… openclaw sessions ensure --name N", "…
  // openclaw cancel -s N") run the script FILE.sessions or FILE.cancel and are
  // recorded in RECORD.sessions or RECORD.cancel; without that script they
  // fail as an acpx without named sessions would.
  for (const char* word : {"sessions", "cancel"}) {
    if (std::find(o.args.begin(), o.args.end(), word) == o.args.end()) continue;
    o.script += std::string(".") + word;
    if (!o.record.empty()) o.record += std::string(".") + word;
    if (!std::filesystem::exists(o.script)) die(1, std::string("error: unknown command ") + word);
    break;
  }
  write_record(o);
  Stdin in(o.record.empty() ? std::string() : o.record + ".stdin");
  std::ifstream script(o.script);
  if (!script) die(2, "cannot read script " + o.script);

  std::map<std::string, std::string> vars = {{"ID", "null"}};
  std::string raw;
  while (std::getline(script, raw)) {
    if (raw.empty() || raw[0] == '#') continue;
    auto space = raw.find(' ');
    std::string cmd = raw.substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : raw.substr(space + 1);
    if (cmd == "out") {
      write_all(1, substitute(rest, vars) + "\n");
    } else if (cmd == "out_hex") {
      write_all(1, from_hex(rest));
    } else if (cmd == "err") {
      write_all(2, rest + "\n");
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    } else if (cmd == "expect") {
      std::string want = rest, var;
      if (auto sp = rest.find(' '); sp != std::string::npos) {
        want = rest.substr(0, sp);
        var = rest.substr(sp + 1);
      }
      std::string line, id;
      if (!in.read_line(line)) die(4, "stdin closed while expecting " + want);
      if (!matches(line, want, id)) die(3, "expected " + want + ", got " + line);
      vars["ID"] = id;
      if (!var.empty()) vars[var] = id;
    } else if (cmd == "drain") {
      std::string line;
      while (in.read_line(line)) {
      }
    } else if (cmd == "ignore_sigterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (cmd == "grandchild") {
      long ms = std::stol(rest);
      if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::_Exit(0);
      }
    } else if (cmd == "owner_once") {
      const std::string owner_file = base_record + ".owner";
      if (std::filesystem::exists(owner_file)) continue;
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) die(2, "pipe failed");
      pid_t first = ::fork();
      if (first == 0) {
        ::setsid();
        pid_t second = ::fork();
        if (second == 0) {
          ::close(pipe_fds[0]);
          ::close(pipe_fds[1]);
          for (int fd : {0, 1, 2}) ::close(fd);
          ::execlp("sleep", "sleep", rest.c_str(), static_cast<char*>(nullptr));
          std::_Exit(127);
        }
        const std::string text = std::to_string(second);
        (void)::write(pipe_fds[1], text.data(), text.size());
        std::_Exit(0);
      }
      ::close(pipe_fds[1]);
      std::string pid_text;
      char buf[32];
      for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) pid_text.append(buf, n);
      ::close(pipe_fds[0]);
      ::waitpid(first, nullptr, 0);
      std::ofstream(owner_file) << pid_text << "\n";
    } else if (cmd == "hang") {
      hang();
    } else if (cmd == "until_cancel") {
      // As acpx's prompt ends by itself once its session owner was told to cancel.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(rest));
      const std::string cancelled = o.record + ".cancel";
      while (!std::filesystem::exists(cancelled) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (cmd == "crash") {
      rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      ::signal(SIGSEGV, SIG_DFL);
      ::raise(SIGSEGV);
      hang();
    } else if (cmd == "exit") {
      std::_Exit(std::stoi(rest));
    } else {
      die(2, "unknown script command " + cmd);
    }
  }
  return 0;
}
