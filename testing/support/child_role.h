// A second process played by the test binary itself: a test file registers a
// role under a name, and a test starts the binary again with
// "--korvel-child <name> <args…>" (child_role_args gives them); the test
// entry then runs the role instead of the tests and exits with what it
// returns. Two processes of one binary can so race for a lock or talk over
// a pipe without a program of their own.
#pragma once

#include <string>
#include <vector>

namespace korvel::testing {

using ChildRole = int (*)(const std::vector<std::string>& args);

// At static initialisation: `static const bool registered = register_child_role(...)`.
bool register_child_role(const char* name, ChildRole role);

// The arguments that start role `name` with `args`.
std::vector<std::string> child_role_args(const std::string& name,
                                         const std::vector<std::string>& args);

// Called by the test entry: runs the role argv names, when it names one, and
// sets `exit_code`. False when argv asks for no role.
bool run_child_role(int argc, char** argv, int& exit_code);

}  // namespace korvel::testing
