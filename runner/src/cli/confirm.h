// The yes/no question asked on the terminal before a destructive step.
#pragma once

#include <cstdio>
#include <string_view>

namespace korvel::cli {

// Writes "<question> [y/N] " (or "[Y/n] " when the default is yes) to standard
// error and reads one line of standard input: y/yes and n/no in any letter
// case, blanks around ignored; an empty line, end of input, a read failure or
// text that is not UTF-8 gives the default. After three other answers it
// gives no. Holds standard input for the whole exchange.
bool confirm(std::string_view question, bool default_yes);

// The same over the given streams (for tests).
bool confirm_on(std::string_view question, bool default_yes, std::FILE* in, std::FILE* err);

}  // namespace korvel::cli
