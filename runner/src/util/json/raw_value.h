// RawValue: one JSON value kept as its exact text (member order, repeated
// members and number spelling preserved), for free-form members that are
// passed on or decoded later.
#pragma once

#include <string>

#include "util/json/decoder.h"
#include "util/json/writer.h"

namespace korvel::json {

struct RawValue {
  std::string text;  // one well-formed JSON value, no surrounding white space
  bool operator==(const RawValue&) const = default;
};

// Captures the value (checked as a buffered copy: well-formed, numbers in
// range, nesting within the budget).
Status decode_json(Decoder& d, RawValue& out);

// Writes the text as it is.
inline void write_json(Writer& w, const RawValue& v) { w.raw(v.text); }

// Decodes a held value later, as a buffered copy (faults carry no position).
template <typename T>
Result<T> decode_raw(const RawValue& raw, DecodeOptions options = {}) {
  return decode_buffered<T>(raw.text, options);
}

}  // namespace korvel::json
