// JSON forms of the shared value types: UUIDs (any of the four text forms in,
// lower-case hyphenated out) and UTC timestamps (RFC 3339 in, "Z" out).
#pragma once

#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::json {

// A string holding a UUID; other values expect "a formatted UUID string"; a
// string that does not parse fails with "UUID parsing failed: {reason}".
Status decode_json(Decoder& d, util::Uuid& out);
// A string holding an RFC 3339 date-time with an offset, converted to UTC;
// other values expect "an RFC 3339 formatted date and time string"; a string
// that does not parse fails with the time reader's reason.
Status decode_json(Decoder& d, util::Timestamp& out);

void write_json(Writer& w, const util::Uuid& v);
// RFC 3339 in UTC with "Z" and the fewest of 0/3/6/9 fraction digits.
void write_json(Writer& w, const util::Timestamp& v);
// The same with "+00:00" in place of "Z".
void write_timestamp_plus_zero(Writer& w, const util::Timestamp& v);

}  // namespace korvel::json
