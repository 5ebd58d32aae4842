// A stand-in for the stream-JSON agent programs (claude, cursor-agent, muse
// exec), driven by a script so tests can make it behave well or badly.
//
//   fake_stream_json --dir D [--] <the agent's own arguments…>
//
// Each start takes the next invocation number N (1, 2, …) of folder D, runs
// the script D/script.N (or D/script when that is missing) and records what it
// was given in D/record.N as JSON lines:
//   {"argv":[…],"cwd":"…","env":{…},"pid":…,"pgid":…}   first line
//   {"prompt_file":"…","prompt":"…","mode":"600"}        when --prompt-file is given
//   {"stdin":"…"}                                        each line read from stdin
//   {"stdin_eof":true}                                   when stdin ended
//   {"marker":"…"}                                       the script's `mark` lines
//
// Script lines (blank lines and lines starting with "#" are skipped):
//   emit <text>       write <text> and "\n" to stdout
//   emit_bytes <hex>  write the bytes given in hex and "\n" to stdout
//   emit_prompt_file  write an assistant frame whose text is the prompt file's content
//   stderr <text>     write <text> and "\n" to stderr
//   sleep <ms>        pause
//   read_line         wait for one stdin line; at end of input exit 0 (as the
//                     agents do) unless `ignore_eof` was given
//   read_to_eof       read and record stdin until it ends
//   ignore_eof        reaching the end of stdin no longer exits
//   ignore_sigterm    SIGTERM is ignored from here on
//   grandchild <ms>   start a child that keeps stdout open for <ms>
//   mark <text>       record a marker line
//   hang              wait forever (only a signal ends it)
//   exit <code>       exit with <code>
//   signal <n>        send signal <n> to itself
// The end of the script exits 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string g_record_path;
bool g_ignore_eof = false;

void record(const nlohmann::json& line) {
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(g_record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void write_fd(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);  // the reader is gone
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Reads one line from stdin (without "\n"); false at the end of input.
bool read_stdin_line(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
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
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The next free invocation number of `dir`.
int take_invocation(const std::string& dir) {
  for (int n = 1;; ++n) {
    std::string marker = dir + "/invocation." + std::to_string(n);
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return n;
    }
    if (errno != EEXIST) std::_Exit(4);
  }
}

std::string prompt_file_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--prompt-file") return args[i + 1];
  }
  return {};
}

void record_start(const std::vector<std::string>& args) {
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  char cwd[4096];
  std::string dir = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  record({{"argv", args}, {"cwd", dir}, {"env", env}, {"pid", ::getpid()}, {"pgid", ::getpgrp()}});

  std::string prompt_file = prompt_file_of(args);
  if (prompt_file.empty()) return;
  struct stat st {};
  char mode[8] = "missing";
  if (::stat(prompt_file.c_str(), &st) == 0) {
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
  }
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
  } else if (word == "emit_prompt_file") {
    nlohmann::json frame = {
        {"type", "assistant"},
        {"message",
         {{"content", {{{"type", "text"}, {"text", read_whole(prompt_file_of(args))}}}}}}};
    write_fd(1, frame.dump() + "\n");
  } else if (word == "stderr") {
    write_fd(2, rest + "\n");
  } else if (word == "sleep") {
    ::usleep(static_cast<useconds_t>(std::stoi(rest)) * 1000);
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
    ::signal(SIGTERM, SIG_IGN);
  } else if (word == "grandchild") {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGTERM, SIG_DFL);
      ::usleep(static_cast<useconds_t>(std::stoi(rest)) * 1000);
      std::_Exit(0);
    }
  } else if (word == "mark") {
    record({{"marker", rest}});
  } else if (word == "hang") {
    for (;;) ::pause();
  } else if (word == "exit") {
    std::exit(std::stoi(rest));
  } else if (word == "signal") {
    ::kill(::getpid(), std::stoi(rest));
  } else {
    std::fprintf(stderr, "fake_stream_json: unknown script line: %s\n", line.c_str());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: fake_stream_json --dir D [--] args…\n");
    return 2;
  }
  std::vector<std::string> args(argv + i, argv + argc);

  int n = take_invocation(dir);
  g_record_path = dir + "/record." + std::to_string(n);
  record_start(args);

  std::string script_path = dir + "/script." + std::to_string(n);
  if (::access(script_path.c_str(), R_OK) != 0) script_path = dir + "/script";
  std::ifstream script(script_path);
  std::string line;
  while (std::getline(script, line)) {
    if (line.empty() || line[0] == '#') continue;
    run_line(line, args);
  }
  return 0;
}
