/*
 * Converts FailureReason to and from its wire string, with kFailureReasonNames as the single table
 * behind writing, parsing and decoding, so the three cannot disagree on a spelling.
 */
#include "cloud/protocol_types.h"

#include "util/json/enum_names.h"

namespace korvel::cloud {

std::string_view wire_name(FailureReason v) { return json::enum_name(v, kFailureReasonNames); }

std::optional<FailureReason> parse_failure_reason(std::string_view name) {
  return json::enum_from_name<FailureReason>(name, kFailureReasonNames);
}

Status decode_json(json::Decoder& d, FailureReason& out) {
  return json::decode_enum(d, out, kFailureReasonNames);
}

void write_json(json::Writer& w, FailureReason v) { w.string(wire_name(v)); }

}  // namespace korvel::cloud
