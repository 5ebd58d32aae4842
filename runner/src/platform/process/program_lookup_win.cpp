#include "platform/process/program_lookup.h"
#include "platform/unsupported.h"

namespace korvel::platform {

// PATH and PATHEXT are the Windows half's to search.
Result<std::string> find_program(std::string_view, std::optional<std::string_view>) {
  return Err(not_supported_yet("finding a program on PATH"));
}

}  // namespace korvel::platform
