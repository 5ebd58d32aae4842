#include <windows.h>

#include "platform/case_map.h"

namespace korvel::platform {
namespace {

// The invariant locale's simple mapping; a mapping that would change the
// length (none does for one code point there) leaves the code point as it is.
char32_t map_case(char32_t c, DWORD how) {
  wchar_t in[2];
  int n = 1;
  if (c >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[2];
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, n, out, 2, nullptr, nullptr, 0) != n) return c;
  if (n == 1) return static_cast<char16_t>(out[0]);
  return 0x10000 + ((static_cast<char32_t>(static_cast<char16_t>(out[0])) - 0xD800) << 10) +
         (static_cast<char16_t>(out[1]) - 0xDC00);
}

}  // namespace

char32_t to_upper_case(char32_t c) { return map_case(c, LCMAP_UPPERCASE); }
char32_t to_lower_case(char32_t c) { return map_case(c, LCMAP_LOWERCASE); }

}  // namespace korvel::platform
