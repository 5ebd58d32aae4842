/*
 * Connects the UUID and timestamp types to the JSON decoder and writer by passing their text
 * through the parsers and formatters in util. A failed parse leaves through TRY_ASSIGN as the
 * callback's status.
 */
#include "util/json/util_types.h"

namespace korvel::json {

Status decode_json(Decoder& d, util::Uuid& out) {
  return d.string_with("a formatted UUID string", [&out](std::string_view s) -> Status {
    TRY_ASSIGN(out, util::Uuid::parse(s));
    return {};
  });
}

Status decode_json(Decoder& d, util::Timestamp& out) {
  return d.string_with("an RFC 3339 formatted date and time string",
                       [&out](std::string_view s) -> Status {
                         // The offset is folded into UTC, so 12:00:00.5+02:00 is later written as
                         // 10:00:00.500Z.
                         TRY_ASSIGN(out, util::parse_rfc3339(s));
                         return {};
                       });
}

void write_json(Writer& w, const util::Uuid& v) { w.string(v.to_string()); }

void write_json(Writer& w, const util::Timestamp& v) {
  w.string(util::format_rfc3339(v, util::UtcSuffix::kZ));
}

void write_timestamp_plus_zero(Writer& w, const util::Timestamp& v) {
  w.string(util::format_rfc3339(v, util::UtcSuffix::kPlusZero));
}

}  // namespace korvel::json
