// A stand-in for a system program a test must not run for real (schtasks,
// rundll32, powershell): copied into a test's folder under that program's
// name, it records every run and answers as the test told it to.
//
// Beside itself it reads "<name>.replies" (name = its own file name without
// ".exe"): lines of "<first argument>\t<exit code>\t<stdout>\t<stderr>", with
// "\n" and "\t" written as those two characters, and optionally two more
// fields "\t<file>\t<text>": a file it writes that text to (what an installer
// would leave behind). The first line whose first field equals its first
// argument (or is "*") is its answer ("hang" as the exit code: it waits until
// it is killed), and without one it exits 0 silently. It appends to
// "<name>.log" one JSON line per run:
//   {"argv":[...],"env":{"PSModulePath":...,"KORVEL_INSTALL_DIR":...}}
// the arguments as the program received them (on Windows as the system splits
// its command line) and those variables, null when unset. KORVEL_FAKE_TOOL_REPLIES
// and KORVEL_FAKE_TOOL_LOG name other files, for a copy whose name the test
// does not know.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace {

#ifdef _WIN32
std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::vector<std::string> arguments(std::string& self) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  LocalFree(argv);
  std::wstring module(32768, L'\0');
  module.resize(GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
  self = utf8(module);
  return args;
}

bool variable(const char* name, std::string& value) {
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return GetLastError() != ERROR_ENVVAR_NOT_FOUND && (value.clear(), true);
  std::wstring out(n, L'\0');
  out.resize(GetEnvironmentVariableW(wide.c_str(), out.data(), n));
  value = utf8(out);
  return true;
}
#else
bool variable(const char* name, std::string& value) {
  const char* v = std::getenv(name);
  if (!v) return false;
  value = v;
  return true;
}
#endif

std::filesystem::path as_path(const std::string& utf8_text) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8_text.begin(), utf8_text.end()));
#else
  return std::filesystem::path(utf8_text);
#endif
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 't')) {
      out += s[i + 1] == 'n' ? '\n' : '\t';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self;
#ifdef _WIN32
  std::vector<std::string> args = arguments(self);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#else
  // argv[0] may be the bare name it was found by.
  std::error_code ec;
  self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  (void)argc;
  (void)argv;
  std::string stem = self;
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".exe") == 0)
    stem.resize(stem.size() - 4);

  std::string record = "{\"argv\":[";
  for (std::size_t i = 0; i < args.size(); ++i) record += (i ? "," : "") + json_text(args[i]);
  record += "],\"env\":{";
  const char* names[] = {"PSModulePath", "KORVEL_INSTALL_DIR"};
  for (std::size_t i = 0; i < 2; ++i) {
    std::string value;
    record += (i ? ",\"" : "\"") + std::string(names[i]) + "\":";
    record += variable(names[i], value) ? json_text(value) : "null";
  }
  record += "}}\n";
  std::string log_path = stem + ".log";
  std::string replies_path = stem + ".replies";
  variable("KORVEL_FAKE_TOOL_LOG", log_path);
  variable("KORVEL_FAKE_TOOL_REPLIES", replies_path);
  {
    std::ofstream log(as_path(log_path), std::ios::app | std::ios::binary);
    log << record;
  }

  std::ifstream replies(as_path(replies_path), std::ios::binary);
  std::string line;
  const std::string first = args.empty() ? "" : args[0];
  while (std::getline(replies, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> f = split_tabs(line);
    if (f.empty() || (f[0] != first && f[0] != "*")) continue;
    std::string out = f.size() > 2 ? unescape(f[2]) : "";
    std::string err = f.size() > 3 ? unescape(f[3]) : "";
    if (f.size() > 5) std::ofstream(as_path(f[4]), std::ios::binary) << unescape(f[5]);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    // "hang" for the exit code: it waits until it is killed (an installer
    // that is still running when its caller goes).
    if (f.size() > 1 && f[1] == "hang") {
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
  }
  return 0;
}
