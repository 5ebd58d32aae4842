// Setting and clearing environment variables from tests, on either system.
#pragma once

#include <string>

namespace korvel::testing {

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

}  // namespace korvel::testing
