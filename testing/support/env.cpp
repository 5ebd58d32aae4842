#include "testing/support/env.h"

#include <stdlib.h>

namespace korvel::testing {

#ifdef _WIN32

// The C runtime's _putenv_s deletes a variable set to "": an empty value
// cannot be made there, which tests that need one say.
void set_env(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
void unset_env(const std::string& name) { _putenv_s(name.c_str(), ""); }

#else

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

#endif

}  // namespace korvel::testing
