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

// One argument as an MSYS2 program (Git for Windows' sh.exe) reads it back
// whole, in the form git itself writes for such a program: unchanged when it
// holds no white space and none of \ " ' { ? * ~ (which that runtime would
// read as escapes, quotes or globs), otherwise in double quotes with a
// backslash before each backslash and double quote. An empty argument is "".
// Its runtime reads backslashes by rules of its own: a run of them that the C
// runtime's form leaves single would reach the program halved.
std::wstring quote_argument_msys2(std::wstring_view arg);

// Whether `arg` can reach a batch file intact: cmd.exe reads the command line
// again, and no quoting keeps it from acting on "%", "!", "^", "&", "|", "<",
// ">", "(", ")", a double quote or a line break.
bool safe_for_batch_file(std::string_view arg);

}  // namespace korvel::platform::detail
