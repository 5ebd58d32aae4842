#include <locale.h>
#include <wctype.h>

#include "platform/case_map.h"

namespace korvel::platform {
namespace {

// C.UTF-8's tables map every code point; plain "C" (a system without it)
// maps ASCII only.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

char32_t to_upper_case(char32_t c) {
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8_locale()));
}

char32_t to_lower_case(char32_t c) {
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale()));
}

}  // namespace korvel::platform
