// Unicode case mapping of one code point, the same whatever locale the user's
// environment names (the C library's simple mapping on Linux, the invariant
// locale's on Windows).
#pragma once

namespace korvel::platform {

char32_t to_upper_case(char32_t c);
char32_t to_lower_case(char32_t c);

}  // namespace korvel::platform
