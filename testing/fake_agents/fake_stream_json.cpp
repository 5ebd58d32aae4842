// A stand-in for the stream-JSON agent programs (claude, cursor-agent, muse
// exec), driven by a script so tests can make it behave well or badly.
//
//   fake_stream_json --dir D [--] <the agent's own arguments…>
//
// On Windows the fake is a copy of itself named as the agent, started without
// "--dir": D is then the copy's own folder.
//
// Each start takes the next invocation number N (1, 2, …) of folder D, runs
// the script D/script.N (or D/script when that is missing) and records what it
// was given in D/record.N as JSON lines:
//   {"argv":[…],"cwd":"…","env":{…},"pid":…,"pgid":…}   first line
//   {"prompt_file":"…","prompt":"…","mode":"600"}        when --prompt-file is given
//   {"stdin":"…"}                                        each line read from stdin
//   {"stdin_eof":true}                                   when stdin ended
//   {"marker":"…"}                                       the script's `mark` lines
//   {"grandchild":…}                                     the pid `grandchild` started
//
// Script lines (blank lines and lines starting with "#" are skipped):
//   emit <text>       write <text> and "\n" to stdout
//   emit_bytes <hex>  write the bytes given in hex and "\n" to stdout
//   emit_repeated <n> <prefix>\t<unit>\t<suffix>
//                     one line: prefix, unit n times, suffix (over-long lines)
//   emit_prompt_file  write an assistant frame whose text is the prompt file's content
//   stderr <text>     write <text> and "\n" to stderr
//   sleep <ms>        pause
//   read_line         wait for one stdin line; at end of input exit 0 (as the
//                     agents do) unless `ignore_eof` was given
//   read_to_eof       read and record stdin until it ends
//   ignore_eof        reaching the end of stdin no longer exits
//   ignore_sigterm    SIGTERM is ignored from here on (Windows sends none)
//   grandchild <ms>   start a child that keeps stdout open for <ms>
//   mark <text>       record a marker line
//   close_stdout      close stdout (the process lives on)
//   hang              wait forever (only a signal ends it)
//   exit <code>       exit with <code>
//   signal <n>        send signal <n> to itself (raise)
// The end of the script exits 0.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_agents/fake_os.h"

namespace {

std::string g_record_path;
bool g_ignore_eof = false;

void record(const nlohmann::json& line) {
  fake_os::append_file(g_record_path,
                       line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void write_fd(int fd, const std::string& text) {
  if (!fake_os::write_stream(fd, text)) std::_Exit(3);  // the reader is gone
}

// Reads one line from stdin (without "\n"); false at the end of input.
bool read_stdin_line(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    if (fake_os::read_stdin(&c, 1) == 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(fake_os::path(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The next free invocation number of `dir`.
int take_invocation(const std::string& dir) {
  for (int n = 1;; ++n) {
    std::string marker = dir + "/invocation." + std::to_string(n);
    switch (fake_os::create_new(marker)) {
      case fake_os::Created::kNew:
        return n;
      case fake_os::Created::kExists:
        break;
      case fake_os::Created::kFailed:
        std::_Exit(4);
    }
  }
}

std::string prompt_file_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--prompt-file") return args[i + 1];
  }
  return {};
}

void record_start(const std::vector<std::string>& args) {
  nlohmann::json start = {{"argv", args},
                          {"cwd", fake_os::current_dir()},
                          {"env", fake_os::environment()},
                          {"pid", fake_os::process_id()}};
  if (auto group = fake_os::process_group()) start["pgid"] = *group;
  record(start);

  std::string prompt_file = prompt_file_of(args);
  if (prompt_file.empty()) return;
  char mode[8] = "missing";
#ifdef _WIN32
  // A Windows file's access is its security descriptor: only whether it is there.
  if (fake_os::exists(prompt_file)) std::snprintf(mode, sizeof mode, "present");
#else
  struct stat st {};
  if (::stat(prompt_file.c_str(), &st) == 0) {
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
  }
#endif
  record({{"prompt_file", prompt_file}, {"prompt", read_whole(prompt_file)}, {"mode", mode}});
}

void run_line(const std::string& line, const std::vector<std::string>& args) {
  auto space = line.find(' ');
  std::string word = line.substr(0, space);
  std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (word == "emit") {
    write_fd(1, rest + "\n");
  } else if (word == "emit_bytes") {
    write_fd(1, from_hex(rest) + "\n");
  } else if (word == "emit_repeated") {
    if (!fake_os::write_repeated_line(rest)) std::_Exit(3);  // the reader is gone
  } else if (word == "emit_prompt_file") {
    nlohmann::json frame = {
        {"type", "assistant"},
        {"message",
         {{"content", {{{"type", "text"}, {"text", read_whole(prompt_file_of(args))}}}}}}};
    write_fd(1, frame.dump() + "\n");
  } else if (word == "stderr") {
    write_fd(2, rest + "\n");
  } else if (word == "sleep") {
    fake_os::sleep_ms(std::stol(rest));
  } else if (word == "read_line") {
    std::string in;
    if (read_stdin_line(in)) {
      record({{"stdin", in}});
    } else {
      record({{"stdin_eof", true}});
      if (!g_ignore_eof) std::exit(0);
    }
  } else if (word == "read_to_eof") {
    std::string in;
    while (read_stdin_line(in)) record({{"stdin", in}});
    record({{"stdin_eof", true}});
  } else if (word == "ignore_eof") {
    g_ignore_eof = true;
  } else if (word == "ignore_sigterm") {
    fake_os::ignore_stop_request();
  } else if (word == "grandchild") {
    record({{"grandchild", fake_os::start_stream_holder(std::stol(rest), true)}});
  } else if (word == "mark") {
    record({{"marker", rest}});
  } else if (word == "close_stdout") {
    fake_os::close_stdout();
  } else if (word == "hang") {
    fake_os::hang();
  } else if (word == "exit") {
    std::exit(std::stoi(rest));
  } else if (word == "signal") {
    std::raise(std::stoi(rest));
  } else {
    std::fprintf(stderr, "fake_stream_json: unknown script line: %s\n", line.c_str());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  fake_os::sleeper_main();
#endif
  const std::vector<std::string> all = fake_os::arguments(argc, argv);
  std::string dir;
  std::size_t i = 0;
  for (; i < all.size(); ++i) {
    if (all[i] == "--dir" && i + 1 < all.size()) {
      dir = all[++i];
    } else if (all[i] == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
#ifdef _WIN32
  if (dir.empty()) dir = fake_os::own_folder();
#endif
  if (dir.empty()) {
    std::fprintf(stderr, "usage: fake_stream_json --dir D [--] args…\n");
    return 2;
  }
  std::vector<std::string> args(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());

  int n = take_invocation(dir);
  g_record_path = dir + "/record." + std::to_string(n);
  record_start(args);

  std::string script_path = dir + "/script." + std::to_string(n);
  if (!fake_os::exists(script_path)) script_path = dir + "/script";
  std::ifstream script(fake_os::path(script_path));
  std::string line;
  while (std::getline(script, line)) {
    if (line.empty() || line[0] == '#') continue;
    run_line(line, args);
  }
  return 0;
}
