// Turning an argument list into a Windows command line, which the child's C
// runtime (or CommandLineToArgvW) splits into argv again.
#pragma once

#include <string>
#include <string_view>

namespace korvel::platform::detail {

// One argument as the C runtime reads it back whole: unchanged when it holds
// nothing the parser treats specially, otherwise in double quotes, with a
// double quote written as \" and backslashes doubled where they come before a
// quote (one written or the closing one); other backslashes stay single. An
// empty argument is "".
std::wstring quote_argument(std::wstring_view arg);

// Whether `arg` can reach a batch file intact: cmd.exe reads the command line
// again, and no quoting keeps it from acting on "%", "!", "^", "&", "|", "<",
// ">", "(", ")", a double quote or a line break.
bool safe_for_batch_file(std::string_view arg);

}  // namespace korvel::platform::detail
