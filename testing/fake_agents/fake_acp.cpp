// A stand-in for an Agent Client Protocol agent (grok's `agent stdio`, or acpx
// printing one turn), driven by a script so tests can make it behave well or
// badly on cue.
//
//   fake_acp --fake-script FILE --fake-record FILE [the agent's own arguments]
//
// On Windows the fake is a copy of itself named as the agent, started without
// those two options: FILE is then "script" and RECORD "record.json" in the
// copy's own folder.
//
// The script has one command per line ('#' starts a comment line):
//   out TEXT           write TEXT and "\n" to stdout, with the ids kept by
//                      `expect` put in for $ID and $V (as JSON text)
//   out_hex HEX        write raw bytes (no newline added), e.g. invalid UTF-8
//   out_repeated N PREFIX\tUNIT\tSUFFIX
//                      one line: PREFIX, UNIT N times, SUFFIX (over-long lines)
//   err TEXT           write TEXT and "\n" to stderr
//   sleep MS           pause
//   expect METHOD [V]  read one stdin line; it must be a request or
//                      notification of METHOD ("reply": an answer, i.e. a
//                      line with "result" or "error" and no "method"); its
//                      id is kept as $ID and, when V is given, as $V too
//   drain              read stdin to its end
//   ignore_sigterm     SIGTERM no longer ends the process (Windows sends none)
//   grandchild MS      fork a child that keeps stdout and stderr open for MS;
//                      its pid goes to RECORD.grandchild
//   hang               go silent for ever (stdin EOF is ignored too)
//   until_cancel MS    pause until acpx's `cancel` command has run (its
//                      record is there), for at most MS
//   owner_once S       as acpx's queue owner: unless RECORD.owner names one
//                      already, start `sleep S` in a session of its own
//                      through a double fork (it leaves this process's group
//                      and outlives it; on Windows a sleeper of its own in
//                      this process's job) and write its pid to RECORD.owner
//   crash              die of SIGSEGV (on Windows: end with the code of an
//                      access violation)
//   exit CODE          end now with CODE (the script's end is exit 0)
// A failed `expect` writes "fake_acp: …" to stderr and exits 3 (4 at EOF).
//
// acpx's session commands (an argument "sessions" or "cancel") run
// FILE.sessions or FILE.cancel instead and record to RECORD.sessions or
// RECORD.cancel; without that file they exit 1.
//
// The record file gets {"argv":[…],"cwd":…,"env":{…},"pid":…} at start; every stdin
// line read is appended to FILE.stdin as it arrives. Every start, session
// commands too, appends its arguments as a JSON array line to RECORD.all.
// The Nth start that is no session command (1, 2, …) runs FILE.N instead of
// FILE when there is one.
#include <algorithm>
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

#include "testing/fake_agents/fake_os.h"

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
  const std::vector<std::string> all = fake_os::arguments(argc, argv);
  std::size_t i = 0;
  for (; i + 1 < all.size(); i += 2) {
    const std::string& name = all[i];
    if (name == "--fake-script") {
      o.script = all[i + 1];
    } else if (name == "--fake-record") {
      o.record = all[i + 1];
    } else {
      break;
    }
  }
  o.args.assign(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
#ifdef _WIN32
  if (o.script.empty()) {
    const std::string here = fake_os::own_folder();
    o.script = here + "/script";
    o.record = here + "/record.json";
  }
#endif
  if (o.script.empty()) die(2, "--fake-script is required");
  return o;
}

void write_record(const Options& o) {
  if (o.record.empty()) return;
  nlohmann::json rec = {{"argv", o.args},
                        {"cwd", fake_os::current_dir()},
                        {"env", fake_os::environment()},
                        {"pid", fake_os::process_id()}};
  std::ofstream(fake_os::path(o.record))
      << rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  // present even when nothing is read
  std::ofstream(fake_os::path(o.record + ".stdin"), std::ios::trunc);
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
      if (fake_os::read_stdin(&c, 1) == 0) break;
      any = true;
      if (c == '\n') break;
      line.push_back(c);
    }
    if (any && !record_.empty()) {
      std::ofstream(fake_os::path(record_), std::ios::app | std::ios::binary) << line << "\n";
    }
    return any;
  }

 private:
  std::string record_;
};

void write_all(int fd, const std::string& data) {
  if (!fake_os::write_stream(fd, data)) std::_Exit(5);  // the reader is gone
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

[[noreturn]] void hang() { fake_os::hang(); }

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  fake_os::sleeper_main();
#endif
  Options o = parse_options(argc, argv);
  const std::string base_record = o.record;
  const std::string base_script = o.script;
  if (!base_record.empty()) {
    std::ofstream(fake_os::path(base_record + ".all"), std::ios::app)
        << nlohmann::json(o.args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
  }
  // acpx's session commands ("… openclaw sessions ensure --name N", "…
  // openclaw cancel -s N") run the script FILE.sessions or FILE.cancel and are
  // recorded in RECORD.sessions or RECORD.cancel; without that script they
  // fail as an acpx without named sessions would.
  for (const char* word : {"sessions", "cancel"}) {
    if (std::find(o.args.begin(), o.args.end(), word) == o.args.end()) continue;
    o.script += std::string(".") + word;
    if (!o.record.empty()) o.record += std::string(".") + word;
    if (!fake_os::exists(o.script)) die(1, std::string("error: unknown command ") + word);
    break;
  }
  if (o.script == base_script && !base_record.empty()) {
    // This start's number: the first start marker it creates.
    for (int n = 1;; ++n) {
      const auto made = fake_os::create_new(base_record + ".start." + std::to_string(n));
      if (made == fake_os::Created::kFailed) break;
      if (made == fake_os::Created::kExists) continue;
      const std::string numbered = o.script + "." + std::to_string(n);
      if (fake_os::exists(numbered)) o.script = numbered;
      break;
    }
  }
  write_record(o);
  Stdin in(o.record.empty() ? std::string() : o.record + ".stdin");
  std::ifstream script(fake_os::path(o.script));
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
    } else if (cmd == "out_repeated") {
      if (!fake_os::write_repeated_line(rest)) std::_Exit(5);  // the reader is gone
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
      fake_os::ignore_stop_request();
    } else if (cmd == "grandchild") {
      const long pid = fake_os::start_stream_holder(std::stol(rest), false);
      if (!o.record.empty()) std::ofstream(fake_os::path(o.record + ".grandchild")) << pid << "\n";
    } else if (cmd == "owner_once") {
      const std::string owner_file = base_record + ".owner";
      if (fake_os::exists(owner_file)) continue;
      std::ofstream(fake_os::path(owner_file)) << fake_os::start_orphan_sleeper(rest) << "\n";
    } else if (cmd == "hang") {
      hang();
    } else if (cmd == "until_cancel") {
      // As acpx's prompt ends by itself once its session owner was told to cancel.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(rest));
      const std::string cancelled = o.record + ".cancel";
      while (!fake_os::exists(cancelled) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (cmd == "crash") {
      fake_os::crash();
    } else if (cmd == "exit") {
      std::_Exit(std::stoi(rest));
    } else {
      die(2, "unknown script command " + cmd);
    }
  }
  return 0;
}
