/*
 * Copies a captured value's text so the result owns it.
 */
#include "util/json/raw_value.h"

namespace korvel::json {

Status decode_json(Decoder& d, RawValue& out) {
  TRY_ASSIGN(std::string_view text, d.capture());
  out.text.assign(text);
  return {};
}

}  // namespace korvel::json
