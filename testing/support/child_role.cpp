/*
 * Keeps one process-wide table from role name to function, filled by registrations before main and
 * searched when argv carries the flag, with the argument list built in the order it is later
 * parsed: flag, name, the role's own arguments.
 */
#include "testing/support/child_role.h"

#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <map>
#include <string_view>

namespace korvel::testing {
namespace {

constexpr std::string_view kFlag = "--korvel-child";

// Built on first use, so a registration from another file's static initialiser works whatever
// order those run in.
std::map<std::string, ChildRole>& roles() {
  static std::map<std::string, ChildRole> all;
  return all;
}

}  // namespace

bool register_child_role(const char* name, ChildRole role) {
  // A second registration under the same name replaces the first.
  roles()[name] = role;
  return true;
}

std::vector<std::string> child_role_args(const std::string& name,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> out{std::string(kFlag), name};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool run_child_role(int argc, char** argv, int& exit_code) {
  if (argc < 3 || argv[1] != kFlag) return false;
#ifdef _WIN32
  // What a role prints is read byte for byte: no "\r" before each "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  auto found = roles().find(argv[2]);
  // An unknown name still returns true, so the child exits with 127 instead of running the tests.
  if (found == roles().end()) {
    std::fprintf(stderr, "no child role named %s\n", argv[2]);
    exit_code = 127;
    return true;
  }
  exit_code = found->second(std::vector<std::string>(argv + 3, argv + argc));
  return true;
}

}  // namespace korvel::testing
