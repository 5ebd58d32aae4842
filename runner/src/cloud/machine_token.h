// The mark of a dev-machine token, shared by the code that issues, reads and
// uses machine tokens (device login, the machine control session, a runner
// whose credential is the machine token).
#pragma once

#include <string_view>

namespace korvel::cloud {

// Tokens the cloud issues to machines start with this; a runner whose refresh
// credential is one uses it directly as its access token.
inline constexpr std::string_view kMachineTokenPrefix = "dm_";

}  // namespace korvel::cloud
