#include "platform/stderr_file.h"

namespace korvel::platform {
namespace {

// A file the C runtime holds open cannot be renamed on Windows (it opens
// without delete sharing): the rotation there is the Windows half's to
// build, and until then the log is not kept within a size.
bool is_file(const std::string&, std::uint64_t&) { return false; }
bool reopen(const std::string&) { return false; }

}  // namespace

util::log::StderrFile stderr_file() { return {&is_file, &reopen}; }

}  // namespace korvel::platform
