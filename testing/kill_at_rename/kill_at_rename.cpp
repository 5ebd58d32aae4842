// Preloaded (LD_PRELOAD) into a process under test, with
//   KORVEL_KILL_AT_RENAME=<file name>:<n>:<before|after>
// it kills that process with SIGKILL at the n-th rename onto a file of that
// name (counted across its threads): before the rename (the new content is
// not on disk), or right after it (it is, and nothing that follows is). Every
// other rename, and every rename of a process without the variable, goes
// through unchanged.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct KillPoint {
  std::string name;
  long nth = 0;
  bool after = false;
};

KillPoint read_kill_point() {
  KillPoint point;
  const char* text = std::getenv("KORVEL_KILL_AT_RENAME");
  if (text == nullptr) return point;
  const std::string s(text);
  const auto first = s.find(':');
  const auto second = first == std::string::npos ? first : s.find(':', first + 1);
  if (second == std::string::npos) return point;
  point.name = s.substr(0, first);
  point.nth = std::strtol(s.substr(first + 1, second - first - 1).c_str(), nullptr, 10);
  point.after = s.substr(second + 1) == "after";
  return point;
}

bool names(const char* path, const std::string& name) {
  if (path == nullptr || name.empty()) return false;
  const char* slash = std::strrchr(path, '/');
  return name == (slash != nullptr ? slash + 1 : path);
}

std::atomic<long> seen{0};

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  static const KillPoint point = read_kill_point();
  if (point.nth <= 0 || !names(to, point.name) || ++seen != point.nth) return real(from, to);
  if (point.after) (void)real(from, to);
  ::kill(::getpid(), SIGKILL);
  ::pause();
  return -1;
}
