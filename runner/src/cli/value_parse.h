// Turning one raw word of the command line into a typed value, with the
// parser's invalid-value texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "util/result.h"

namespace korvel::cli {

// The error text is the whole message of the usage error (without "error: ").
Result<Value> parse_value(const ArgSpec& descr, std::string_view raw);

// "--name <VALUE>", "-y, --yes" is shown as "--yes", a positional as "<NAME>".
std::string arg_display(const ArgSpec& descr);

// Decimal unsigned 64-bit: an optional '+' and one or more digits. The error is
// the bare reason: "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type".
Result<std::uint64_t> parse_u64_text(std::string_view text);
// Unsigned 32-bit as a ranged integer: the text is read as a signed 64-bit
// number first, so "-1" fails with "-1 is not in 0..=4294967295".
Result<std::uint32_t> parse_u32_text(std::string_view text);

}  // namespace korvel::cli
